// A stand-in for the shared poll cycle while it is being built on its own branch: enough of its contract (one
// poll per interval, a reply judged for its slave address, the row handed to the sink, the outcome emitted) for
// the logger and its tests to run. Built only when the tree has no varnek_poll library; it goes when that lands.
#include "link/serial.h"
#include "log/reading_log.h"
#include "poll/poll_cycle.h"

#include <QSerialPort>

#include <map>
#include <mutex>

namespace {

struct State {
    QSerialPort *port;
    RowSink *log;
    int n_seconds;
    std::uint8_t address;
    PollCycle::Clock clock;
    QTimer *timer = nullptr;
};
// Every bus thread makes its own cycles; a node once made stays where it is, so a reference outlives the lock.
std::map<const PollCycle *, State> states;
std::mutex states_lock;

State &state_of(const PollCycle *cycle)
{
    const std::lock_guard<std::mutex> locked(states_lock);
    return states[cycle];
}

} // namespace

PollCycle::PollCycle(QSerialPort &port, RowSink &log, int n_seconds, std::uint8_t address, Clock clock)
{
    state_of(this) = State{&port, &log, n_seconds, address, std::move(clock)};
}

void PollCycle::start()
{
    State &state = state_of(this);
    state.timer = new QTimer(this);
    connect(state.timer, &QTimer::timeout, this, [this] { emit polled(poll_once()); });
    state.timer->start(state.n_seconds * 1000);
}

void PollCycle::stop()
{
    State &state = state_of(this);
    if (state.timer)
        state.timer->stop();
}

PollOutcome PollCycle::poll_once()
{
    State &state = state_of(this);
    PollOutcome outcome;
    QByteArray reply;
    try {
        reply = exchange(*state.port, state.address);
    } catch (const LinkError &e) {
        outcome.at = state.clock();
        outcome.error = QString::fromUtf8(e.what());
        outcome.why_not = outcome.error;
        return outcome;
    }
    outcome.at = state.clock();
    const ReplyVerdict verdict = judge_reply(reply, state.address);
    outcome.readings = verdict.readings;
    if (!outcome.readings) {
        outcome.why_not = verdict.why_not;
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
