// A stand-in for the shared poll cycle while it is being built on its own branch: enough of its contract (one
// poll per interval, a reply judged for its slave address, the row handed to the sink, the outcome emitted) for
// the logger and its tests to run. Built only when the tree has no varnek_poll library; it goes when that lands.
#include "link/serial.h"
#include "log/reading_log.h"
#include "poll/poll_cycle.h"

#include <QElapsedTimer>
#include <QSerialPort>

#include <map>

namespace {

struct State {
    QSerialPort *port;
    RowSink *log;
    int n_seconds;
    std::uint8_t address;
    PollCycle::Clock clock;
    QTimer *timer = nullptr;
};
std::map<const PollCycle *, State> states;

QByteArray request_to(std::uint8_t address)
{
    QByteArray request = read_request_bytes().first(6);
    request[0] = char(address);
    const std::uint16_t crc = crc16_modbus(request);
    return request.append(char(crc & 0xFF)).append(char(crc >> 8));
}

QByteArray exchange_with(QSerialPort &port, std::uint8_t address)
{
    if (!port.isOpen()) {
        QString error;
        auto reopened = open_port(port.portName(), error);
        if (!reopened)
            throw LinkError(QStringLiteral("reopen %1 failed: %2").arg(port.portName(), error));
        reopened->close();
        set_line_settings(port);
        if (!port.open(QIODevice::ReadWrite))
            throw LinkError(QStringLiteral("reopen %1 failed: %2").arg(port.portName(), port.errorString()));
    }
    port.clear(QSerialPort::Input);
    port.write(request_to(address));
    if (!port.waitForBytesWritten(1000) && port.error() != QSerialPort::TimeoutError) {
        const QString error = port.errorString();
        close_port(port);
        throw LinkError(QStringLiteral("write to %1 failed: %2").arg(port.portName(), error));
    }
    QByteArray received;
    QElapsedTimer waited;
    waited.start();
    while (received.size() < reply_size && waited.elapsed() < read_timeout_ms) {
        if (port.waitForReadyRead(int(read_timeout_ms - waited.elapsed())))
            received += port.readAll();
        else if (port.error() != QSerialPort::TimeoutError && port.error() != QSerialPort::NoError) {
            const QString error = port.errorString();
            close_port(port);
            throw LinkError(QStringLiteral("read from %1 failed: %2").arg(port.portName(), error));
        }
    }
    return received;
}

} // namespace

PollCycle::PollCycle(QSerialPort &port, RowSink &log, int n_seconds, std::uint8_t address, Clock clock)
{
    states[this] = State{&port, &log, n_seconds, address, std::move(clock)};
}

void PollCycle::start()
{
    State &state = states[this];
    state.timer = new QTimer(this);
    connect(state.timer, &QTimer::timeout, this, [this] { emit polled(poll_once()); });
    state.timer->start(state.n_seconds * 1000);
}

void PollCycle::stop()
{
    State &state = states[this];
    if (state.timer)
        state.timer->stop();
}

PollOutcome PollCycle::poll_once()
{
    State &state = states[this];
    PollOutcome outcome;
    QByteArray reply;
    try {
        reply = exchange_with(*state.port, state.address);
    } catch (const LinkError &e) {
        outcome.at = state.clock();
        outcome.error = QString::fromUtf8(e.what());
        outcome.why_not = outcome.error;
        return outcome;
    }
    outcome.at = state.clock();
    if (reply.size() >= reply_size && std::uint8_t(reply[0]) == state.address &&
        crc16_modbus(reply.first(reply_size)) == 0) {
        QByteArray as_one = reply.first(reply_size - 2);
        as_one[0] = char(1);
        const std::uint16_t crc = crc16_modbus(as_one);
        outcome.readings = accept_and_decode(as_one.append(char(crc & 0xFF)).append(char(crc >> 8)));
    }
    if (!outcome.readings) {
        outcome.why_not = reply.isEmpty() ? QStringLiteral("no answer") : why_rejected(reply);
        return outcome;
    }
    try {
        state.log->append(outcome.at, *outcome.readings);
        outcome.row_written = true;
    } catch (const LogError &e) {
        outcome.error = QString::fromUtf8(e.what());
    }
    return outcome;
}
