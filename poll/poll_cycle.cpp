#include "poll/poll_cycle.h"

#include "link/serial.h"

#include <QSerialPort>

PollCycle::PollCycle(QSerialPort &port, RowSink &log, int n_seconds, std::uint8_t address, Clock clock)
    : port(port), log(log), address(address), clock(std::move(clock)), timer(new QTimer(this)), n_seconds(n_seconds)
{
    qRegisterMetaType<PollOutcome>();
    // A coarse timer may drift by up to 5 %, which is minutes at the longest intervals.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &PollCycle::poll_once);
}

void PollCycle::start()
{
    timer->start(n_seconds * 1000);
}

void PollCycle::stop()
{
    // This runs in the cycle's thread, so a poll in progress has already ended; and with the timer stopped
    // first, a tick already due finds nothing to fire.
    timer->stop();
    close_port(port);
}

PollOutcome PollCycle::poll_once()
{
    emit polling();
    PollOutcome outcome;
    try {
        const ReplyVerdict verdict = judge_reply(exchange(port, address), address);
        outcome.at = clock();
        if (verdict.readings) {
            outcome.readings = verdict.readings;
            log.append(outcome.at, *verdict.readings);
            outcome.row_written = true;
        } else {
            outcome.why_not = verdict.why_not;
        }
    } catch (const std::exception &e) {
        outcome.error = QString::fromUtf8(e.what());
    } catch (...) {
        outcome.error = QStringLiteral("unknown error");
    }
    if (!outcome.at.isValid())
        outcome.at = clock();
    // Readings whose row was lost are still this poll's readings; a failed line brought none, and says why.
    if (!outcome.readings && outcome.why_not.isEmpty())
        outcome.why_not = outcome.error;
    emit polled(outcome);
    return outcome;
}
