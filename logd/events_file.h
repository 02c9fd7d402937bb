#pragma once

#include "alarm/alarm_rules.h"
#include "logd/day_files.h"

#include <QDate>
#include <QString>

#include <vector>

// The audit record of an instrument's alarms: one file a day beside its day files, TWL_Events_YYYYMMDD.csv, in
// the log's CSV manner (UTF-8 with a byte-order mark, CRLF): "Time,Event,Level,Value,Since,Detail", a row per
// event. Times are the readings' own wall clock. A row is on the disk (fdatasync) when append returns; a folder
// that is not there is made or waited for as the day files' is.
class EventsFile {
public:
    EventsFile(const QString &folder, DayFiles::Missing missing);

    // The day's file of `folder`.
    static QString path(const QString &folder, const QDate &day);

    // Appends the row of `event` to the file of the event's day, made with its header when new. Throws LogError.
    void append(const AlarmEvent &event);

    // The raising events of the alarms still in force at the end of the file of `day`, for AlarmMonitor::resume();
    // none when there is no such file.
    static std::vector<AlarmEvent> in_force(const QString &folder, const QDate &day);

private:
    QString folder_;
    DayFiles::Missing missing_;
};

// A time of the readings' clock (local wall time counted as if UTC, in seconds) and back.
double clock_seconds(const QDateTime &local);
QDateTime clock_time(double seconds);
