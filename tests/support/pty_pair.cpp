/*
 * Makes a raw pseudo-terminal, keeps its master end for the test and gives the slave end a link
 * name in a temporary folder. The master is non-blocking, so the read and write loops do their own
 * waiting: reads against a deadline on the monotonic clock, writes until the last byte is taken.
 * Closing the master also removes the link, and the descriptor value -1 then ends those loops at
 * once.
 */
#include "tests/support/pty_pair.h"

#include <QFile>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <time.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    int slave = -1;
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    if (openpty(&master_, &slave, name, &raw, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    // The slave stays closed here so the program's open is the only one; the master reads EIO until then.
    ::close(slave);
    slave_path_ = name_folder_.filePath(QStringLiteral("ttyPTY"));
    // The link needs the slave's real name, which openpty() has just written into `name`.
    if (!name_folder_.isValid() || !QFile::link(QString::fromLocal8Bit(name), slave_path_))
        throw std::runtime_error("cannot name the pty in " + name_folder_.path().toStdString());
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair()
{
    close_master();
}

// A poll that fails or times out goes back to the top, where the clock decides. The answer may be
// shorter than `count`, or empty.
QByteArray PtyPair::read_master(int count, int timeout_ms)
{
    QByteArray got;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (got.size() < count && master_ >= 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeout_ms)
            break;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout_ms - elapsed)) <= 0)
            continue;
        char buf[256];
        // Asks for no more than is still missing, so bytes beyond `count` stay queued for the next
        // call.
        const ssize_t n = ::read(master_, buf, size_t(qMin<int>(int(sizeof buf), count - int(got.size()))));
        if (n > 0)
            got.append(buf, int(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            ::usleep(1000); // EIO while the slave is not open yet
    }
    return got;
}

void PtyPair::write_master(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size() && master_ >= 0) {
        const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw std::runtime_error(std::string("pty write: ") + std::strerror(errno));
        else
            ::usleep(500);
    }
}

void PtyPair::close_master()
{
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
    QFile::remove(slave_path_);
}

bool PtyPair::slave_closed(int timeout_ms)
{
    // No events asked for: poll reports the hang-up whatever is waiting to be read.
    pollfd p{master_, 0, 0};
    // With master_ at -1 poll ignores the entry, so the answer is false after the full wait.
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLHUP);
}
