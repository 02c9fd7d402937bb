#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <stdexcept>

// The simulator's end of the serial line.
class Line {
public:
    virtual ~Line() = default;
    // The device a master opens to reach the simulator.
    virtual QString path() const = 0;
    // Whatever came within `timeout_ms` (-1: wait until something comes); empty after the time-out.
    virtual QByteArray read(int timeout_ms) = 0;
    // Returns once all of `bytes` are handed to the line.
    virtual void write(const QByteArray &bytes) = 0;
    // Before the simulator goes away: give the master its chance to read the last reply.
    virtual void finish() {}
};

// The line failed (adapter pulled out, device gone); what() is the UTF-8 description.
class LineError : public std::runtime_error {
public:
    explicit LineError(const QString &description) : std::runtime_error(description.toStdString()) {}
};

// An existing serial device (an adapter, or one end of a null-modem pair) at 9600 8N1 without flow control.
// On failure nullptr and `error` says why.
std::unique_ptr<Line> open_serial_line(const QString &device, QString &error);
