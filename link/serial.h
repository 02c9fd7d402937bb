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
// holds a readable description. From then on the port closes itself when a hang-up is seen between polls.
std::unique_ptr<QSerialPort> open_port(const QString &name, QString &error);

inline constexpr int read_timeout_ms = 2000;

// Writes the read request and reads for at most the read time-out. Returns the reply frame as soon as a
// sound one has come, passing over an echo of the request and line noise ahead of it; otherwise what came
// (possibly nothing), as soon as no sound frame can come any more or the time-out is up. A port closed
// because its device went away is first reopened by the same name, as open_port opens it.
// Throws LinkError when the reopen, the write or the read fails; when the failure means that the device is
// gone, the port is closed before that.
QByteArray exchange(QSerialPort &port);

void close_port(QSerialPort &port);
