#include "logd/day_files.h"

#include "link/channels.h"
#include "log/reading_log.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

// fsync on what `path` names, opened only to be synced: a row or a new name is not safe from a power cut until
// this returns. Throws LogError.
void sync_path(const QString &path, int flags)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw LogError(file_failure(path, qt_error_string(errno)));
    const int synced = (flags & O_DIRECTORY) ? ::fsync(fd) : ::fdatasync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        throw LogError(file_failure(path, qt_error_string(error)));
}

} // namespace

DayFiles::DayFiles(const QString &folder, const QDateTime &now) : folder_(folder)
{
    try {
        open_day(now);
    } catch (const LogError &) {
        // The first row tries again and reports it.
    }
}

void DayFiles::open_day(const QDateTime &when)
{
    path_.clear();
    // A folder that went away (an unmounted stick, a cleanup) is made again: rows must have somewhere to go.
    if (!QDir(folder_).exists() && !QDir().mkpath(folder_))
        throw LogError(file_failure(folder_, QStringLiteral("cannot make the folder")));
    QString path = log_file_path(folder_, when);
    if (const std::optional<QString> failure = create_log(path, data_config))
        throw LogError(*failure);
    sync_path(folder_, O_RDONLY | O_DIRECTORY);
    path_ = path;
    day_ = when.date();
}

void DayFiles::append(const QDateTime &taken, const Readings &readings)
{
    if (path_.isEmpty() || taken.date() != day_)
        open_day(taken);
    const QByteArray row = data_row(time_of_day_text(taken.time()), readings);
    if (!QDir(folder_).exists()) {
        // Made again with the same file name: the day's rows stay in one file.
        if (!QDir().mkpath(folder_))
            throw LogError(file_failure(folder_, QStringLiteral("cannot make the folder")));
    }
    append_row(path_, data_config, row);
    sync_path(path_, O_WRONLY);
}
