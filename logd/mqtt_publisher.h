#pragma once

#include "logd/instrument_state.h"
#include "logd/mqtt_payloads.h"
#include "logd/mqtt_settings.h"
#include "logd/notify.h"
#include "poll/poll_cycle.h"

#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// What the publisher has done so far, for the tests, the benchmark and the daemon's status line.
struct MqttCounters {
    bool connected = false;
    qint64 waiting = 0; // readings, status changes and alarms queued, in the broker's hands not yet confirmed included
    qint64 delivered = 0; // readings the broker has confirmed (QoS 1)
    qint64 dropped = 0;   // readings dropped from the full offline queue
};

// Publishes every instrument's readings and state to an MQTT broker, on a network thread of its own: a broker
// that is down, slow or refusing never holds up the caller. Readings taken while the broker is away wait in
// order, up to the offline queue's bound (the oldest dropped past it and counted in the instrument's status),
// and go out oldest first with their own times when it is back.
class MqttPublisher {
public:
    // Where one line per change of state goes (connected, lost, refused, dropping); the journal by default.
    using Say = notify::Say;
    // Told on the network thread when the broker goes away (since when) and when it is back (nothing).
    using Away = std::function<void(const std::optional<QDateTime> &since)>;

    // `instruments` are addressed by their index in publish(). `logger` (logger_name_ok) is this logger's level
    // of every topic, <prefix>/<logger>/<instrument>/… and its own <prefix>/<logger>/status, and part of every
    // discovery id.
    MqttPublisher(MqttSettings settings, QVector<MqttInstrument> instruments, QString logger, Say say = {});
    // Tells the broker this logger is going ("offline") and ends the network thread.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Starts the network thread, which connects and reconnects with back-off; never waits for the broker.
    // Returns what libmosquitto refused in the settings (a TLS file it cannot use), or nothing. `away` is told
    // of the broker's absences.
    std::optional<QString> start(Away away = {});

    // Takes what a poll of instrument `index` came to: an accepted reading is queued for its topic, anything
    // else is for the state. Any thread; returns without waiting for the network.
    void publish(int index, const PollOutcome &outcome);
    // The state of instrument `index` for its status topic; one still starting has none yet. Each change waits
    // in the offline queue among the readings, in order, so a subscriber sees every change of an outage.
    void set_state(int index, const InstrumentState &state);
    // A change of instrument `index`'s alarms for its retained alarm topic. It waits in the offline queue among
    // the readings and status changes, in order, as a status change does. Any thread.
    void alarm(int index, const AlarmEvent &event);
    // The instruments are now `instruments`, addressed by their index here from now on: added ones get their
    // meta, discovery and status; removed ones have their retained topics cleared and their waiting readings
    // dropped, so that no subscriber takes their last values for live ones. Any thread.
    void set_instruments(const QVector<MqttInstrument> &instruments);

    MqttCounters counters() const;
    // Waits, up to `within_ms`, until the broker has taken every reading handed over so far; at once when it
    // is away.
    void drain(int within_ms);

    // The offline queue's bound: the settings' own, else one hour of every instrument's readings.
    qint64 queue_bound() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// One hour of readings of every instrument in `instruments`.
qint64 one_hour_of_readings(const QVector<MqttInstrument> &instruments);

// What one reading waiting in the offline queue takes in memory, in bytes.
std::int64_t queued_reading_bytes();
