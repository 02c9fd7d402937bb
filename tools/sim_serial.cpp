/*
 * Puts the simulator on a real serial device through QSerialPort, using its blocking waitFor calls
 * so that no event loop has to run. A port that does not open is reported by text and nullptr,
 * while later failures are thrown as LineError.
 */
#include "tools/sim_line.h"

#include "link/serial.h"

#include <QSerialPort>

namespace {

class SerialLine final : public Line {
public:
    explicit SerialLine(const QString &device) : device_(device), port_(device) {}

    bool open(QString &error)
    {
        set_line_settings(port_);
        if (!port_.open(QIODevice::ReadWrite)) {
            error = port_.errorString();
            return false;
        }
        // Drops bytes queued before the start, so a stale request is not answered.
        port_.clear(QSerialPort::AllDirections);
        return true;
    }

    QString path() const override { return device_; }

    QByteArray read(int timeout_ms) override
    {
        if (port_.bytesAvailable() == 0 && !port_.waitForReadyRead(timeout_ms)) {
            check();
            return {};
        }
        return port_.readAll();
    }

    void write(const QByteArray &bytes) override
    {
        if (port_.write(bytes) != bytes.size())
            fail();
        // write() only fills Qt's buffer; each wait may take 5 s, and running out of time counts
        // as a failed line.
        while (port_.bytesToWrite() > 0) {
            if (!port_.waitForBytesWritten(5000))
                fail();
        }
    }

private:
    void check()
    {
        const QSerialPort::SerialPortError e = port_.error();
        // A time-out is the normal end of a quiet read, so it is cleared rather than thrown.
        if (e != QSerialPort::NoError && e != QSerialPort::TimeoutError)
            fail();
        port_.clearError();
    }

    [[noreturn]] void fail() { throw LineError(port_.errorString()); }

    QString device_;
    QSerialPort port_;
};

} // namespace

std::unique_ptr<Line> open_serial_line(const QString &device, QString &error)
{
    auto line = std::make_unique<SerialLine>(device);
    if (!line->open(error))
        return nullptr;
    return line;
}
