#include "link/serial.h"

#include "link/frame.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSerialPortInfo>
#include <QSignalBlocker>

#include <thread>

#include <cerrno>
#include <csignal>
#include <grp.h>
#include <sys/stat.h>

namespace {
// Bytes that come between polls are never part of the next reply: hold no more than a few replies' worth,
// however much another device on the bus sends.
constexpr qint64 read_buffer_size = 512;

bool is_failure(QSerialPort::SerialPortError e)
{
    return e != QSerialPort::NoError && e != QSerialPort::TimeoutError;
}

// Settings, modem lines and a clean input queue: the same steps whether the port opens for the first time or
// again after a failure closed it.
bool open_line(QSerialPort &port, QString &error)
{
    set_line_settings(port);
    port.setReadBufferSize(read_buffer_size);
    if (!port.open(QIODevice::ReadWrite)) {
        error = open_failure_text(port.portName(), port.error(), port.errorString());
        return false;
    }
    // Pseudo-terminals and some adapters have no modem lines and refuse these as unsupported; the line
    // still works. Any other failure here means the device itself is in trouble.
    const auto line_on = [&port](bool (QSerialPort::*set)(bool)) {
        const bool ok = (port.*set)(true) || port.error() == QSerialPort::UnsupportedOperationError;
        if (ok)
            port.clearError();
        return ok;
    };
    if (!line_on(&QSerialPort::setDataTerminalReady) || !line_on(&QSerialPort::setRequestToSend)) {
        error = port.errorString();
        port.close();
        return false;
    }
    port.clear(QSerialPort::AllDirections);
    return true;
}

// A request that could not go out must never reach the line later, behind the next poll's; and a terminal
// that still has output to send makes close() wait for it.
void close_line(QSerialPort &port)
{
    // Clearing a dead line fails too, and must not call the between-polls handler back in here.
    const QSignalBlocker closing(port);
    port.clear(QSerialPort::Output);
    port.close();
}

// Qt words a hung-up line after whatever errno was left over ("Inappropriate ioctl for device"), so say which
// step failed, where, and that the device is gone when it is.
[[noreturn]] void fail(QSerialPort &port, const char *step)
{
    const QString why =
        port.error() == QSerialPort::ResourceError ? QStringLiteral("the device went away") : port.errorString();
    const QString description = QStringLiteral("%1 %2 failed: %3").arg(QLatin1String(step), port.portName(), why);
    close_line(port);
    port.clearError();
    throw LinkError(description);
}

// The name the port was asked for, which may be a link that leads elsewhere after a re-plug.
const char *const given_name = "varnek_given_name";

void open_if_closed(QSerialPort &port)
{
    if (port.isOpen())
        return;
    // Followed again at every open: the device the name led to may be gone, and its number taken by another.
    const QVariant given = port.property(given_name);
    if (given.isValid())
        port.setPortName(port_identity(given.toString()));
    QString error;
    if (!open_line(port, error)) {
        // It was open before: a device that is not there now has gone.
        if (port.error() == QSerialPort::DeviceNotFoundError)
            error = QStringLiteral("the device went away (%1)").arg(error);
        throw LinkError(QStringLiteral("reopen %1 failed: %2").arg(port.portName(), error));
    }
}

void send_request(QSerialPort &port, std::uint8_t address)
{
    // Bytes still queued from a reply that came too late would be read as the start of this one.
    port.clear(QSerialPort::Input);
    const QByteArray request = read_request_bytes(address);
    if (port.write(request) != request.size())
        fail(port, "write to");
    // Out at once, as a plain write would go: 8 bytes fit any line's queue, and waiting first for the line to
    // be writable costs a wake-up on every poll.
    port.flush();
    while (port.bytesToWrite() > 0) {
        if (!port.waitForBytesWritten(read_timeout_ms) || is_failure(port.error()))
            fail(port, "write to");
    }
}

QByteArray read_until_reply_or_deadline(QSerialPort &port, std::uint8_t address)
{
    QByteArray received;
    const QDeadlineTimer deadline(read_timeout_ms, Qt::PreciseTimer);
    ReplyVerdict verdict = judge_reply(received, address);
    while (verdict.more > 0) {
        const qsizetype had = received.size();
        // Never past the end of the frame that may be coming: what follows it stays queued.
        while (verdict.more > 0 && port.bytesAvailable() > 0) {
            received += port.read(verdict.more);
            verdict = judge_reply(received, address);
        }
        if (verdict.more == 0)
            break;
        if (received.size() > had) {
            // The rest cannot come faster than the line carries it: sleep through all but its last byte
            // rather than wake for every byte, which costs far more processor time.
            std::this_thread::sleep_for(
                std::min<std::chrono::nanoseconds>(wire_time(verdict.more - 1), deadline.remainingTimeAsDuration()));
        }
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            break;
        if (!port.waitForReadyRead(int(left))) {
            if (is_failure(port.error()))
                fail(port, "read from");
            if (deadline.hasExpired())
                break;
        }
    }
    if (verdict.frame_at >= 0)
        return received.sliced(verdict.frame_at, reply_size);
    return received;
}
// The lock file that QSerialPort keeps for `port_name`, if there is one: the same folders, in the same order.
QString lock_file_of(const QString &port_name)
{
    static const char *const folders[] = {"/var/lock", "/etc/locks", "/var/spool/locks",  "/var/spool/uucp",
                                          "/tmp",      "/var/tmp",   "/var/lock/lockdev", "/run/lock"};
    QString name = port_name;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char *folder : folders) {
        const QString path = QLatin1String(folder) + QStringLiteral("/LCK..") + name;
        if (QFileInfo::exists(path))
            return path;
    }
    return {};
}

