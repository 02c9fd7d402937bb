#pragma once

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>

// A serial write or read that failed (adapter pulled out, peer gone); what() is the UTF-8 description.
class LinkError : public std::runtime_error {
public:
    explicit LinkError(const QString &description);
};

// Device names as the system reports them, in that order; each is accepted by open_port as it stands.
QStringList list_ports();

// The port at 9600 8N1, no flow control, DTR and RTS on, input discarded; on failure nullptr and `error`
// holds a readable description.
std::unique_ptr<QSerialPort> open_port(const QString &name, QString &error);

inline constexpr int read_timeout_ms = 2000;

// Writes the read request and returns whatever of the reply arrived within the read time-out: 57 bytes
// as soon as they are there, fewer (possibly none) after the time-out. Throws LinkError when the port fails.
QByteArray exchange(QSerialPort &port);

void close_port(QSerialPort &port);
