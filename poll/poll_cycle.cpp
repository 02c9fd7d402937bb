#include "poll/poll_cycle.h"

#include "link/serial.h"

#include <QSerialPort>

#include <algorithm>

PollCycle::PollCycle(QSerialPort &port, RowSink &log, int n_seconds, std::uint8_t address, Clock clock)
    : port(port), log(log), address(address), clock(std::move(clock)), timer(new QTimer(this)), held(new QTimer(this)),
      n_seconds(n_seconds)
{
    qRegisterMetaType<PollOutcome>();
    // A coarse timer may drift by up to 5 %, which is minutes at the longest intervals.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &PollCycle::tick);
    held->setTimerType(Qt::PreciseTimer);
    held->setSingleShot(true);
    connect(held, &QTimer::timeout, this, &PollCycle::poll_once);
}

void PollCycle::tick()
{
    if (held->isActive())
        return;
    const qint64 half = n_seconds * 500;
    qint64 wait = last_start.isValid() ? std::max<qint64>(0, half - last_start.elapsed()) : 0;
    if (last_reading.isValid()) {
        const QDateTime now = clock();
        const QDateTime next_second = last_reading.addMSecs(1000 - last_reading.time().msec());
        // A clock set back, or forward past it, holds nothing up.
        if (now >= last_reading && now < next_second)
            wait = std::max(wait, now.msecsTo(next_second));
    }
    if (wait == 0) {
        poll_once();
        return;
    }
    // A late poll took the place of the tick that fell due during the one before it (the poll of a neighbour that
    // did not answer, on a shared bus). This tick comes after it on the schedule: it waits, or, when waiting would
    // bring it within half an interval of the next, the next takes its place.
    if (wait + half <= timer->remainingTime())
        held->start(int(wait));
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
    held->stop();
    close_port(port);
}

PollOutcome PollCycle::poll_once()
{
    emit polling();
    last_start.start();
    PollOutcome outcome;
    try {
        const ReplyVerdict verdict = judge_reply(exchange(port, address), address);
        outcome.at = clock();
        if (verdict.readings) {
            outcome.readings = verdict.readings;
            last_reading = outcome.at;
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
