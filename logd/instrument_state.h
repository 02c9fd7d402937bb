#pragma once

#include "poll/poll_cycle.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <vector>

// What one instrument is doing, in the one place it is worked out: the journal, the supervisor's status and the
// MQTT feed all read it. Advanced only by advance(), from each poll's outcome.
struct InstrumentState {
    enum class Phase {
        Starting,  // polled, neither answering nor yet missed for longer than the grace
        Answering, // its last poll brought readings
        Silent,    // it has brought none for longer than the grace
    };
    QString name;
    QString port;
    Phase phase = Phase::Starting;
    // Answering: the first reading of this run of answers. Silent: the last reading, or when polling began if it
    // has not answered since. Starting: when polling began.
    QDateTime since;
    QString why;  // Silent: why the latest poll brought nothing, in the status bar's words
    QString file; // the day file rows go to; empty while none could be made
    bool rows_failing = false;
    QString rows_why; // while rows fail: the failure of the last row
    QDateTime heard;  // the last reading, or when polling began
    qint64 grace_ms = 0;

    bool answering() const { return phase == Phase::Answering; }
};
Q_DECLARE_METATYPE(InstrumentState)

// How long an instrument may miss its polls before it counts as silent: two intervals and a read time-out, so
// one reply lost now and then (a CRC error in five polls) is neither a journal line nor a flip of the feed.
qint64 silence_grace_ms(int interval_s);

// The state of an instrument polled from `now` on, its rows going to `file`.
InstrumentState starting_state(const QString &name, const QString &port, int interval_s, const QDateTime &now,
                               const QString &file);

// A change in an instrument's or a port's state: one journal line each.
struct StateChange {
    enum class Kind { Answering, Silent, PortLost, PortBack, NewFile, RowsLost, RowsResumed };
    Kind kind;
    QString instrument; // empty for a port's change
    QString port;
    QDateTime at;          // Answering and Silent: their `since`; otherwise when it happened
    QString detail;        // the reason, or the file
    InstrumentState state; // the instrument's state after the change; empty for a port's change
};
Q_DECLARE_METATYPE(StateChange)

// Takes one poll of the instrument: `outcome`, after which its rows go to `file`. Returns the changes it made,
// in the order they happened; none for a poll that changed nothing.
std::vector<StateChange> advance(InstrumentState &state, const PollOutcome &outcome, const QString &file);

// Whether a port works, for one line when it fails and one when it is back.
struct PortState {
    QString port;
    bool failed = false;
};

// Takes one poll on the port. Only a failure of the line itself counts: a silent slave is a working line.
std::vector<StateChange> advance(PortState &state, const PollOutcome &outcome);
// The port could not be opened at all: `why`.
std::vector<StateChange> port_failed(PortState &state, const QDateTime &at, const QString &why);

// The journal line for `change`.
QString state_text(const StateChange &change);
