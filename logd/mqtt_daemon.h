#pragma once

#include "logd/config.h"
#include "logd/mqtt_publisher.h"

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

// A publisher for `plan`, fed from the daemon's one place where every outcome passes, after the row is written.
// Its failures to start are in `errors`.
std::unique_ptr<MqttPublisher> start_publishing(Daemon &daemon, const MqttPlan &plan, QStringList &errors);
