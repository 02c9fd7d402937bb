#include "log/reading_log.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Past this many same-second runs something else is wrong; give up rather than loop.
constexpr int max_name_suffix = 9999;

// "<stem>_<n>.csv" for the n-th run that wanted the same name.
QString numbered_path(const QString &path, int n)
{
    const QString suffix = QStringLiteral(".csv");
    const QString stem = path.endsWith(suffix) ? path.chopped(suffix.size()) : path;
    return stem + QLatin1Char('_') + QString::number(n) + suffix;
}

// A name that is taken, by a file, a folder or even a dangling link, which O_EXCL also refuses.
bool name_taken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Writes all of `bytes` and closes; the description of what failed, or nothing.
// QFile::close() alone would swallow a failed flush, and with it the news that the disk is full.
std::optional<QString> write_and_close(QFile &file, const QByteArray &bytes)
{
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.close();
        return reason;
    }
    file.close();
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    return std::nullopt;
}

} // namespace

std::optional<QString> create_log(QString &path, const ChannelTable &channels)
{
    for (int n = 1; n <= max_name_suffix; ++n) {
        const QString candidate = n == 1 ? path : numbered_path(path, n);
        QFile file(candidate);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (name_taken(candidate))
                continue;
            return file_failure(candidate, file.errorString());
        }
        if (const auto failure = write_and_close(file, byte_order_mark + header_row(channels))) {
            // A log without its full header is worse than none, and this run made it.
            file.remove();
            return file_failure(candidate, *failure);
        }
        path = candidate;
        return std::nullopt;
    }
    return file_failure(path, QStringLiteral("every numbered name up to _%1 is already taken").arg(max_name_suffix));
}

namespace {

QString not_a_regular_file(mode_t mode)
{
    const char *kind = S_ISFIFO(mode)                   ? "a FIFO"
                       : S_ISDIR(mode)                  ? "a directory"
                       : S_ISLNK(mode)                  ? "a symbolic link"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "something else";
    return QStringLiteral("not a regular file but %1").arg(QLatin1String(kind));
}

// All of `bytes`, however many writes it takes; false with errno set at the first write that fails.
bool write_all(int fd, const QByteArray &bytes)
{
    const char *next = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        next += written;
        left -= std::size_t(written);
    }
    return true;
}

} // namespace

void append_row(const QString &path, const ChannelTable &channels, const QByteArray &row, bool on_disk)
{
    const QByteArray name = QFile::encodeName(path);
    // Whatever is put in the log's place is never written to: a FIFO would block the poll until a reader
    // came, and a link would send the rows into some other file.
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(name.constData(), flags);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        // Deleted while the run went on: bring it back with its mark and header so it still opens right.
        fd = ::open(name.constData(), flags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
        // Something appeared between the two opens; use it if it is a log.
        if (fd < 0 && errno == EEXIST)
            fd = ::open(name.constData(), flags);
    }
    if (fd < 0) {
        const int error = errno;
        // A FIFO without a reader answers "No such device or address" and a link "Too many levels of
        // symbolic links"; say what is there instead.
        struct stat there {};
        if (::lstat(name.constData(), &there) == 0 && !S_ISREG(there.st_mode))
            throw LogError(file_failure(path, not_a_regular_file(there.st_mode)));
        throw LogError(file_failure(path, qt_error_string(error)));
    }

    struct stat opened {};
    const bool known = ::fstat(fd, &opened) == 0;
    if (!known || !S_ISREG(opened.st_mode)) {
        const QString reason = known ? not_a_regular_file(opened.st_mode) : qt_error_string(errno);
        ::close(fd);
        throw LogError(file_failure(path, reason));
    }
    // Emptied by another program: a log without its mark and header would not open right.
    const QByteArray bytes = opened.st_size == 0 ? byte_order_mark + header_row(channels) + row : row;
    if (!write_all(fd, bytes)) {
        QString reason = qt_error_string(errno);
        // Part of a row would have the next one glued onto it; a log made here and left without its header
        // would take rows that no spreadsheet reads right. Leave the file as it was before.
        if (created)
            ::unlink(name.constData());
        else if (::ftruncate(fd, opened.st_size) != 0)
            reason +=
                QStringLiteral(", and the part of the row written could not be taken back: ") + qt_error_string(errno);
        ::close(fd);
        throw LogError(file_failure(path, reason));
    }
    if (on_disk && ::fdatasync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw LogError(file_failure(path, qt_error_string(error)));
    }
    if (::close(fd) != 0)
        throw LogError(file_failure(path, qt_error_string(errno)));
}
