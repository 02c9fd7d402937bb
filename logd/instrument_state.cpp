/*
 * Turns poll outcomes into changes of state, for an instrument and for its port. The advance
 * functions update the state they are given and return just the transitions, so an outcome that
 * alters nothing worth reporting gives an empty list. Times come from the outcomes rather than
 * from a clock, and state_text puts a change into words.
 */
#include "logd/instrument_state.h"

#include "link/serial.h"

namespace {

// The date is left out when it is today's at the moment of wording, not at that of the event.
QString time_text(const QDateTime &at)
{
    return at.date() == QDate::currentDate() ? at.toString(QStringLiteral("HH:mm:ss"))
                                             : at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Carries the state as it stands, so callers update it before calling.
StateChange change_of(StateChange::Kind kind, const InstrumentState &state, const QDateTime &at, const QString &detail)
{
    return {kind, state.name, state.port, at, detail, state};
}

} // namespace

// Two intervals and one read timeout: polling every 60 s allows 120000 ms plus read_timeout_ms.
qint64 silence_grace_ms(int interval_s)
{
    return 2 * qint64(interval_s) * 1000 + read_timeout_ms;
}

// Nothing has been heard yet, but `heard` starts at `now`, so an instrument that never answers
// gets the full grace before it is called silent.
InstrumentState starting_state(const QString &name, const QString &port, int interval_s, const QDateTime &now,
                               const QString &file)
{
    InstrumentState state;
    state.name = name;
    state.port = port;
    state.since = now;
    state.heard = now;
    state.file = file;
    state.grace_ms = silence_grace_ms(interval_s);
    return state;
}

// One outcome can give two changes, first that the instrument answers, then what became of its
// row. A failed poll within the grace changes nothing.
std::vector<StateChange> advance(InstrumentState &state, const PollOutcome &outcome, const QString &file)
{
    using Kind = StateChange::Kind;
    using Phase = InstrumentState::Phase;
    std::vector<StateChange> changes;
    if (outcome.readings) {
        if (state.phase != Phase::Answering) {
            state.phase = Phase::Answering;
            state.since = outcome.at;
            state.why.clear();
            changes.push_back(change_of(Kind::Answering, state, outcome.at, QString()));
        }
        // Set even when the row could not be written: a full disk does not make an instrument
        // silent.
        state.heard = outcome.at;
        if (outcome.row_written) {
            // Both are worked out before the state is overwritten. Rows resuming in a new file are
            // reported once, as resumed.
            const bool resumed = state.rows_failing;
            const bool new_file = file != state.file;
            state.rows_failing = false;
            state.rows_why.clear();
            state.file = file;
            if (resumed)
                changes.push_back(change_of(Kind::RowsResumed, state, outcome.at, file));
            else if (new_file)
                changes.push_back(change_of(Kind::NewFile, state, outcome.at, file));
        } else if (!state.rows_failing) {
            // Only the first lost row is reported, and its reason is kept until a row is written.
            state.rows_failing = true;
            state.rows_why = outcome.error;
            changes.push_back(change_of(Kind::RowsLost, state, outcome.at, outcome.error));
        }
        return changes;
    }

    const QString why = outcome.why_not.isEmpty() ? outcome.error : outcome.why_not;
    if (state.phase == Phase::Silent) {
        // Said once when it fell silent; the status and the feed keep the latest reason.
        state.why = why;
        return changes;
    }
    // `heard` does not move on failed polls, so the gap grows with each one; a gap equal to the
    // grace is still allowed.
    if (state.heard.msecsTo(outcome.at) <= state.grace_ms)
        return changes;
    state.phase = Phase::Silent;
    // Silence is dated from the last answer, not from the poll that used up the grace.
    state.since = state.heard;
    state.why = why;
    changes.push_back(change_of(Kind::Silent, state, state.since, why));
    return changes;
}

// The port has failed when an outcome has an error and no readings. An error beside readings
// concerns the row, and a `why_not` alone counts as a working line, which brings a lost port back.
std::vector<StateChange> advance(PortState &state, const PollOutcome &outcome)
{
    const bool line_failed = !outcome.readings && !outcome.error.isEmpty();
    if (line_failed == state.failed)
        return {};
    state.failed = line_failed;
    if (line_failed)
        return {{StateChange::Kind::PortLost, QString(), state.port, outcome.at, outcome.error, {}}};
    return {{StateChange::Kind::PortBack, QString(), state.port, outcome.at, QString(), {}}};
}

// For a failure known without a poll outcome. It shares the `failed` flag with advance, so a
// failed poll afterwards does not report the loss twice.
std::vector<StateChange> port_failed(PortState &state, const QDateTime &at, const QString &why)
{
    if (state.failed)
        return {};
    state.failed = true;
    return {{StateChange::Kind::PortLost, QString(), state.port, at, why, {}}};
}

// Port changes have no instrument name and are worded by their port.
QString state_text(const StateChange &change)
{
    using Kind = StateChange::Kind;
    switch (change.kind) {
    case Kind::Answering:
        return QStringLiteral("%1: answering").arg(change.instrument);
    case Kind::Silent:
        // The arguments go in together, so a "%1" inside a reason is not taken for a placeholder.
        return QStringLiteral("%1: silent since %2 — %3").arg(change.instrument, time_text(change.at), change.detail);
    case Kind::PortLost:
        return QStringLiteral("%1: port lost: %2").arg(change.port, change.detail);
    case Kind::PortBack:
        return QStringLiteral("%1: port back").arg(change.port);
    case Kind::NewFile:
        return QStringLiteral("%1: new file %2").arg(change.instrument, change.detail);
    case Kind::RowsLost:
        return QStringLiteral("%1: rows lost until the file can be written again: %2")
            .arg(change.instrument, change.detail);
    case Kind::RowsResumed:
        return QStringLiteral("%1: rows written again to %2").arg(change.instrument, change.detail);
    }
    return QString();
}
