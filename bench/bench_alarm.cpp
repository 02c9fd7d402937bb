// Benchmark (o), the feed's part: from the reading that completes a hold to the alarm on the broker. Each round
// feeds a fresh alarm rule one reading a second (on the readings' clock, as fast as it takes them) of TWL in
// Buffer until the reading that completes the 2-minute hold raises the alarm, hands the event to varnek-logd's
// publisher, and waits for a subscriber of the alarm topic on Debian's mosquitto, started here on loopback, to
// have it. The time runs from just before that last reading is taken in to the subscriber's receipt.
// Usage: bench_alarm [rounds, default 500]
//
// The whole chain, with "logd": varnek-sim on a pty plays TWL in and out of Buffer (5 s below 140, 5 s at 150),
// the real varnek-logd polls it every second with a 2 s hold and clearing, an on_alarm script that notes when it
// started, and its feed on that broker. For each alarm raised the time runs from the reading that completed the
// hold (its `ts`, the moment the logger took it) to (a) the alarm's arrival at a subscriber and (b) the start of
// the command, both on the wall clock of this one machine.
// Usage: bench_alarm logd [alarms, default 8]
#include "alarm/alarm_rules.h"
#include "bench/bench_stats.h"
#include "logd/mqtt_publisher.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/sim_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int logd_chain(int argc, char *argv[])
{
    const int rounds = int(count_argument(argc, argv, 2, 8));
    constexpr int phase_s = 5;
    constexpr int hold_s = 2;
    QTemporaryDir tmp;

    MqttBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "bench_alarm: %s\n", qPrintable(broker.error()));
        return 1;
    }
    // The reading that completes the hold goes out before its alarm, on one connection at QoS 1, so the last
    // reading seen when the alarm arrives is the one that raised it.
    std::mutex mutex;
    double last_reading_ts = 0;
    std::vector<double> reading_ts, arrival;
    int not_at_hold = 0;
    MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/bench/meter/+"));
    subscriber.wait_subscribed();
    subscriber.set_on_message([&](const MqttSubscriber::Message &m) {
        const double at = wall_ms();
        if (m.retained)
            return;
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        std::lock_guard lock(mutex);
        if (m.topic.endsWith(QLatin1String("/reading"))) {
            last_reading_ts = o.value(QLatin1String("ts")).toDouble();
        } else if (m.topic.endsWith(QLatin1String("/alarm")) &&
                   o.value(QLatin1String("state")).toString() == QLatin1String("raised")) {
            reading_ts.push_back(last_reading_ts);
            arrival.push_back(at);
            // Whole seconds, as the rule counts them: the reading that completes the hold is the hold after since.
            const QDateTime since =
                QDateTime::fromString(o.value(QLatin1String("since")).toString(), Qt::ISODateWithMs);
            if (qint64(last_reading_ts) / 1000 - since.toSecsSinceEpoch() != hold_s)
                ++not_at_hold;
        }
    });

    QString profile = QStringLiteral("TWL:150@%1s").arg(phase_s);
    for (int r = 0; r < rounds + 1; ++r)
        profile += QStringLiteral(",130@%1s,150@%1s").arg(phase_s);
    SimProcess sim(QStringLiteral(VARNEK_SIM_PATH), {"--profile", profile});
    if (sim.path().isEmpty()) {
        std::fprintf(stderr, "varnek-sim did not start: %s\n", qPrintable(sim.error()));
        return 1;
    }

    const QString started = tmp.filePath("started");
    QFile script(tmp.filePath("on-alarm"));
    if (!script.open(QIODevice::WriteOnly) ||
        script.write(QStringLiteral("#!/bin/sh\necho \"$VARNEK_STATE $(date +%s.%N)\" >> %1\n").arg(started).toUtf8()) <
            0)
        return 1;
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile config(tmp.filePath("logd.conf"));
    const QString text = QStringLiteral("[alarms]\nhold = %5\nclearing = %5\non_alarm = %1\n\n"
                                        "[mqtt]\nhost = 127.0.0.1\nport = %2\nprefix = varnek\nlogger = bench\n\n"
                                        "[instrument meter]\nport = %3\naddress = 1\ninterval = 1\nfolder = %4\n")
                             .arg(script.fileName())
                             .arg(broker.port())
                             .arg(sim.path(), tmp.path())
                             .arg(hold_s);
    if (!config.open(QIODevice::WriteOnly) || config.write(text.toUtf8()) < 0)
        return 1;
    config.close();

    QProcess logd;
    logd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    logd.start(QStringLiteral(VARNEK_LOGD_PATH), {"--config", config.fileName()});
    if (!logd.waitForStarted(10000))
        return 1;
    subscriber.wait_for(
        [&](const auto &) {
            std::lock_guard lock(mutex);
            return int(arrival.size()) >= rounds;
        },
        (rounds + 3) * 2 * phase_s * 1000);
    QThread::msleep(1000); // the last command's line
    logd.terminate();
    logd.waitForFinished(30000);

    std::vector<double> commands;
    QFile lines(started);
    if (lines.open(QIODevice::ReadOnly))
        for (const QByteArray &line : lines.readAll().split('\n'))
            if (line.startsWith("raised "))
                commands.push_back(line.mid(7).toDouble() * 1000.0);
    std::lock_guard lock(mutex);
    if (arrival.empty()) {
        std::fprintf(stderr, "bench_alarm: no alarm arrived\n");
        return 1;
    }
    std::vector<double> to_subscriber, to_command;
    for (std::size_t i = 0; i < arrival.size(); ++i) {
        to_subscriber.push_back(arrival[i] - reading_ts[i]);
        if (i < commands.size())
            to_command.push_back(commands[i] - reading_ts[i]);
    }
    std::printf("(o) varnek-sim on a pty -> varnek-logd (1 s polls, hold 2 s, clearing 2 s) -> mosquitto on loopback, "
                "%zu of %d alarms raised (%d of them not %d s after their since):\n",
                arrival.size(), rounds, not_at_hold, hold_s);
    std::printf("    reading that completed the hold -> alarm at the subscriber: median %.1f ms, worst %.1f ms "
                "(goal: median <= 100 ms)\n",
                median(to_subscriber), *std::max_element(to_subscriber.begin(), to_subscriber.end()));
    if (!to_command.empty())
        std::printf("    reading that completed the hold -> on_alarm command started (%zu): median %.1f ms, worst "
                    "%.1f ms\n",
                    to_command.size(), median(to_command), *std::max_element(to_command.begin(), to_command.end()));
    else
        std::printf("    no on_alarm command started\n");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "logd") == 0)
        return logd_chain(argc, argv);
    const int rounds = int(count_argument(argc, argv, 1, 500));
    auto quiet = [](notify::Priority, const QString &) {};

    MqttBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "bench_alarm: %s\n", qPrintable(broker.error()));
        return 1;
    }
    MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/bench/bay-1/alarm"));
    subscriber.wait_subscribed();
    std::mutex mutex;
    double received = 0;
    std::atomic<int> arrived{0};
    subscriber.set_on_message([&](const MqttSubscriber::Message &m) {
        const double at = now_ms();
        if (m.retained)
            return;
        std::lock_guard lock(mutex);
        received = at;
        ++arrived;
    });

    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = broker.port();
    MqttPublisher publisher(settings, {{QStringLiteral("bay-1"), 1, 1}}, QStringLiteral("bench"), quiet);
    publisher.start();
    for (int i = 0; i < 200 && !publisher.counters().connected; ++i)
        QThread::msleep(10);
    QThread::msleep(200);

    const double start = double(QDateTime::currentSecsSinceEpoch());
    std::vector<double> latency, rule_us;
    for (int round = 0; round < rounds; ++round) {
        AlarmMonitor monitor(AlarmRules{}, 1);
        std::vector<AlarmEvent> events;
        double t0 = 0, t1 = 0;
        for (int s = 0; events.empty() && s < 1000; ++s) {
            t0 = now_ms();
            events = monitor.reading(start + round * 1000 + s, 130.0f + 0.001f * float(round % 100), 25.0f, 25.0f);
            t1 = now_ms();
        }
        if (events.empty()) {
            std::fprintf(stderr, "bench_alarm: no alarm raised\n");
            return 1;
        }
        const int before = arrived;
        publisher.alarm(0, events.front());
        subscriber.wait_for([&](const auto &) { return arrived > before; }, 5000);
        {
            std::lock_guard lock(mutex);
            if (arrived > before)
                latency.push_back(received - t0);
        }
        rule_us.push_back((t1 - t0) * 1000.0);
        QThread::msleep(5);
    }
    std::printf("(o) reading completing the hold -> alarm rule -> publisher -> subscriber on loopback, %zu of %d "
                "alarms: median %.2f ms, 99th %.2f ms, worst %.2f ms (goal: median <= 100 ms)\n",
                latency.size(), rounds, median(latency), quantile(latency, 0.99),
                *std::max_element(latency.begin(), latency.end()));
    std::printf("    the rule's own reading that raised it: median %.1f us, worst %.1f us\n", median(rule_us),
                *std::max_element(rule_us.begin(), rule_us.end()));
    std::printf("    (the daemon and the on_alarm command are not in this chain: bench_alarm logd has them)\n");
    return 0;
}
