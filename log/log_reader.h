#pragma once

#include "log/log_format.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

// The rows of a log, one column each: the row's local wall-clock time as seconds since the epoch (the unit of
// the plot's time axis) and the 13 readings in channel order. Readings are kept as binary32, the instrument's
// own precision, which halves what a long log holds in memory.
struct LogRows {
    std::vector<double> times;
    std::array<std::vector<float>, channel_count> values;

    // Number of rows.
    std::size_t size() const { return times.size(); }
};

// A line that is not a row, by its 1-based line number in the file, and why.
struct SkippedLine {
    qint64 line;
    QString reason;
};

// Reads a log that the monitor writes, while it grows or long after. Only whole lines (ended by their line
// feed) are read; a line still being appended waits for the next call. Days: a row whose time of day is more
// than 12 hours earlier than the previous row's starts the next day (a run over midnight); a smaller step
// back is a clock set back (end of summer time) and stays on the same day with its wall-clock time.
class LogReader {
public:
    // A reader of `path`; nothing is read until read_more().
    explicit LogReader(QString path);

    // Reads what was appended since the last call and returns true when anything changed. A file that shrank
    // or was replaced is read again from its start. Throws LogError, naming the file, when it cannot be read
    // or its header is not the monitor's.
    bool read_more();

    // Whether the last read_more() started the file over (it shrank or was replaced).
    bool restarted() const { return last_restarted; }

    // The rows read so far.
    const LogRows &rows() const { return log_rows; }

    // The lines that were not rows, in file order.
    const std::vector<SkippedLine> &skipped() const { return skipped_lines; }

    // Whether the header row has been read.
    bool has_header() const { return header_read; }

    // The file's path.
    const QString &path() const { return file_path; }

    // The date of the log's first day: from the file name, or else the file's modification date.
    QDate first_date() const { return start_date; }

    // True when the file name carries no date and the modification date stands in for it.
    bool date_from_modification() const { return date_guessed; }

private:
    void start_over();
    bool tail_matches(QFile &file) const;
    void read_header(const char *begin, const char *end);
    void read_row(const char *begin, const char *end);
    bool read_odd_row(const char *begin, const char *end, int &seconds, std::array<float, channel_count> &values);
    double wall_clock_seconds(int day, int seconds_of_day);

    QString file_path;
    LogRows log_rows;
    std::vector<SkippedLine> skipped_lines;
    bool header_read = false;
    bool last_restarted = false;
    QDate start_date;
    bool date_guessed = false;
    int previous_seconds = -1;
    int day = 0;
    qint64 offset = 0;
    qint64 line_number = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    qint64 modified_ns = 0;
    // The last bytes read: a file rewritten in place to the same size, or a new one that got the old one's
    // inode number, no longer has them.
    QByteArray tail;
    // Local time of the last hour looked up; converting once per hour keeps a million rows fast, and summer
    // time changes on the hour.
    int cached_day = -1;
    int cached_hour = -1;
    double cached_hour_start = 0;
};
