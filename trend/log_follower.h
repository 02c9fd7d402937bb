#pragma once

#include "log/log_reader.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

// Follows a growing log: reads new whole rows as the monitor appends them, and the whole file again when it
// shrank or was replaced; goes on to the next log of its folder when one appears after the newest (the next
// day's file). A file-system watch brings rows at once; a timer checks as well, since watches miss appends on
// some file systems (network shares among them).
class LogFollower : public QObject {
    Q_OBJECT
public:
    // Follows `path` once start() has read it.
    explicit LogFollower(const QString &path, QObject *parent = nullptr);

    // Follows the logs `paths`, or a folder of them (see LogReader), once start() has read them.
    explicit LogFollower(const QStringList &paths, QObject *parent = nullptr);

    // Keeps only the rows of `span` (see LogReader::keep_span()); before start().
    void keep_span(const LogSpan &span) { log_reader.keep_span(span); }

    // Reads the file as it is now and starts following it. Throws LogError when it cannot be read.
    void start();

    // The reader, with what has been read so far.
    const LogReader &reader() const { return log_reader; }

    // Keeps the readings of the channels in `kept` from now on (see LogReader::keep()). Once following, a channel
    // added is read at once: the file is read again from its start, which counts among restarts().
    void keep(std::bitset<channel_count> kept);

    // How many times the file was read again from its start (it shrank or was replaced) since start().
    std::size_t restarts() const { return restart_count; }

    // What the last look at the file found wrong (the file gone for a moment, a header that is not the
    // monitor's), or empty.
    const QString &problem() const { return last_problem; }

signals:
    // New rows or skipped lines were read, or the file was read again from its start.
    void changed();

    // The file could not be read on the last look; problem() says why.
    void failed();

private:
    void look();
    void watch_current_file();

    LogReader log_reader;
    QFileSystemWatcher watcher;
    QTimer timer;
    QString last_problem;
    std::size_t restart_count = 0;
};
