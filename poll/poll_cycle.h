#pragma once

#include "link/frame.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>

class QSerialPort;

// Where accepted readings go: the monitor's one file per run, or the logger's file per local day.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Appends the row of `readings` taken at local time `taken`: all of it or nothing. Throws LogError.
    virtual void append(const QDateTime &taken, const Readings &readings) = 0;
};

// What one poll came to. Exactly one of `readings` and `why_not` says what the poll brought.
struct PollOutcome {
    QDateTime at;                     // local time the poll ended; the readings' time when there are readings
    std::optional<Readings> readings; // the accepted readings, also when their row was then lost
    QString why_not;                  // why there were no readings, for the operator ("no answer", …)
    QString error;                    // a failure of the line or of the row ("write to … failed: …"), else empty
    bool row_written = false;
};
Q_DECLARE_METATYPE(PollOutcome)

// The poll cycle shared by every program: every `n_seconds` it asks slave `address` on `port` for its readings,
// judges the reply, and hands accepted readings to `log`; then it emits what happened. Widget-free. It lives
// in the thread of the port it drives, since the exchange blocks for up to the read time-out; the port and the
// sink outlive it. Polls never overlap: a tick that fell due during a poll fires once when the poll ends. A late
// poll makes no burst: no poll starts within half an interval of the one before, and no reading goes into the
// second of the one before, where the log's rows could not tell them apart.
class PollCycle : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    PollCycle(QSerialPort &port, RowSink &log, int n_seconds, std::uint8_t address = 1,
              Clock clock = &QDateTime::currentDateTime);

public slots:
    // The first poll comes one full interval after start.
    void start();
    // No poll reaches the line after this returns; a poll in progress has ended, its row whole or absent.
    void stop();
    // One poll now, outside the timer (a field check, the tests).
    PollOutcome poll_once();

private slots:
    // The timer's: polls now, a little later, or leaves it to the next tick, as the rule above has it.
    void tick();

signals:
    // A poll is about to use the port, in the cycle's thread: the last moment to point a closed port elsewhere.
    void polling();
    void polled(const PollOutcome &outcome);

private:
    QSerialPort &port;
    RowSink &log;
    std::uint8_t address;
    Clock clock;
    // Children, so that they move to the cycle's thread with it and tick there.
    QTimer *timer;
    QTimer *held; // a tick that came too soon after the last poll, waiting its turn
    int n_seconds;
    QElapsedTimer last_start; // steady, so that a clock set back or forth holds up no poll
    QDateTime last_reading;
};
