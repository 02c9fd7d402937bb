#include "logd/mqtt_publisher.h"

#include <QSysInfo>
#include <QTimeZone>

#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace {

// A reading waiting for the broker: its time kept as the instant and the offset it was taken at, so it goes
// out with its own local time even after the clock has moved to summer time.
struct QueuedReading {
    qint64 msecs_since_epoch;
    int offset_from_utc;
    int index;
    Readings readings;
};

// Readings handed to libmosquitto and not yet confirmed. It keeps these itself and sends them again, first,
// after a reconnect, so more would only move the queue into its unbounded one.
constexpr std::size_t reading_window = 100;
// State messages (meta, status, discovery) in libmosquitto's hands; past this, changes wait.
constexpr std::size_t state_window = 1000;

void say_to_stderr(const QString &line)
{
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

// A daemon has no terminal to type a key file's passphrase on; libmosquitto would otherwise ask for one.
int no_passphrase(char *, int, int, void *)
{
    return 0;
}

} // namespace

struct MqttPublisher::Impl {
    MqttSettings settings;
    QVector<MqttInstrument> instruments;
    QString host;
    Say say;
    qint64 bound = 0;
    QString where; // "host:port" for the lines it says
    QByteArray host_status_topic;
    QVector<QByteArray> reading_topics, status_topics, meta_topics;

    mosquitto *mosq = nullptr;
    std::thread network;
    std::mutex stop_mutex;
    std::condition_variable stop_wake;
    std::atomic<bool> stopping{false};
    std::atomic<int> failures{0}; // connection attempts since the last one that succeeded

    // Guards everything below it; never held while waiting for the network.
    mutable std::mutex queue_mutex;
    std::deque<QueuedReading> queue;
    std::unordered_set<int> handed;       // mids of readings in libmosquitto's hands
    std::unordered_set<int> state_in_air; // mids of state messages in libmosquitto's hands
    QVector<InstrumentStatus> statuses;
    QVector<bool> status_known, status_dirty;
    QVector<QDateTime> last_reading;
    bool meta_dirty = false;
    qint64 delivered = 0;
    qint64 dropped = 0;
    bool dropping = false;

    std::atomic<bool> connected{false};
    // Set by the first confirmation after a connect: libmosquitto has then sent again what it held from before,
    // so what follows keeps the readings' order.
    std::atomic<bool> resumed{false};
    std::atomic<bool> pending{false};
    std::mutex send_mutex;

    // Network thread only: what was last said about the connection, so each change is said once.
    QString link_said;
    bool was_connected = false;
    bool refused = false; // the broker refused the last attempt, which has been said
    QString last_error;   // libmosquitto's own last complaint (the TLS library's reason), for the next line

    void tell(const QString &line) { say ? say(line) : say_to_stderr(line); }
    void tell_link(const QString &line)
    {
        if (line == link_said)
            return;
        link_said = line;
        tell(line);
    }

    void kick();
    void pump();
    void publish_state(const QByteArray &topic, const QByteArray &payload);

    void run_network();

    static void on_connect(mosquitto *, void *self, int rc);
    static void on_log(mosquitto *, void *self, int level, const char *text);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
};

qint64 one_hour_of_readings(const QVector<MqttInstrument> &instruments)
{
    qint64 n = 0;
    for (const MqttInstrument &instrument : instruments)
        n += 3600 / std::max(1, instrument.interval);
    return std::max<qint64>(n, 1);
}

std::int64_t queued_reading_bytes()
{
    // std::deque stores its elements in blocks with a small map beside them: the element's size is the cost.
    return std::int64_t(sizeof(QueuedReading));
}

QString mqtt_host_name()
{
    const QString name = identifier_text(QSysInfo::machineHostName());
    return name.isEmpty() ? QStringLiteral("localhost") : name;
}

MqttPublisher::MqttPublisher(MqttSettings settings, QVector<MqttInstrument> instruments, QString host, Say say)
    : impl(std::make_unique<Impl>())
{
    Impl &d = *impl;
    d.settings = std::move(settings);
    d.instruments = std::move(instruments);
    d.host = std::move(host);
    d.say = std::move(say);
    d.bound = d.settings.offline_queue > 0 ? d.settings.offline_queue : one_hour_of_readings(d.instruments);
    d.where = QStringLiteral("%1:%2").arg(d.settings.host).arg(d.settings.effective_port());
    const QString prefix = d.settings.prefix + QLatin1Char('/');
    d.host_status_topic = (prefix + d.host + QStringLiteral("/status")).toUtf8();
    for (const MqttInstrument &instrument : d.instruments) {
        d.reading_topics << (prefix + instrument.name + QStringLiteral("/reading")).toUtf8();
        d.status_topics << (prefix + instrument.name + QStringLiteral("/status")).toUtf8();
        d.meta_topics << (prefix + instrument.name + QStringLiteral("/meta")).toUtf8();
    }
    d.statuses.resize(d.instruments.size());
    d.status_known.fill(false, d.instruments.size());
    d.status_dirty.fill(false, d.instruments.size());
    d.last_reading.resize(d.instruments.size());
}

