#include "link/serial.h"

#include "link/frame.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <chrono>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <termios.h>
#endif

namespace {
constexpr QSerialPort::BaudRate baud_rate = QSerialPort::Baud9600;
// Start bit, 8 data bits, stop bit.
constexpr std::chrono::microseconds byte_time(10 * 1000000 / baud_rate);
// Bytes that come between polls are never part of the next reply: hold no more than a few replies' worth,
// however much another device on the bus sends.
constexpr qint64 read_buffer_size = 512;

bool is_failure(QSerialPort::SerialPortError e)
{
    return e != QSerialPort::NoError && e != QSerialPort::TimeoutError;
}

// The adapter was pulled out or the peer hung up, as opposed to one transfer going wrong.
bool device_gone(QSerialPort &port)
{
    if (port.error() == QSerialPort::ResourceError)
        return true;
#ifdef Q_OS_UNIX
    // Qt keeps the short name of a port under /dev ("ttyUSB0"), and any other path as it was given.
    const QString name = port.portName();
    if (!QFileInfo::exists(name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name))
        return true;
    // A hung-up terminal, a pulled adapter's among them, refuses even to report its settings.
    termios settings{};
    if (::tcgetattr(int(port.handle()), &settings) != 0 && errno == EIO)
        return true;
#endif
    return false;
}

// Settings, modem lines and a clean input queue: the same steps whether the port opens for the first time or
// again after its device came back.
bool open_line(QSerialPort &port, QString &error)
{
    port.setBaudRate(baud_rate);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setReadBufferSize(read_buffer_size);
    if (!port.open(QIODevice::ReadWrite)) {
        error = port.errorString();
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

// Qt words a hung-up line after whatever errno was left over, so say which step failed, and where. A line
// whose device is gone is closed here, so that nothing polls it until it is reopened, and its lock is freed.
[[noreturn]] void fail(QSerialPort &port, const char *step)
{
    const QString description =
        QStringLiteral("%1 %2 failed: %3").arg(QLatin1String(step), port.portName(), port.errorString());
    if (device_gone(port))
        port.close();
    port.clearError();
    throw LinkError(description);
}
} // namespace

LinkError::LinkError(const QString &description) : std::runtime_error(description.toStdString()) {}

QStringList list_ports()
{
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        names << info.portName();
    return names;
}

std::unique_ptr<QSerialPort> open_port(const QString &name, QString &error)
{
    auto port = std::make_unique<QSerialPort>(name);
    if (!open_line(*port, error))
        return nullptr;
    // A hang-up between polls makes Qt report a failed read on every turn of the event loop. Queued, so that
    // a failure inside an exchange is still reported by the exchange itself.
    QSerialPort *line = port.get();
    QObject::connect(
        line, &QSerialPort::errorOccurred, line,
        [line](QSerialPort::SerialPortError e) {
            if (is_failure(e) && line->isOpen() && device_gone(*line))
                line->close();
        },
        Qt::QueuedConnection);
    return port;
}

QByteArray exchange(QSerialPort &port)
{
    if (!port.isOpen()) {
        QString error;
        if (!open_line(port, error))
            throw LinkError(QStringLiteral("reopen %1 failed: %2").arg(port.portName(), error));
    }
    port.clearError();
    // Bytes still queued from a reply that came too late would be read as the start of this one.
    port.clear(QSerialPort::Input);

    const QByteArray request = read_request_bytes();
    if (port.write(request) != request.size())
        fail(port, "write to");
    while (port.bytesToWrite() > 0) {
        if (!port.waitForBytesWritten(read_timeout_ms) || is_failure(port.error()))
            fail(port, "write to");
    }

    QByteArray received;
    const QDeadlineTimer deadline(read_timeout_ms, Qt::PreciseTimer);
    ReplySearch search = find_reply(received);
    while (search.more > 0) {
        const qsizetype had = received.size();
        // Never past the end of the frame that may be coming: what follows it stays queued.
        while (search.more > 0 && port.bytesAvailable() > 0) {
            received += port.read(search.more);
            search = find_reply(received);
        }
        if (search.more == 0)
            break;
        if (received.size() > had) {
            // The rest cannot come faster than the line carries it: sleep through all but its last byte
            // rather than wake for every byte, which costs far more processor time.
            const std::chrono::nanoseconds rest = byte_time * (search.more - 1);
            std::this_thread::sleep_for(std::min(rest, deadline.remainingTimeAsDuration()));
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
    if (search.frame_at >= 0)
        return received.sliced(search.frame_at, reply_size);
    return received;
}

void close_port(QSerialPort &port)
{
    if (port.isOpen())
        port.close();
}
