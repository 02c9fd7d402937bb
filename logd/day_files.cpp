#include "logd/day_files.h"

#include "link/channels.h"
#include "log/reading_log.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

// fsync on the folder: a new file's name is not safe from a power cut until this returns. Throws LogError.
void sync_folder(const QString &folder)
{
    const QByteArray name = QFile::encodeName(folder);
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw LogError(file_failure(folder, qt_error_string(errno)));
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        throw LogError(file_failure(folder, qt_error_string(error)));
}

// A folder that went away (an unmounted stick, a cleanup) is made again: rows must have somewhere to go.
void make_folder(const QString &folder)
{
    if (!QDir(folder).exists() && !QDir().mkpath(folder))
        throw LogError(file_failure(folder, QStringLiteral("cannot make the folder")));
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
    make_folder(folder_);
    QString path = log_file_path(folder_, when);
    if (const std::optional<QString> failure = create_log(path, data_config))
        throw LogError(*failure);
    sync_folder(folder_);
    path_ = path;
    day_ = when.date();
}

void DayFiles::append(const QDateTime &taken, const Readings &readings)
{
    if (path_.isEmpty() || taken.date() != day_)
        open_day(taken);
    // Made again with the same file name: the day's rows stay in one file.
    make_folder(folder_);
    append_row(path_, data_config, data_row(time_of_day_text(taken.time()), readings), true);
}