MqttPublisher::~MqttPublisher()
{
    Impl &d = *impl;
    if (!d.mosq)
        return;
    if (d.network.joinable()) {
        // The will is for a logger that dies; one that stops says so itself.
        if (d.connected)
            mosquitto_publish(d.mosq, nullptr, d.host_status_topic.constData(), 7, "offline", 1, true);
        mosquitto_disconnect(d.mosq);
        {
            std::lock_guard lock(d.stop_mutex);
            d.stopping = true;
        }
        d.stop_wake.notify_all();
        d.network.join();
    }
    mosquitto_destroy(d.mosq);
}

std::optional<QString> MqttPublisher::start()
{
    static std::once_flag library;
    std::call_once(library, [] { mosquitto_lib_init(); });

    Impl &d = *impl;
    const MqttSettings &s = d.settings;
    const QByteArray client_id = s.effective_client_id().toUtf8();
    d.mosq = mosquitto_new(client_id.constData(), true, &d);
    if (!d.mosq)
        return QStringLiteral("mqtt: cannot make a client: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    mosquitto_int_option(d.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(d.mosq, &Impl::on_connect);
    mosquitto_disconnect_callback_set(d.mosq, &Impl::on_disconnect);
    mosquitto_publish_callback_set(d.mosq, &Impl::on_publish);
    mosquitto_log_callback_set(d.mosq, &Impl::on_log);
    mosquitto_max_inflight_messages_set(d.mosq, 0);
    // Our own thread runs libmosquitto's loop: publish() from the poll threads then only queues and wakes it.
    mosquitto_threaded_set(d.mosq, true);

    auto failed = [&](const char *step, int rc) {
        return QStringLiteral("mqtt: %1: %2").arg(QLatin1String(step), QString::fromUtf8(mosquitto_strerror(rc)));
    };
    int rc = mosquitto_will_set(d.mosq, d.host_status_topic.constData(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS)
        return failed("last will", rc);
    if (!s.username.isEmpty()) {
        rc = mosquitto_username_pw_set(d.mosq, s.username.toUtf8().constData(),
                                       s.password.isEmpty() ? nullptr : s.password.constData());
        if (rc != MOSQ_ERR_SUCCESS)
            return failed("user name", rc);
    }
    if (s.tls()) {
        const QByteArray ca = s.ca_file.toLocal8Bit(), cert = s.cert_file.toLocal8Bit(), key = s.key_file.toLocal8Bit();
        rc = mosquitto_tls_set(d.mosq, ca.constData(), nullptr, cert.isEmpty() ? nullptr : cert.constData(),
                               key.isEmpty() ? nullptr : key.constData(), &no_passphrase);
        if (rc != MOSQ_ERR_SUCCESS)
            return QStringLiteral("mqtt: TLS files %1 refused: %2")
                .arg(QStringList{s.ca_file, s.cert_file, s.key_file}.join(QLatin1Char(' ')).trimmed(),
                     QString::fromUtf8(mosquitto_strerror(rc)));
        // Verify the broker's certificate and that it names the host we asked for.
        mosquitto_tls_opts_set(d.mosq, 1, nullptr, nullptr);
        mosquitto_tls_insecure_set(d.mosq, false);
    }

    rc = mosquitto_connect_async(d.mosq, s.host.toUtf8().constData(), s.effective_port(), s.keepalive);
    if (rc != MOSQ_ERR_SUCCESS)
        d.tell_link(QStringLiteral("mqtt: cannot connect to the broker %1: %2; trying again")
                        .arg(d.where, QString::fromLocal8Bit(rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
                                                                                  : mosquitto_strerror(rc))));
    d.network = std::thread([&d] { d.run_network(); });
    return std::nullopt;
}

void MqttPublisher::publish(int index, const PollOutcome &outcome)
{
    Impl &d = *impl;
    if (index < 0 || index >= d.instruments.size())
        return;
    bool start_dropping = false;
    {
        std::lock_guard lock(d.queue_mutex);
        InstrumentStatus &status = d.statuses[index];
        const bool known = d.status_known[index];
        if (outcome.readings) {
            while (d.queue.size() + d.handed.size() >= std::size_t(d.bound) && !d.queue.empty()) {
                const int lost = d.queue.front().index;
                d.queue.pop_front();
                ++d.statuses[lost].dropped;
                d.status_dirty[lost] = true;
                ++d.dropped;
                start_dropping = !d.dropping;
                d.dropping = true;
            }
            if (d.queue.size() + d.handed.size() < std::size_t(d.bound))
                d.queue.push_back(
                    {outcome.at.toMSecsSinceEpoch(), outcome.at.offsetFromUtc(), index, *outcome.readings});
            if (!known || !status.answering) {
                status.answering = true;
                status.since = outcome.at;
                status.why.clear();
                d.status_dirty[index] = true;
            }
            d.last_reading[index] = outcome.at;
        } else {
            const QString why = outcome.why_not.isEmpty() ? outcome.error : outcome.why_not;
            if (!known || status.answering) {
                status.since = d.last_reading[index].isValid() ? d.last_reading[index] : outcome.at;
                status.answering = false;
                status.why = why;
                d.status_dirty[index] = true;
            } else if (status.why != why) {
                status.why = why;
                d.status_dirty[index] = true;
            }
        }
        d.status_known[index] = true;
    }
    if (start_dropping)
        d.tell(QStringLiteral("mqtt: %1 readings wait for the broker %2; the oldest are dropped from now on")
                   .arg(d.bound)
                   .arg(d.where));
    d.kick();
}

MqttCounters MqttPublisher::counters() const
{
    const Impl &d = *impl;
    std::lock_guard lock(d.queue_mutex);
    return {d.connected, qint64(d.queue.size() + d.handed.size()), d.delivered, d.dropped};
}

qint64 MqttPublisher::queue_bound() const
{
    return impl->bound;
}

// Any thread may ask for a pump; one pumps at a time, and a request that comes while another pumps is taken by
// that one before it lets go, so nothing waits for the network or for another thread's pump.
void MqttPublisher::Impl::kick()
{
    pending = true;
    while (pending) {
        std::unique_lock lock(send_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        pending = false;
        pump();
    }
}

void MqttPublisher::Impl::publish_state(const QByteArray &topic, const QByteArray &payload)
{
    // Held across the call so that the confirmation, which may come before it returns, finds the mid.
    std::lock_guard lock(queue_mutex);
    int mid = 0;
    const int rc = mosquitto_publish(mosq, &mid, topic.constData(), int(payload.size()), payload.constData(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN)
        state_in_air.insert(mid);
}

void MqttPublisher::Impl::pump()
{
    if (!connected || !resumed || !mosq)
        return;

    QVector<std::pair<QByteArray, QByteArray>> states;
    bool send_meta = false;
    {
        std::lock_guard lock(queue_mutex);
        if (state_in_air.size() < state_window) {
            send_meta = meta_dirty;
            meta_dirty = false;
            for (int i = 0; i < statuses.size(); ++i) {
                if (status_dirty[i] && status_known[i]) {
                    states.append({status_topics[i], status_payload(statuses[i])});
                    status_dirty[i] = false;
                }
            }
        }
    }
    if (send_meta) {
        for (int i = 0; i < instruments.size(); ++i) {
            publish_state(meta_topics[i], meta_payload(instruments[i]));
            if (settings.discovery) {
                for (const auto &[topic, payload] : discovery_messages(settings.prefix, host, instruments[i]))
                    publish_state(topic.toUtf8(), payload);
            }
        }
    }
    for (const auto &[topic, payload] : states)
        publish_state(topic, payload);

    std::lock_guard lock(queue_mutex);
    while (!queue.empty() && handed.size() < reading_window) {
        const QueuedReading &next = queue.front();
        const QDateTime taken = QDateTime::fromMSecsSinceEpoch(next.msecs_since_epoch, QTimeZone(next.offset_from_utc));
        const QByteArray payload = reading_payload(instruments[next.index].name, taken, next.readings);
        const QByteArray &topic = reading_topics[next.index];
        int mid = 0;
        // Held across the call so that the confirmation, which may come before it returns, finds the mid.
        const int rc =
            mosquitto_publish(mosq, &mid, topic.constData(), int(payload.size()), payload.constData(), 1, true);
        // Without a connection libmosquitto still keeps a QoS 1 message and sends it after reconnecting.
        if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
            handed.insert(mid);
        } else {
            ++dropped;
            ++statuses[next.index].dropped;
            status_dirty[next.index] = true;
        }
        queue.pop_front();
    }
    if (queue.empty())
        dropping = false;
}

// libmosquitto's mosquitto_loop_start() thread ends for good on a TLS or protocol failure (a broker certificate
// renewed before the CA file was, a broker restarting mid-handshake), without a callback; a logger that runs for
// months must keep trying. So the loop runs here, with the back-off of our own: 1 s more for each failed
// attempt, up to 30 s.
void MqttPublisher::Impl::run_network()
{
    using namespace std::chrono;
    const auto stop_by = [this] { return steady_clock::now() + seconds(2); };
    steady_clock::time_point deadline = steady_clock::time_point::max();
    while (true) {
        const int rc = mosquitto_loop(mosq, 1000, 1);
        if (stopping) {
            // Lets the "offline" and the disconnect out, which closes the connection.
            if (deadline == steady_clock::time_point::max())
                deadline = stop_by();
            if (rc != MOSQ_ERR_SUCCESS || steady_clock::now() > deadline)
                return;
            continue;
        }
        if (rc == MOSQ_ERR_SUCCESS)
            continue;
        // A refusal and a lost connection were said by their callbacks; a failure before any, such as the TLS
        // handshake's, only shows here.
        if (rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_REFUSED && rc != MOSQ_ERR_CONN_LOST && !refused) {
            const QString why = QString::fromUtf8(mosquitto_strerror(rc)) +
                                (last_error.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(last_error));
            tell_link(QStringLiteral("mqtt: cannot connect to the broker %1: %2; trying again").arg(where, why));
        }
        const int attempt = ++failures;
        std::unique_lock lock(stop_mutex);
        if (stop_wake.wait_for(lock, seconds(std::min(attempt, 30)), [this] { return bool(stopping); }))
            return;
        lock.unlock();
        last_error.clear();
        refused = false;
        mosquitto_reconnect_async(mosq);
    }
}

void MqttPublisher::Impl::on_log(mosquitto *, void *self, int level, const char *text)
{
    if (level == MOSQ_LOG_ERR)
        static_cast<Impl *>(self)->last_error = QString::fromUtf8(text);
}

void MqttPublisher::Impl::on_connect(mosquitto *mosq, void *self, int rc)
{
    Impl &d = *static_cast<Impl *>(self);
    d.refused = rc != 0;
    if (rc != 0) {
        d.tell_link(QStringLiteral("mqtt: the broker %1 refused the connection: %2")
                        .arg(d.where, QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    d.failures = 0;
    d.tell_link(QStringLiteral("mqtt: connected to the broker %1").arg(d.where));
    {
        std::lock_guard lock(d.queue_mutex);
        d.meta_dirty = true;
        d.status_dirty.fill(true);
    }
    d.connected = true;
    d.resumed = false;
    // Everything else waits for this one's confirmation: libmosquitto sends what it kept from before the
    // outage only after this callback, and a status sent now could be overtaken by a stale one.
    d.publish_state(d.host_status_topic, QByteArrayLiteral("online"));
    (void)mosq;
}

void MqttPublisher::Impl::on_disconnect(mosquitto *, void *self, int rc)
{
    Impl &d = *static_cast<Impl *>(self);
    d.was_connected = d.connected.exchange(false);
    d.resumed = false;
    if (rc == 0 || d.refused)
        return;
    if (!d.was_connected)
        d.tell_link(QStringLiteral("mqtt: cannot connect to the broker %1: %2; trying again")
                        .arg(d.where, QString::fromUtf8(mosquitto_strerror(rc))));
    else
        d.tell_link(QStringLiteral("mqtt: lost the broker %1: %2; readings wait in order, up to %3")
                        .arg(d.where, QString::fromUtf8(mosquitto_strerror(rc)))
                        .arg(d.bound));
}

void MqttPublisher::Impl::on_publish(mosquitto *, void *self, int mid)
{
    Impl &d = *static_cast<Impl *>(self);
    {
        std::lock_guard lock(d.queue_mutex);
        if (d.handed.erase(mid))
            ++d.delivered;
        d.state_in_air.erase(mid);
    }
    if (d.connected)
        d.resumed = true;
    d.kick();
}
