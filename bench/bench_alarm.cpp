// Benchmark (o), the feed's part: from the reading that completes a hold to the alarm on the broker. Each round
// feeds a fresh alarm rule one reading a second (on the readings' clock, as fast as it takes them) of TWL in
// Buffer until the reading that completes the 2-minute hold raises the alarm, hands the event to varnek-logd's
// publisher, and waits for a subscriber of the alarm topic on Debian's mosquitto, started here on loopback, to
// have it. The time runs from just before that last reading is taken in to the subscriber's receipt.
// Usage: bench_alarm [rounds, default 500]
#include "alarm/alarm_rules.h"
#include "bench/bench_stats.h"
#include "logd/mqtt_publisher.h"
#include "tests/support/mqtt_broker.h"

#include <QCoreApplication>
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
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
    std::printf("    (the daemon's signal and the on_alarm command are not in this chain)\n");
    return 0;
}
