#include "logd/mqtt_daemon.h"

#include "logd/daemon.h"

#include <QHash>

MqttPlan mqtt_plan(const Config &config)
{
    MqttPlan plan;
    if (!config.mqtt)
        return plan;
    plan.settings = config.mqtt;
    for (const Instrument &instrument : config.instruments)
        plan.instruments.append({instrument.name, int(instrument.address), instrument.interval});
    return plan;
}

QString mqtt_plan_text(const MqttPlan &plan)
{
    if (!plan.settings)
        return QStringLiteral("mqtt: off\n");
    const MqttSettings &s = *plan.settings;
    const qint64 bound = s.offline_queue > 0 ? s.offline_queue : one_hour_of_readings(plan.instruments);
    return QStringLiteral("mqtt: broker %1:%2%3, topics %4/<instrument>/{reading,meta,status} and %4/%5/status%6\n"
                          "mqtt: up to %7 readings kept while the broker is away (%8 MiB)\n")
        .arg(s.host)
        .arg(s.effective_port())
        .arg(s.tls() ? QStringLiteral(" over TLS") : QString())
        .arg(s.prefix, mqtt_host_name(), s.discovery ? QStringLiteral(", Home Assistant discovery") : QString())
        .arg(bound)
        .arg(double(bound * queued_reading_bytes()) / (1024.0 * 1024.0), 0, 'f', 1);
}

std::unique_ptr<MqttPublisher> start_publishing(Daemon &daemon, const MqttPlan &plan, QStringList &errors)
{
    if (!plan.settings)
        return nullptr;
    auto publisher = std::make_unique<MqttPublisher>(*plan.settings, plan.instruments, mqtt_host_name());
    if (const auto failure = publisher->start()) {
        errors << *failure;
        return nullptr;
    }
    QHash<QString, int> index;
    for (int i = 0; i < plan.instruments.size(); ++i)
        index.insert(plan.instruments[i].name, i);
    // Daemon::polled comes after the poll cycle has written the row, on the daemon's thread, not the bus's:
    // the publisher only queues there, so nothing here holds up a poll.
    QObject::connect(&daemon, &Daemon::polled, &daemon,
                     [p = publisher.get(), index](const QString &instrument, const PollOutcome &outcome) {
                         if (const auto at = index.constFind(instrument); at != index.constEnd())
                             p->publish(*at, outcome);
                     });
    return publisher;
}
