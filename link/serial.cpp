#include "link/serial.h"

#include "link/frame.h"

#include <QDeadlineTimer>
#include <QSerialPortInfo>

#include <chrono>
#include <thread>

namespace {
constexpr QSerialPort::BaudRate baud_rate = QSerialPort::Baud9600;
// Start bit, 8 data bits, stop bit.
constexpr std::chrono::microseconds byte_time(10 * 1000000 / baud_rate);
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
    port->setBaudRate(baud_rate);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    if (!port->open(QIODevice::ReadWrite)) {
        error = port->errorString();
        return nullptr;
    }
    // Pseudo-terminals and some adapters have no modem lines and refuse these as unsupported; the line
    // still works. Any other failure here means the device itself is in trouble.
    const auto line_on = [&port](bool (QSerialPort::*set)(bool)) {
        const bool ok = (port.get()->*set)(true) || port->error() == QSerialPort::UnsupportedOperationError;
        if (ok)
            port->clearError();
        return ok;
    };
    if (!line_on(&QSerialPort::setDataTerminalReady) || !line_on(&QSerialPort::setRequestToSend)) {
        error = port->errorString();
        return nullptr;
    }
    port->clear(QSerialPort::AllDirections);
    return port;
}

namespace {
// Qt words a hung-up line after whatever errno was left over, so say which step failed, and where.
[[noreturn]] void fail(QSerialPort &port, const char *step)
{
    const QString description =
        QStringLiteral("%1 %2 failed: %3").arg(QLatin1String(step), port.portName(), port.errorString());
    port.clearError();
    throw LinkError(description);
}

bool is_failure(QSerialPort::SerialPortError e)
{
    return e != QSerialPort::NoError && e != QSerialPort::TimeoutError;
}
} // namespace

QByteArray exchange(QSerialPort &port)
{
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

    QByteArray reply;
    const QDeadlineTimer deadline(read_timeout_ms, Qt::PreciseTimer);
    while (reply.size() < reply_size) {
        const qsizetype had = reply.size();
        reply += port.read(reply_size - reply.size());
        if (reply.size() >= reply_size)
            break;
        if (reply.size() > had) {
            // The rest cannot come faster than the line carries it: sleep through all but its last byte
            // rather than wake for every byte, which costs far more processor time.
            const std::chrono::nanoseconds rest = byte_time * (reply_size - reply.size() - 1);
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
    return reply;
}

void close_port(QSerialPort &port)
{
    if (port.isOpen())
        port.close();
}
