#pragma once

#include "poll/poll_cycle.h"

#include <QDate>
#include <QDateTime>
#include <QString>

// The logger's sink: one log per local day in `folder`, in the monitor's format, so rows never cross midnight.
// A row is on the disk (fdatasync) when append returns. A failed row is lost whole and the next one tries
// again: a folder that has vanished is made again, a file that could not be made is made at the next row.
class DayFiles : public RowSink {
public:
    // Makes the first day's file, named for `now`, when it can; a failure is reported by the first append.
    DayFiles(const QString &folder, const QDateTime &now);

    // Starts a new file when `taken` is of another day than the current file, then appends and syncs the row.
    // Throws LogError.
    void append(const QDateTime &taken, const Readings &readings) override;

    // The file rows go to now; empty while none could be made.
    QString path() const { return path_; }
    QString folder() const { return folder_; }

private:
    void open_day(const QDateTime &when);

    QString folder_;
    QString path_;
    QDate day_;
};
