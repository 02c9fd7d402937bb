#pragma once

#include "log/log_format.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Creates the log with byte-order mark and header row. Never empties an existing file: when `path` is
// taken the first free "<name>_2.csv", "<name>_3.csv", … is used and `path` is updated to it.
// Returns the failure's description, or nothing on success.
std::optional<QString> create_log(QString &path, const ChannelTable &channels);

// Appends one row, opening and closing the file for this write: all of it, or nothing, the file left as it
// was. A log that has vanished or been emptied gets its byte-order mark and header first. Opens only a
// regular file, without blocking and without following a link in its place. With `on_disk`, the row has reached
// the disk (fdatasync) when it returns. Throws LogError on failure.
void append_row(const QString &path, const ChannelTable &channels, const QByteArray &row, bool on_disk = false);