// Who holds `port_name`, and what to do about it, as far as its lock file tells.
QString holder_text(const QString &port_name, const QString &lock_file)
{
    qint64 pid = 0;
    QString host;
    QString program;
    if (!QLockFile(lock_file).getLockInfo(&pid, &host, &program) || pid <= 0)
        return QStringLiteral("%1 is in use by another program, which its lock file %2 does not name. Close it, "
                              "then start again.")
            .arg(port_name, lock_file);
    // Locks written by other serial programs hold the process number only.
    if (program.isEmpty()) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly))
            program = QString::fromLocal8Bit(comm.readAll().trimmed());
    }
    const QString who = program.isEmpty() ? QStringLiteral("process %1").arg(pid)
                                          : QStringLiteral("%1 (process %2)").arg(program).arg(pid);
    if (::kill(pid_t(pid), 0) == 0 || errno == EPERM)
        return QStringLiteral("%1 is in use by %2. Close that program, then start again.").arg(port_name, who);
    return QStringLiteral("%1 is still locked by %2, which has ended. Remove %3 as an administrator (or restart "
                          "the computer), then start again.")
        .arg(port_name, who, lock_file);
}

// Which users may open `device`, and how to become one of them.
QString access_text(const QString &device)
{
    struct stat info {};
    const group *owners = ::stat(QFile::encodeName(device).constData(), &info) == 0 ? ::getgrgid(info.st_gid) : nullptr;
    if (owners && (info.st_mode & S_IRGRP) && (info.st_mode & S_IWGRP)) {
        const QString name = QString::fromLocal8Bit(owners->gr_name);
        return QStringLiteral("Only members of the group %1 may use %2. Join it (sudo usermod -aG %1 $USER), then "
                              "log out and in again, and start again.")
            .arg(name, device);
    }
    return QStringLiteral("This user may not use %1; ask an administrator for access to it.").arg(device);
}
} // namespace

QString open_failure_text(const QString &port_name, QSerialPort::SerialPortError error, const QString &description)
{
    if (error != QSerialPort::PermissionError)
        return description;
    // Qt keeps the short name of a port under /dev ("ttyUSB0"), and any other path as it was given.
    if (description == qt_error_string(EACCES))
        return description + QStringLiteral(". ") +
               access_text(port_name.startsWith(QLatin1Char('/')) ? port_name : QStringLiteral("/dev/") + port_name);
    if (const QString lock_file = lock_file_of(port_name); !lock_file.isEmpty())
        return description + QStringLiteral(". ") + holder_text(port_name, lock_file);
    return description;
}

QString port_identity(const QString &port_name)
{
    // A bare name is one under /dev, as Qt takes it.
    const QString path = port_name.startsWith(QLatin1Char('/')) ? port_name : QStringLiteral("/dev/") + port_name;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

LinkError::LinkError(const QString &description) : std::runtime_error(description.toStdString()) {}

void set_line_settings(QSerialPort &port)
{
    port.setBaudRate(line_baud_rate);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
}

QStringList list_ports()
{
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        names << info.portName();
    return names;
}

std::unique_ptr<QSerialPort> closed_port(const QString &name)
{
    auto port = std::make_unique<QSerialPort>(port_identity(name));
    port->setProperty(given_name, name);
    set_line_settings(*port);
    // Between polls Qt reports a hung-up line or a vanished device as a failed read on every turn of the event
    // loop. Failures inside an exchange are the exchange's to judge and word: it blocks these signals.
    QSerialPort *line = port.get();
    QObject::connect(line, &QSerialPort::errorOccurred, line, [line](QSerialPort::SerialPortError e) {
        if (e == QSerialPort::ReadError || e == QSerialPort::ResourceError)
            close_port(*line);
    });
    return port;
}

std::unique_ptr<QSerialPort> open_port(const QString &name, QString &error)
{
    std::unique_ptr<QSerialPort> port = closed_port(name);
    if (!open_line(*port, error))
        return nullptr;
    return port;
}

QByteArray exchange(QSerialPort &port, std::uint8_t address)
{
    const QSignalBlocker exchange_judges_its_own_failures(port);
    open_if_closed(port);
    port.clearError();
    send_request(port, address);
    return read_until_reply_or_deadline(port, address);
}

void close_port(QSerialPort &port)
{
    if (port.isOpen())
        close_line(port);
}
