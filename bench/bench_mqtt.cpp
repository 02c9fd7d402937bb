// Benchmark (l): MQTT publishing of varnek-logd's publisher, against Debian's mosquitto on loopback started here.
//   1. latency from a reading handed to the publisher to a subscriber receiving it, over N readings;
//   2. what publish() costs the calling poll thread with the broker up, down and stopped (SIGSTOP);
//   3. processor time of publishing 32 instruments at 1 s for S seconds;
//   4. memory while the broker is away for an hour of 32 instruments at 1 s: the hour's readings are fed
//      with their own times as fast as they go (two hours' worth, so the bound is passed), resident size
//      sampled along the way.
// Usage: bench_mqtt [N readings, default 1000] [S seconds, default 60]
#include "bench/bench_stats.h"
#include "logd/mqtt_publisher.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/process_clock.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

namespace {

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Every value plausible, so each payload is the size of a healthy reading's.
PollOutcome reading(const QDateTime &at)
{
    PollOutcome outcome;
    outcome.at = at;
    Readings r;
    r.fill(23.45);
    outcome.readings = r;
    outcome.row_written = true;
    return outcome;
}

MqttSettings loopback(int port)
{
    MqttSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    return s;
}

QVector<MqttInstrument> instruments(int n)
{
    QVector<MqttInstrument> out;
    for (int i = 0; i < n; ++i)
        out.append({QStringLiteral("bay-%1").arg(i + 1), 1 + i % 4, 1});
    return out;
}

void print_costs(const char *label, std::vector<double> costs_us)
{
    std::printf("  publish() with the broker %-8s median %.1f us, 99th %.1f us, worst %.1f us over %zu calls\n", label,
                median(costs_us), quantile(costs_us, 0.99), *std::max_element(costs_us.begin(), costs_us.end()),
                costs_us.size());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int n = int(count_argument(argc, argv, 1, 1000));
    const int seconds = int(count_argument(argc, argv, 2, 60));
    const QDateTime start = QDateTime::currentDateTime();
    auto quiet = [](notify::Priority, const QString &) {};

    MqttBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "bench_mqtt: %s\n", qPrintable(broker.error()));
        return 1;
    }

    // 1 and 2 (broker up): one reading every 5 ms, the subscriber's clock against the caller's.
    {
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/bench/bay-1/reading"));
        subscriber.wait_subscribed();
        std::mutex mutex;
        std::vector<double> sent(std::size_t(n), 0.0), latency;
        subscriber.set_on_message([&](const MqttSubscriber::Message &m) {
            const double received = now_ms();
            // The publisher counts this instrument's readings from 1: seq names the one sent.
            const qint64 tag = QJsonDocument::fromJson(m.payload).object().value(QStringLiteral("seq")).toInteger() - 1;
            std::lock_guard lock(mutex);
            if (tag >= 0 && tag < n && !m.retained)
                latency.push_back(received - sent[std::size_t(tag)]);
        });
        MqttPublisher publisher(loopback(broker.port()), instruments(1), QStringLiteral("bench"), quiet);
        publisher.start();
        for (int i = 0; i < 200 && !publisher.counters().connected; ++i)
            QThread::msleep(10);
        std::vector<double> costs;
        for (int i = 0; i < n; ++i) {
            const QDateTime at = start.addSecs(i);
            const double t0 = now_ms();
            {
                std::lock_guard lock(mutex);
                sent[std::size_t(i)] = t0;
            }
            publisher.publish(0, reading(at));
            costs.push_back((now_ms() - t0) * 1000.0);
            QThread::msleep(5);
        }
        subscriber.wait_for([&](const auto &) {
            std::lock_guard lock(mutex);
            return int(latency.size()) >= n;
        });
        std::lock_guard lock(mutex);
        std::printf("(l) reading accepted -> subscriber on loopback, %zu of %d readings: median %.2f ms, worst %.2f ms "
                    "(goal: median <= 20 ms)\n",
                    latency.size(), n, median(latency), *std::max_element(latency.begin(), latency.end()));
        print_costs("up", costs);
    }

    // 2: the caller's cost when the broker is stopped (SIGSTOP: connection open, nothing read) and when it is down.
    for (const char *how : {"stopped", "down"}) {
        MqttPublisher publisher(loopback(broker.port()), instruments(1), QStringLiteral("bench"), quiet);
        publisher.start();
        for (int i = 0; i < 200 && !publisher.counters().connected; ++i)
            QThread::msleep(10);
        if (QByteArray(how) == "stopped")
            ::kill(pid_t(broker.pid()), SIGSTOP);
        else
            broker.stop();
        std::vector<double> costs;
        for (int i = 0; i < n; ++i) {
            const double t0 = now_ms();
            publisher.publish(0, reading(start.addSecs(i)));
            costs.push_back((now_ms() - t0) * 1000.0);
            QThread::msleep(1);
        }
        print_costs(how, costs);
        if (QByteArray(how) == "stopped")
            ::kill(pid_t(broker.pid()), SIGCONT);
    }
    broker.start();

    // 3: 32 instruments at 1 s.
    {
        MqttPublisher publisher(loopback(broker.port()), instruments(32), QStringLiteral("bench"), quiet);
        publisher.start();
        for (int i = 0; i < 200 && !publisher.counters().connected; ++i)
            QThread::msleep(10);
        const double cpu0 = process_cpu_seconds(), wall0 = now_ms();
        for (int s = 0; s < seconds; ++s) {
            const QDateTime at = start.addSecs(s);
            for (int k = 0; k < 32; ++k)
                publisher.publish(k, reading(at));
            QThread::msleep(1000);
        }
        const double cpu = process_cpu_seconds() - cpu0, wall = (now_ms() - wall0) / 1000.0;
        std::printf("(l) 32 instruments at 1 s for %d s: %.3f %% of one core (goal < 2 %%); %lld readings "
                    "delivered\n",
                    seconds, 100.0 * cpu / wall, publisher.counters().delivered);
    }

    // 4: the broker away for an hour of 32 instruments at 1 s, and as long again.
    {
        broker.stop();
        const QVector<MqttInstrument> bay = instruments(32);
        MqttPublisher publisher(loopback(broker.port()), bay, QStringLiteral("bench"), quiet);
        publisher.start();
        const qint64 bound = publisher.queue_bound();
        std::printf("(l) offline queue bound: %lld readings x %lld bytes = %.1f MiB\n", bound,
                    (long long)queued_reading_bytes(), double(bound * queued_reading_bytes()) / 1048576.0);
        const long long before = resident_kib();
        std::printf("    resident before: %lld KiB\n", before);
        const int hours_seconds = 2 * 3600;
        for (int s = 0; s < hours_seconds; ++s) {
            const QDateTime at = start.addSecs(s);
            for (int k = 0; k < 32; ++k)
                publisher.publish(k, reading(at));
            if ((s + 1) % 1800 == 0) {
                const MqttCounters c = publisher.counters();
                std::printf("    after %4.1f h of readings: resident %lld KiB (+%.1f MiB), waiting %lld, dropped "
                            "%lld\n",
                            (s + 1) / 3600.0, resident_kib(), double(resident_kib() - before) / 1024.0, c.waiting,
                            c.dropped);
            }
        }
    }
    return 0;
}
