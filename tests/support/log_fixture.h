#pragma once

// Logs for tests, in the monitor's own bytes: its byte-order mark, header and row builders, with channels
// named by their short names rather than by column numbers.

#include "log/log_format.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>

// The table index of the channel whose short name is `short_name`; throws for a name not in the table.
inline std::size_t channel_index(const char *short_name)
{
    for (std::size_t c = 0; c < channel_count; ++c) {
        if (data_config[c].short_name == QLatin1String(short_name))
            return c;
    }
    throw std::invalid_argument(short_name);
}

// The byte-order mark and the header row that open every log.
inline QByteArray log_header()
{
    return byte_order_mark + header_row(data_config);
}

// A row as the monitor writes it at `time` ("HH:MM:SS"): the channels named get their value, every other one
// `others`.
inline QByteArray log_row(const QString &time, std::initializer_list<std::pair<const char *, double>> named,
                          double others = 0)
{
    Readings readings;
    readings.fill(others);
    for (const auto &[name, value] : named)
        readings[channel_index(name)] = value;
    return data_row(time, readings);
}

// A row written field by field, for what the monitor never writes: `time` and the named channels as given,
// every other channel its column's number in the file (GLB 2, WET 3, …, WD 14). CRLF.
inline QByteArray text_row(const QByteArray &time, std::initializer_list<std::pair<const char *, QByteArray>> named)
{
    QByteArray row = time;
    for (std::size_t c = 0; c < channel_count; ++c) {
        QByteArray field = QByteArray::number(int(c) + 2);
        for (const auto &[name, text] : named) {
            if (channel_index(name) == c)
                field = text;
        }
        row += ',' + field;
    }
    return row + "\r\n";
}

// Writes `bytes` as the whole file at `path`.
inline bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Appends `bytes` to the file at `path`.
inline bool append_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}
