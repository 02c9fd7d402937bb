/*
 * Turns the configuration into a plan for publishing, prints that plan, and keeps one publisher
 * running to match it. The daemon's signals name an instrument, and a table built from the plan's
 * order turns the name into the number the publisher knows it by. A changed connection is taken
 * down before the next one is started, while a change of instruments alone keeps the publisher and
 * its link. Stopping cuts the signals first, then drains the publisher, then destroys it.
 */
#include "logd/mqtt_daemon.h"

#include "logd/daemon.h"

#include <QHash>

MqttPlan mqtt_plan(const Config &config)
{
    MqttPlan plan;
    if (!config.mqtt)
        return plan;
    plan.settings = config.mqtt;
    // The instruments of a bus wait for each other on one line, so each gets its bus's worst
    // round. Looked up by name because the list below follows the configuration's order, not the
    // buses'.
    QHash<QString, int> round_ms;
    for (const Bus &bus : buses_of(config)) {
        for (const Instrument &instrument : bus.instruments)
            round_ms.insert(instrument.name, worst_round_ms(bus));
    }
    for (const Instrument &instrument : config.instruments)
        plan.instruments.append(
            {instrument.name, int(instrument.address), instrument.interval, round_ms.value(instrument.name)});
    return plan;
}

QString mqtt_plan_text(const MqttPlan &plan)
{
    if (!plan.settings)
        return QStringLiteral("mqtt: off\n");
    const MqttSettings &s = *plan.settings;
    // With no queue length configured the bound is an hour of readings, which depends on the
    // instruments in the plan.
    const qint64 bound = s.offline_queue > 0 ? s.offline_queue : one_hour_of_readings(plan.instruments);
    return QStringLiteral(
               "mqtt: broker %1:%2%3, topics %4/%5/<instrument>/{reading,meta,status,alarm} and %4/%5/status%6\n"
               "mqtt: up to %7 readings kept while the broker is away (%8 MiB)\n")
        .arg(s.host)
        .arg(s.effective_port())
        .arg(s.tls() ? QStringLiteral(" over TLS") : QString())
        .arg(s.prefix, s.effective_logger(),
             s.discovery ? QStringLiteral(", Home Assistant discovery under %1/").arg(s.discovery_prefix) : QString())
        .arg(bound)
        .arg(double(bound * queued_reading_bytes()) / (1024.0 * 1024.0), 0, 'f', 1);
}

namespace {

// Compared member by member: a setting missing here would, when it alone changes in a reload,
// leave the old connection running with the old value.
bool same_settings(const MqttSettings &a, const MqttSettings &b)
{
    return a.host == b.host && a.port == b.port && a.ca_file == b.ca_file && a.cert_file == b.cert_file &&
           a.key_file == b.key_file && a.username == b.username && a.password_file == b.password_file &&
           a.password == b.password && a.prefix == b.prefix && a.logger == b.logger && a.client_id == b.client_id &&
           a.keepalive == b.keepalive && a.discovery == b.discovery && a.discovery_prefix == b.discovery_prefix &&
           a.offline_queue == b.offline_queue;
}

// How long a stopping logger gives the broker to take the readings still waiting.
constexpr int stop_bound_ms = 5000;

} // namespace

Feed::Feed(Daemon &daemon) : daemon(daemon) {}

// Calls into the daemon through stop(), so the daemon must outlive the feed.
Feed::~Feed()
{
    stop();
}

bool Feed::apply(const MqttPlan &plan, QStringList &errors)
{
    // Also true when nothing runs yet, including after a failed start. When it is false there is a
    // publisher, since settings and publisher are set and cleared together.
    const bool reconnect = !plan.settings || !settings || !same_settings(*plan.settings, *settings);
    if (reconnect)
        stop();
    if (!plan.settings)
        return true;

    // The slots below look names up here at each signal, so a reload needs no new connections. If
    // A and B become B alone, B moves from 1 to 0.
    index.clear();
    for (int i = 0; i < plan.instruments.size(); ++i)
        index.insert(plan.instruments[i].name, i);
    if (!reconnect) {
        publisher->set_instruments(plan.instruments);
    } else {
        // Kept local until it has started: a failure leaves the feed stopped, and the next apply()
        // tries afresh.
        auto fresh =
            std::make_unique<MqttPublisher>(*plan.settings, plan.instruments, plan.settings->effective_logger());
        // Told on the network thread; the daemon takes it on its own.
        const auto away = [d = &daemon](const std::optional<QDateTime> &since) {
            QMetaObject::invokeMethod(
                d, [d, since] { d->set_broker_away(since); }, Qt::QueuedConnection);
        };
        if (const auto failure = fresh->start(away)) {
            errors << *failure;
            return false;
        }
        publisher = std::move(fresh);
        settings = plan.settings;
        // The slots hold this bare pointer, which is good only because stop() disconnects them
        // before it resets the publisher.
        MqttPublisher *p = publisher.get();
        // Daemon::polled comes after the poll cycle has written the row, on the daemon's thread, not the bus's:
        // the publisher only queues there, so nothing here holds up a poll.
        polled = QObject::connect(&daemon, &Daemon::polled, &daemon,
                                  [this, p](const QString &instrument, const PollOutcome &outcome) {
                                      if (const auto at = index.constFind(instrument); at != index.constEnd())
                                          p->publish(*at, outcome);
                                  });
        changed = QObject::connect(&daemon, &Daemon::changed, &daemon, [this, p](const StateChange &change) {
            if (const auto at = index.constFind(change.instrument); at != index.constEnd())
                p->set_state(*at, change.state);
        });
        alarmed = QObject::connect(&daemon, &Daemon::alarmed, &daemon,
                                   [this, p](const QString &instrument, const AlarmEvent &event) {
                                       if (const auto at = index.constFind(instrument); at != index.constEnd())
                                           p->alarm(*at, event);
                                   });
    }
    // Those known before this publisher was told of them.
    for (const auto &[name, state] : daemon.states()) {
        // Done for a kept publisher too, as its instruments' numbers may just have moved.
        if (const auto at = index.constFind(name); at != index.constEnd())
            publisher->set_state(*at, state);
    }
    return true;
}

// May be called again, as the destructor does after a normal shutdown: disconnecting an empty or
// used connection does nothing, and the publisher is tested before it is drained.
void Feed::stop()
{
    QObject::disconnect(polled);
    QObject::disconnect(changed);
    QObject::disconnect(alarmed);
    if (publisher)
        publisher->drain(stop_bound_ms);
    publisher.reset();
    settings.reset();
    daemon.set_broker_away(std::nullopt);
}
