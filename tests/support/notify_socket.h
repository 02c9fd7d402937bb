#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

// The supervisor's end of sd_notify: a unix datagram socket in a folder of its own. A program started with
// NOTIFY_SOCKET=path() sends its READY=1, STATUS=… and WATCHDOG=1 messages here.
class NotifySocket {
public:
    NotifySocket()
    {
        if (!folder_.isValid())
            return;
        path_ = folder_.filePath(QStringLiteral("notify"));
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path_);
        if (fd_ < 0 || std::size_t(name.size()) >= sizeof address.sun_path) {
            path_.clear();
            return;
        }
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            path_.clear();
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    // Empty when the socket could not be made.
    QString path() const { return path_; }

    // The messages that came within `timeout_ms`, each one datagram, until one holds `until` (or the time is up).
    QList<QByteArray> read(int timeout_ms, const QByteArray &until = QByteArray())
    {
        QList<QByteArray> messages;
        const QDeadlineTimer deadline(timeout_ms);
        while (fd_ >= 0) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, int(deadline.remainingTime())) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            messages << QByteArray(buffer, n);
            if (!until.isEmpty() && messages.last().contains(until))
                break;
        }
        return messages;
    }

private:
    QTemporaryDir folder_;
    QString path_;
    int fd_ = -1;
};
