#pragma once

#include "poll/poll_cycle.h"

#include <QDate>
#include <QDateTime>
#include <QString>

// fsync on the folder: a new file's name is not safe from a power cut until this returns. The folder may be a
// link to where the disk is. Throws LogError.
void sync_folder(const QString &folder);

// The logger's sink: one log per local day in `folder`, in the monitor's format, so rows never cross midnight.
// A row is on the disk (fdatasync) when append returns. A failed row is lost whole and the next one tries
// again; a file that could not be made is made at the next row.
class DayFiles : public RowSink {
public:
    // Whether a folder that is not there is made: yes for the logger's own folder under its state folder; no
    // for one the administrator named, which may be a disk not mounted just now, whose rows must not go to
    // the disk below it.
    enum class Missing { Make, Wait };

    // Makes the first day's file, named for `now`, when it can; a failure is reported by the first append.
    DayFiles(const QString &folder, const QDateTime &now, Missing missing);

    // Starts a new file when `taken` is of another day than the current file, then appends and syncs the row.
    // Throws LogError.
    void append(const QDateTime &taken, const Readings &readings) override;

    // The file rows go to now; empty while none could be made.
    QString path() const { return path_; }
    QString folder() const { return folder_; }

private:
    void open_day(const QDateTime &when);

    void check_folder() const;

    QString folder_;
    Missing missing_;
    QString path_;
    QDate day_;
};
