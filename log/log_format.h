#pragma once

#include "link/channels.h"
#include "link/frame.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <stdexcept>

// The log file as the monitor writes it and the trend viewer reads it: its name, its byte-order mark, its header
// and its rows. The writer and the reader both keep to what is here.

// Any failure on a log file, in making, appending to or reading it; what() is the UTF-8 description.
class LogError : public std::runtime_error {
public:
    explicit LogError(const QString &description);
};

// The UTF-8 byte-order mark that opens every log.
inline const QByteArray byte_order_mark("\xEF\xBB\xBF");

// How every failure on a file is worded: "<path>: <reason>".
QString file_failure(const QString &path, const QString &reason);

// `folder` joined to "TWL_Log_YYYYMMDD_HHMMSS.csv" (local time `when`), with no doubled separator.
QString log_file_path(const QString &folder, const QDateTime &when);

// The date and time of day in a log file name "TWL_Log_YYYYMMDD_HHMMSS.csv" (or "…_N.csv"); invalid when the
// name is not one.
QDateTime date_in_log_name(const QString &file_name);

// Minimal CSV quoting: only fields holding a comma, a double quote, CR or LF are quoted.
QString csv_field(const QString &field);

// "Time" and one "SHORT Full(unit)" field per channel, UTF-8, CRLF; without the byte-order mark.
QByteArray header_row(const ChannelTable &channels);

// "HH:MM:SS".
QString time_of_day_text(const QTime &time);

// A reading rounded to two decimals, as the shortest text that reads back as that double.
QString value_text(double reading);

// The time of day and the 13 readings, ASCII, CRLF.
QByteArray data_row(const QString &time_of_day, const Readings &readings);
