/*
 * Creates a pseudo-terminal pair and wraps both descriptors in a Line that owns them. The
 * simulator reads and writes the master end, while the program under test opens the slave end by
 * the path that path() returns. Failure to create the pair comes back as nullptr with a text, but
 * a failing call while serving is thrown as LineError. finish() belongs between the last write and
 * destruction.
 */
#include "tools/sim_pty.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change it.
QString os_error(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), qt_error_string(errno));
}

class PtyLine final : public Line {
public:
    PtyLine(int master, int slave, QString path) : master_(master), slave_(slave), path_(std::move(path)) {}
    ~PtyLine() override
    {
        ::close(master_);
        ::close(slave_);
    }
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    QString path() const override { return path_; }

    QByteArray read(int timeout_ms) override
    {
        pollfd p{master_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout_ms);
        // A signal ends the wait early and counts as no data, so even a time-out of -1 can return
        // an empty array.
        if (ready < 0 && errno != EINTR)
            throw LineError(os_error("poll"));
        if (ready <= 0)
            return {};
        char buffer[512];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got < 0 && errno != EINTR && errno != EAGAIN)
            throw LineError(os_error("read"));
        return got > 0 ? QByteArray(buffer, int(got)) : QByteArray();
    }

    void write(const QByteArray &bytes) override
    {
        qsizetype done = 0;
        // The terminal may take part of the data: if 40 of 57 bytes go, the next round starts at
        // offset 40.
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (n < 0 && errno != EINTR && errno != EAGAIN)
                throw LineError(os_error("write"));
        }
    }

    void finish() override
    {
        // Closing the master hangs up the line, and a hang-up throws away what the master has not read yet.
        using namespace std::chrono;
        const auto give_up = steady_clock::now() + seconds(2);
        do {
            std::this_thread::sleep_for(milliseconds(20));
            int queued = 0;
            // Bytes queued at the slave end are those not yet picked up; a failed query ends the
            // wait too.
            if (::ioctl(slave_, FIONREAD, &queued) != 0 || queued == 0)
                return;
        } while (steady_clock::now() < give_up);
    }

private:
    int master_;
    // Held open so the line stays up while masters come and go; without it the master end would report a
    // hang-up whenever no master has the device open.
    int slave_;
    QString path_;
};

} // namespace

std::unique_ptr<Line> open_pty_line(QString &error)
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    // Raw mode from the start keeps the terminal from echoing replies or translating bytes such as
    // CR, which would spoil binary frames.
    termios raw{};
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, B9600);
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
        error = os_error("openpty");
        return nullptr;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    return std::make_unique<PtyLine>(master, slave, QString::fromLocal8Bit(name));
}
