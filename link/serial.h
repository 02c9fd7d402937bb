#pragma once

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

// A serial write or read that failed (adapter pulled out, peer gone); what() is the UTF-8 description.
class LinkError : public std::runtime_error {
public:
    explicit LinkError(const QString &description);
};

// The instrument's line: 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control.
inline constexpr QSerialPort::BaudRate line_baud_rate = QSerialPort::Baud9600;

// How long the line takes to carry `bytes` bytes, each with its start and stop bit.
constexpr std::chrono::nanoseconds wire_time(qint64 bytes)
{
    return std::chrono::nanoseconds(bytes * 10 * 1000000000 / line_baud_rate);
}

// Sets the line settings on `port`; they take effect when it opens.
void set_line_settings(QSerialPort &port);

// Device names as the system reports them, in that order; each is accepted by open_port as it stands.
QStringList list_ports();

// The device `port_name` leads to now: a link such as /dev/serial/by-id/… names the device it points to, so two
// names of one adapter are one port; a name that leads nowhere yet (the adapter is not plugged in) stands for
// itself. The one name a port is locked, opened and grouped by.
QString port_identity(const QString &port_name);

// Qt's `description` of a failed open of `port_name`, and for a port in use or one this user may not open, who
// holds it or which group may use it, and what to do next. Cheap enough for every poll while a port is missing.
QString open_failure_text(const QString &port_name, QSerialPort::SerialPortError error, const QString &description);

// The port `name` leads to (port_identity), at the line settings but not open yet: exchange opens it. Locked,
// once open, under the device's own name, so a program opening the device by any name sees who holds it. A
// read or resource error between polls (a hang-up, a pulled adapter) closes it, and every reopen follows
// `name` again to wherever it leads then.
std::unique_ptr<QSerialPort> closed_port(const QString &name);

// closed_port(name) opened: DTR and RTS on, input discarded; on failure nullptr and `error` holds a readable
// description.
std::unique_ptr<QSerialPort> open_port(const QString &name, QString &error);

inline constexpr int read_timeout_ms = 2000;

// Writes the read request to slave `address` and reads for at most the read time-out. Returns the reply frame
// as soon as judge_reply finds a sound one, passing over what it allows ahead of it; otherwise what came
// (possibly nothing), as soon as no sound frame can come any more or the time-out is up.
// The port's life has one rule: a closed port is first reopened by the name it was made for, as open_port
// opens it, and a failing write or read closes it, output still queued dropped. Throws LinkError when the reopen, the
// write or the read fails.
QByteArray exchange(QSerialPort &port, std::uint8_t address = 1);

// Closes the port if it is open, dropping output still queued.
void close_port(QSerialPort &port);
