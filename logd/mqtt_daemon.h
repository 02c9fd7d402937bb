#pragma once

#include "logd/config.h"
#include "logd/mqtt_publisher.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class Daemon;

// Publishing as the configuration asks for it (the reader has judged the settings): off when it names no broker.
struct MqttPlan {
    std::optional<MqttSettings> settings;
    QVector<MqttInstrument> instruments;
};
MqttPlan mqtt_plan(const Config &config);

// What --check prints about publishing: broker, topics, and the offline queue's bound with its memory.
QString mqtt_plan_text(const MqttPlan &plan);

// The logger's MQTT feed: a publisher fed from the daemon's one place where every outcome and change of state
// passes, after the row is written, and kept to the configuration across reloads.
class Feed {
public:
    explicit Feed(Daemon &daemon);
    // Publishes what is still waiting, within a bound, and says "offline".
    ~Feed();
    Feed(const Feed &) = delete;
    Feed &operator=(const Feed &) = delete;

    // Publishes as `plan` asks, for the daemon's instruments as they are now: starts, stops, reconnects when the
    // settings changed, or else only tells the publisher which instruments there are. False, with what failed in
    // `errors`, when a publisher could not start.
    bool apply(const MqttPlan &plan, QStringList &errors);
    // Hands the publisher what is still waiting and lets it go, within a bound; nothing is published after.
    void stop();

private:
    Daemon &daemon;
    std::optional<MqttSettings> settings;
    QHash<QString, int> index; // instrument name → the publisher's index
    std::unique_ptr<MqttPublisher> publisher;
    QMetaObject::Connection polled, changed, alarmed;
};
