#include "logd/day_files.h"

#include "link/channels.h"
#include "log/reading_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

void sync_folder(const QString &folder)
{
    const QByteArray name = QFile::encodeName(folder);
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw LogError(file_failure(folder, qt_error_string(errno)));
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        throw LogError(file_failure(folder, qt_error_string(error)));
}

DayFiles::DayFiles(const QString &folder, const QDateTime &now, Missing missing) : folder_(folder), missing_(missing)
{
    try {
        open_day(now);
    } catch (const LogError &) {
        // The first row tries again and reports it.
    }
}

void DayFiles::check_folder() const
{
    if (QFileInfo(folder_).isDir())
        return;
    if (missing_ == Missing::Wait)
        throw LogError(file_failure(folder_, QStringLiteral("the folder is not there (a disk not mounted?); rows "
                                                            "are lost until it is back")));
    // Ours, under the state folder: emptied by a cleanup, say. Rows must have somewhere to go.
    if (!QDir().mkpath(folder_))
        throw LogError(file_failure(folder_, QStringLiteral("cannot make the folder")));
}

void DayFiles::open_day(const QDateTime &when)
{
    path_.clear();
    check_folder();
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
    // The day's rows stay in one file, made again by the same name when it went with its folder.
    check_folder();
    append_row(path_, data_config, data_row(time_of_day_text(taken.time()), readings), true);
}
