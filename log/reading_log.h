#pragma once

#include "link/channels.h"
#include "link/frame.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <optional>
#include <stdexcept>

// An append that failed; what() is the UTF-8 description.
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

// Creates the log with byte-order mark and header row. Never empties an existing file: when `path` is
// taken the first free "<name>_2.csv", "<name>_3.csv", … is used and `path` is updated to it.
// Returns the failure's description, or nothing on success.
std::optional<QString> create_log(QString &path, const ChannelTable &channels);

// Appends one row, opening and closing the file for this write: all of it, or nothing, the file left as it
// was. A log that has vanished or been emptied gets its byte-order mark and header first. Opens only a
// regular file, without blocking and without following a link in its place. Throws LogError on failure.
void append_row(const QString &path, const ChannelTable &channels, const QByteArray &row);
