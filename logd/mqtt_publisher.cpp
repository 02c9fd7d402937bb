#include "logd/mqtt_publisher.h"

#include <QTimeZone>

#include <QFile>

#include <mosquitto.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
// out with its own local time even after the clock has moved to summer time. A change of an instrument's status
// or alarms waits in the same line, so that it goes out in its place among the readings; the change itself waits
// beside, so that the readings, which are most of the line, do not grow by it.
struct QueuedReading {
    qint64 msecs_since_epoch;
    int offset_from_utc;
    int index;  // the slot; -1 - the slot for a change of status or alarm
    qint64 seq; // the instrument's count of readings, in its payload; for a change, which kind
    Readings readings;

    static constexpr qint64 status_change = 0;
    static constexpr qint64 alarm_change = 1;

    bool is_change() const { return index < 0; }
    bool is_status() const { return is_change() && seq == status_change; }
    bool is_alarm() const { return is_change() && seq == alarm_change; }
    int slot() const { return index < 0 ? -1 - index : index; }
};

// Readings handed to libmosquitto and not yet confirmed. It keeps these itself and sends them again, first,
// after a reconnect, so more would only move the queue into its unbounded one.
constexpr std::size_t reading_window = 100;
// State messages (meta, status, discovery) in libmosquitto's hands; past this, changes wait.
constexpr std::size_t state_window = 1000;

// A daemon has no terminal to type a key file's passphrase on; libmosquitto would otherwise ask for one.
int no_passphrase(char *, int, int, void *)
{
    return 0;
}

// Whether `path`, given as `key`, holds a certificate (or a private key): nothing when it does, else why not.
std::optional<QString> pem_failure(const char *key, const QString &path, bool private_key)
{
    if (path.isEmpty())
        return std::nullopt;
    BIO *bio = BIO_new_file(QFile::encodeName(path).constData(), "r");
    if (!bio)
        return QStringLiteral("%1 %2 cannot be read: %3").arg(QLatin1String(key), path, qt_error_string(errno));
    bool held = false;
    if (private_key) {
        EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, &no_passphrase, nullptr);
        held = pkey != nullptr;
        EVP_PKEY_free(pkey);
    } else {
        X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        held = certificate != nullptr;
        X509_free(certificate);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (held)
        return std::nullopt;
    return QStringLiteral("%1 %2 holds no %3")
        .arg(QLatin1String(key), path,
             private_key ? QStringLiteral("unencrypted private key") : QStringLiteral("certificate"));
}

// A TCP connection to `host`:`port` within a few seconds, or -1.
int connect_within(const QString &host, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        // Bounds the connect and every read and write of the handshake.
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Why a TLS connection to the broker of `s` fails, in the operator's terms, or nothing when it cannot tell. The
// TLS library only says "certificate verify failed", whatever failed: a handshake of our own that takes any
// certificate then asks how the check went.
std::optional<QString> tls_failure_cause(const MqttSettings &s)
{
    if (const auto bad = pem_failure("ca_file", s.ca_file, false))
        return bad;
    if (const auto bad = pem_failure("cert_file", s.cert_file, false))
        return bad;
    if (const auto bad = pem_failure("key_file", s.key_file, true))
        return bad;

    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return std::nullopt;
    SSL_CTX_set_default_passwd_cb(context, &no_passphrase);
    SSL_CTX_load_verify_locations(context, QFile::encodeName(s.ca_file).constData(), nullptr);
    if (!s.cert_file.isEmpty() && !s.key_file.isEmpty()) {
        SSL_CTX_use_certificate_chain_file(context, QFile::encodeName(s.cert_file).constData());
        SSL_CTX_use_PrivateKey_file(context, QFile::encodeName(s.key_file).constData(), SSL_FILETYPE_PEM);
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL *ssl = SSL_new(context);
    const QByteArray host = s.host.toUtf8();
    X509_VERIFY_PARAM *check = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(check, host.constData()) != 1) {
        X509_VERIFY_PARAM_set1_host(check, host.constData(), 0);
        SSL_set_tlsext_host_name(ssl, host.constData());
    }
    std::optional<QString> cause;
    const int fd = connect_within(s.host, s.effective_port());
    if (fd >= 0 && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
        const long result = SSL_get_verify_result(ssl);
        switch (result) {
        case X509_V_OK:
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            cause = QStringLiteral("the broker's certificate does not name %1").arg(s.host);
            break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            cause = QStringLiteral("the broker's certificate is not signed by the CA in %1").arg(s.ca_file);
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            cause = QStringLiteral("the broker's certificate has expired");
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            cause = QStringLiteral("the broker's certificate is not valid yet (is this machine's clock right?)");
            break;
        default:
            cause = QStringLiteral("the broker's certificate: %1")
                        .arg(QString::fromUtf8(X509_verify_cert_error_string(result)));
        }
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(context);
    if (fd >= 0)
        ::close(fd);
    return cause;
}

} // namespace

struct MqttPublisher::Impl {
    // An instrument as the feed knows it. Slots are never removed, so the readings waiting in the queue keep
    // naming theirs across a reload.
    struct Slot {
        MqttInstrument instrument;
        QByteArray reading_topic, status_topic, meta_topic;
        InstrumentStatus status; // as it is now
        // status_dirty: the status as it is now is still to be told, when no change of it waits in the queue.
        bool status_known = false, status_dirty = false, meta_dirty = false;
        int statuses_waiting = 0; // its changes in the queue
        bool active = true;
        bool clear_pending = false; // removed: its retained topics are still to be cleared
        QByteArray alarm_topic;
        // The last alarm payload, to tell again after a reconnect when none waits in the queue.
        QByteArray alarm;
        bool alarm_dirty = false;
        int alarms_waiting = 0;
        // The alarms in force, from the events taken: the zone alarm at its level, WBGT, silence.
        QVector<AlarmLevel> alarms_active;
        qint64 readings_taken = 0; // for the next reading's seq; a slot lives for the run, so none is reused
    };

    MqttSettings settings;
    QString logger;
    DiscoveryPlace place;
    Say say;
    Away away;
    qint64 bound = 0;
    QString where; // "host:port" for the lines it says
    QByteArray logger_status_topic;

    mosquitto *mosq = nullptr;
    std::thread network;
    std::mutex stop_mutex;
    std::condition_variable stop_wake;
    std::atomic<bool> stopping{false};
    std::atomic<int> failures{0}; // connection attempts since the last one that succeeded

    // Guards everything below it; never held while waiting for the network.
    mutable std::mutex queue_mutex;
    std::deque<QueuedReading> queue;                       // by slot
    std::deque<std::pair<int, InstrumentStatus>> statuses; // by slot: the status changes in `queue`, in its order
    std::deque<std::pair<int, QByteArray>> alarms;         // by slot: the alarm payloads in `queue`, in its order
    std::unordered_set<int> handed;                        // mids of readings in libmosquitto's hands
    std::unordered_set<int> state_in_air;                  // mids of state messages in libmosquitto's hands
    QVector<Slot> known;                                   // every instrument fed since the start
    QVector<int> slot_of;                                  // the callers' index → slot
    qint64 delivered = 0;
    qint64 dropped = 0;
    bool logger_discovery_dirty = false;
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
    std::optional<QDateTime> away_since;

    void tell(notify::Priority priority, const QString &line)
    {
        say ? say(priority, line) : notify::say(priority, line);
    }
    void tell_link(notify::Priority priority, const QString &line)
    {
        if (line == link_said)
            return;
        link_said = line;
        tell(priority, line);
    }
    // The broker is away from now, unless it was already; or (false) back.
    void set_away(bool is_away)
    {
        if (is_away == away_since.has_value())
            return;
        away_since = is_away ? std::optional<QDateTime>(QDateTime::currentDateTime()) : std::nullopt;
        if (away)
            away(away_since);
    }

    // libmosquitto's `rc` in the operator's words, with its own last complaint when it had one.
    QString failure_text(int rc) const
    {
        // Its own text for this one is "Unknown error."
        if (rc == MOSQ_ERR_KEEPALIVE)
            return QStringLiteral("no answer from the broker within %1 s").arg(settings.keepalive);
        return QString::fromUtf8(mosquitto_strerror(rc)) +
               (last_error.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(last_error));
    }

    Slot make_slot(const MqttInstrument &instrument) const;
    // Drops the oldest waiting entry, counting a reading as dropped; true for a reading.
    bool drop_oldest();
    int slot_at(int index) const { return index >= 0 && index < slot_of.size() ? slot_of[index] : -1; }

    void kick();
    void pump();
    void publish_state(const QByteArray &topic, const QByteArray &payload);

    void run_network();

    static void on_connect(mosquitto *, void *self, int rc);
    static void on_log(mosquitto *, void *self, int level, const char *text);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
};

MqttPublisher::Impl::Slot MqttPublisher::Impl::make_slot(const MqttInstrument &instrument) const
{
    const QString prefix = settings.prefix + QLatin1Char('/') + logger + QLatin1Char('/') + instrument.name;
    Slot slot;
    slot.instrument = instrument;
    slot.reading_topic = (prefix + QStringLiteral("/reading")).toUtf8();
    slot.status_topic = (prefix + QStringLiteral("/status")).toUtf8();
    slot.meta_topic = (prefix + QStringLiteral("/meta")).toUtf8();
    slot.alarm_topic = (prefix + QStringLiteral("/alarm")).toUtf8();
    slot.meta_dirty = true;
    return slot;
}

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

bool MqttPublisher::Impl::drop_oldest()
{
    const QueuedReading oldest = queue.front();
    queue.pop_front();
    Slot &slot = known[oldest.slot()];
    if (oldest.is_alarm()) {
        alarms.pop_front();
        --slot.alarms_waiting;
        // The alarms as they are now still tell where it ended.
        slot.alarm_dirty = !slot.alarm.isEmpty();
        return false;
    }
    if (oldest.is_status()) {
        statuses.pop_front();
        --slot.statuses_waiting;
        // Those after it, or the status as it is now, still tell where it ended.
        slot.status_dirty = slot.status_known;
        return false;
    }
    ++slot.status.dropped;
    slot.status_dirty = true;
    ++dropped;
    return true;
}

MqttPublisher::MqttPublisher(MqttSettings settings, QVector<MqttInstrument> instruments, QString logger, Say say)
    : impl(std::make_unique<Impl>())
{
    Impl &d = *impl;
    d.settings = std::move(settings);
    d.logger = std::move(logger);
    // The client id the settings make by default is the logger's.
    d.settings.logger = d.logger;
    d.place = {d.settings.prefix, d.logger, d.settings.discovery_prefix};
    d.say = std::move(say);
    d.bound = d.settings.offline_queue > 0 ? d.settings.offline_queue : one_hour_of_readings(instruments);
    d.where = QStringLiteral("%1:%2").arg(d.settings.host).arg(d.settings.effective_port());
    d.logger_status_topic = (d.settings.prefix + QLatin1Char('/') + d.logger + QStringLiteral("/status")).toUtf8();
    for (const MqttInstrument &instrument : instruments) {
        d.slot_of << int(d.known.size());
        d.known << d.make_slot(instrument);
    }
}

MqttPublisher::~MqttPublisher()
{
    Impl &d = *impl;
    if (!d.mosq)
        return;
    if (d.network.joinable()) {
        // The will is for a logger that dies; one that stops says so itself.
        if (d.connected)
            mosquitto_publish(d.mosq, nullptr, d.logger_status_topic.constData(), 7, "offline", 1, true);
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

std::optional<QString> MqttPublisher::start(Away away)
{
    static std::once_flag library;
    std::call_once(library, [] { mosquitto_lib_init(); });

    Impl &d = *impl;
    d.away = std::move(away);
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
    int rc = mosquitto_will_set(d.mosq, d.logger_status_topic.constData(), 7, "offline", 1, true);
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
    if (rc != MOSQ_ERR_SUCCESS) {
        const int error = errno;
        std::optional<QString> cause;
        if (rc == MOSQ_ERR_TLS)
            cause = tls_failure_cause(s);
        else if (rc == MOSQ_ERR_ERRNO)
            cause = QString::fromLocal8Bit(std::strerror(error));
        d.tell_link(notify::Priority::Warning, QStringLiteral("mqtt: cannot connect to the broker %1: %2; trying again")
                                                   .arg(d.where, cause ? *cause : d.failure_text(rc)));
        d.set_away(true);
    }
    d.network = std::thread([&d] { d.run_network(); });
    return std::nullopt;
}

void MqttPublisher::publish(int index, const PollOutcome &outcome)
{
    Impl &d = *impl;
    if (!outcome.readings)
        return;
    bool start_dropping = false;
    {
        std::lock_guard lock(d.queue_mutex);
        const int slot = d.slot_at(index);
        if (slot < 0)
            return;
        // Counted also when it cannot wait: a gap in seq then shows a reading lost.
        const qint64 seq = ++d.known[slot].readings_taken;
        while (d.queue.size() + d.handed.size() >= std::size_t(d.bound) && !d.queue.empty()) {
            if (d.drop_oldest()) {
                start_dropping = !d.dropping;
                d.dropping = true;
            }
        }
        if (d.queue.size() + d.handed.size() < std::size_t(d.bound))
            d.queue.push_back(
                {outcome.at.toMSecsSinceEpoch(), outcome.at.offsetFromUtc(), slot, seq, *outcome.readings});
    }
    if (start_dropping)
        d.tell(notify::Priority::Warning,
               QStringLiteral("mqtt: %1 readings wait for the broker %2; the oldest are dropped from now on")
                   .arg(d.bound)
                   .arg(d.where));
    d.kick();
}

void MqttPublisher::set_state(int index, const InstrumentState &state)
{
    Impl &d = *impl;
    if (state.phase == InstrumentState::Phase::Starting)
        return;
    {
        std::lock_guard lock(d.queue_mutex);
        const int slot = d.slot_at(index);
        if (slot < 0)
            return;
        InstrumentStatus &status = d.known[slot].status;
        const bool answering = state.answering();
        const QString why = answering ? QString() : state.why;
        if (d.known[slot].status_known && status.answering == answering && status.since == state.since &&
            status.why == why)
            return;
        status.answering = answering;
        status.since = state.since;
        status.why = why;
        d.known[slot].status_known = true;
        while (d.queue.size() + d.handed.size() >= std::size_t(d.bound) && !d.queue.empty())
            d.drop_oldest();
        d.queue.push_back({0, 0, -1 - slot, 0, {}});
        d.statuses.push_back({slot, status});
        ++d.known[slot].statuses_waiting;
        d.known[slot].status_dirty = false;
    }
    d.kick();
}

void MqttPublisher::alarm(int index, const AlarmEvent &event)
{
    Impl &d = *impl;
    {
        std::lock_guard lock(d.queue_mutex);
        const int slot_index = d.slot_at(index);
        if (slot_index < 0)
            return;
        Impl::Slot &slot = d.known[slot_index];
        // The zone alarm is one alarm whatever its level.
        const auto zone = [](AlarmLevel level) {
            return level == AlarmLevel::buffer || level == AlarmLevel::withdrawal;
        };
        QVector<AlarmLevel> &active = slot.alarms_active;
        active.erase(std::remove_if(
                         active.begin(), active.end(),
                         [&](AlarmLevel level) { return level == event.level || (zone(level) && zone(event.level)); }),
                     active.end());
        if (event.state == AlarmState::raised)
            active.append(event.level);
        std::sort(active.begin(), active.end());
        slot.alarm = alarm_payload(event, active, QTimeZone::systemTimeZone());
        while (d.queue.size() + d.handed.size() >= std::size_t(d.bound) && !d.queue.empty())
            d.drop_oldest();
        d.queue.push_back({0, 0, -1 - slot_index, QueuedReading::alarm_change, {}});
        d.alarms.push_back({slot_index, slot.alarm});
        ++slot.alarms_waiting;
        slot.alarm_dirty = false;
    }
    d.kick();
}

void MqttPublisher::set_instruments(const QVector<MqttInstrument> &instruments)
{
    Impl &d = *impl;
    {
        std::lock_guard lock(d.queue_mutex);
        QVector<int> slot_of;
        for (const MqttInstrument &instrument : instruments) {
            const auto same = std::find_if(d.known.begin(), d.known.end(),
                                           [&](const Impl::Slot &s) { return s.instrument.name == instrument.name; });
            if (same == d.known.end()) {
                slot_of << int(d.known.size());
                d.known << d.make_slot(instrument);
                continue;
            }
            const bool was_active = same->active;
            same->active = true;
            same->clear_pending = false;
            if (!was_active || same->instrument.address != instrument.address ||
                same->instrument.interval != instrument.interval || same->instrument.round_ms != instrument.round_ms) {
                same->instrument = instrument;
                same->meta_dirty = true;
                same->status_dirty = same->status_known && (same->status_dirty || same->statuses_waiting == 0);
            }
            slot_of << int(same - d.known.begin());
        }
        for (int i = 0; i < d.known.size(); ++i) {
            Impl::Slot &slot = d.known[i];
            if (!slot.active || slot_of.contains(i))
                continue;
            slot.active = false;
            slot.clear_pending = true;
            slot.status_known = false;
            slot.status_dirty = slot.meta_dirty = false;
            slot.status = InstrumentStatus();
            slot.statuses_waiting = 0;
            slot.alarm.clear();
            slot.alarm_dirty = false;
            slot.alarms_waiting = 0;
            slot.alarms_active.clear();
            d.queue.erase(
                std::remove_if(d.queue.begin(), d.queue.end(), [i](const QueuedReading &r) { return r.slot() == i; }),
                d.queue.end());
            d.statuses.erase(std::remove_if(d.statuses.begin(), d.statuses.end(),
                                            [i](const auto &change) { return change.first == i; }),
                             d.statuses.end());
            d.alarms.erase(
                std::remove_if(d.alarms.begin(), d.alarms.end(), [i](const auto &change) { return change.first == i; }),
                d.alarms.end());
        }
        d.slot_of = slot_of;
        if (d.settings.offline_queue <= 0)
            d.bound = one_hour_of_readings(instruments);
    }
    d.kick();
}

MqttCounters MqttPublisher::counters() const
{
    const Impl &d = *impl;
    std::lock_guard lock(d.queue_mutex);
    return {d.connected, qint64(d.queue.size() + d.handed.size()), d.delivered, d.dropped};
}

void MqttPublisher::drain(int within_ms)
{
    Impl &d = *impl;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    while (d.connected && std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(d.queue_mutex);
            if (d.queue.empty() && d.handed.empty())
                return;
        }
        d.kick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    {
        std::lock_guard lock(queue_mutex);
        if (state_in_air.size() < state_window && logger_discovery_dirty) {
            if (settings.discovery) {
                const auto [topic, payload] = logger_discovery_message(place);
                states.append({topic.toUtf8(), payload});
            }
            logger_discovery_dirty = false;
        }
        if (state_in_air.size() < state_window) {
            for (Slot &slot : known) {
                if (slot.clear_pending) {
                    // An empty retained message removes the retained one.
                    for (const QByteArray &topic :
                         {slot.status_topic, slot.meta_topic, slot.reading_topic, slot.alarm_topic})
                        states.append({topic, QByteArray()});
                    if (settings.discovery) {
                        for (const auto &[topic, payload] : discovery_messages(place, slot.instrument))
                            states.append({topic.toUtf8(), QByteArray()});
                    }
                    slot.clear_pending = false;
                    continue;
                }
                if (!slot.active)
                    continue;
                if (slot.meta_dirty) {
                    states.append({slot.meta_topic, meta_payload(slot.instrument)});
                    if (settings.discovery) {
                        for (const auto &[topic, payload] : discovery_messages(place, slot.instrument))
                            states.append({topic.toUtf8(), payload});
                    }
                    slot.meta_dirty = false;
                }
                if (slot.status_dirty && slot.status_known && slot.statuses_waiting == 0) {
                    states.append({slot.status_topic, status_payload(slot.status)});
                    slot.status_dirty = false;
                }
                if (slot.alarm_dirty && slot.alarms_waiting == 0) {
                    states.append({slot.alarm_topic, slot.alarm});
                    slot.alarm_dirty = false;
                }
            }
        }
    }
    for (const auto &[topic, payload] : states)
        publish_state(topic, payload);

    std::lock_guard lock(queue_mutex);
    while (!queue.empty()) {
        const QueuedReading &next = queue.front();
        Slot &slot = known[next.slot()];
        if (next.is_alarm()) {
            if (state_in_air.size() >= state_window)
                break;
            const QByteArray &payload = alarms.front().second;
            int mid = 0;
            const int rc = mosquitto_publish(mosq, &mid, slot.alarm_topic.constData(), int(payload.size()),
                                             payload.constData(), 1, true);
            if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN)
                state_in_air.insert(mid);
            else // the alarms as they are now go in its stead
                slot.alarm_dirty = true;
            alarms.pop_front();
            queue.pop_front();
            --slot.alarms_waiting;
            continue;
        }
        if (next.is_status()) {
            if (state_in_air.size() >= state_window)
                break;
            const QByteArray payload = status_payload(statuses.front().second);
            int mid = 0;
            const int rc = mosquitto_publish(mosq, &mid, slot.status_topic.constData(), int(payload.size()),
                                             payload.constData(), 1, true);
            if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN)
                state_in_air.insert(mid);
            else // the status as it is now goes in its stead
                slot.status_dirty = slot.status_known;
            statuses.pop_front();
            queue.pop_front();
            --slot.statuses_waiting;
            continue;
        }
        if (handed.size() >= reading_window)
            break;
        const QDateTime taken = QDateTime::fromMSecsSinceEpoch(next.msecs_since_epoch, QTimeZone(next.offset_from_utc));
        const QByteArray payload = reading_payload(logger, slot.instrument.name, taken, next.seq, next.readings);
        int mid = 0;
        // Held across the call so that the confirmation, which may come before it returns, finds the mid.
        const int rc = mosquitto_publish(mosq, &mid, slot.reading_topic.constData(), int(payload.size()),
                                         payload.constData(), 1, true);
        // Without a connection libmosquitto still keeps a QoS 1 message and sends it after reconnecting.
        if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
            handed.insert(mid);
        } else {
            ++dropped;
            ++slot.status.dropped;
            slot.status_dirty = true;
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
            std::optional<QString> cause;
            if (rc == MOSQ_ERR_TLS)
                cause = tls_failure_cause(settings);
            const QString why = cause ? *cause : failure_text(rc);
            tell_link(notify::Priority::Warning,
                      QStringLiteral("mqtt: cannot connect to the broker %1: %2; trying again").arg(where, why));
        }
        set_away(true);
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
        d.set_away(true);
        d.tell_link(notify::Priority::Warning, QStringLiteral("mqtt: the broker %1 refused the connection: %2")
                                                   .arg(d.where, QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    d.failures = 0;
    d.tell_link(notify::Priority::Info, QStringLiteral("mqtt: connected to the broker %1").arg(d.where));
    d.set_away(false);
    {
        std::lock_guard lock(d.queue_mutex);
        d.logger_discovery_dirty = true;
        for (Slot &slot : d.known) {
            slot.meta_dirty = slot.active;
            // Changes still waiting tell it in their turn; drops since the last of them still need telling.
            slot.status_dirty = slot.active && slot.status_known && (slot.status_dirty || slot.statuses_waiting == 0);
            slot.alarm_dirty = slot.active && !slot.alarm.isEmpty() && (slot.alarm_dirty || slot.alarms_waiting == 0);
        }
    }
    d.connected = true;
    d.resumed = false;
    // Everything else waits for this one's confirmation: libmosquitto sends what it kept from before the
    // outage only after this callback, and a status sent now could be overtaken by a stale one.
    d.publish_state(d.logger_status_topic, QByteArrayLiteral("online"));
    (void)mosq;
}

void MqttPublisher::Impl::on_disconnect(mosquitto *, void *self, int rc)
{
    Impl &d = *static_cast<Impl *>(self);
    d.was_connected = d.connected.exchange(false);
    d.resumed = false;
    if (rc == 0 || d.refused)
        return;
    d.set_away(true);
    if (!d.was_connected)
        d.tell_link(
            notify::Priority::Warning,
            QStringLiteral("mqtt: cannot connect to the broker %1: %2; trying again").arg(d.where, d.failure_text(rc)));
    else
        d.tell_link(notify::Priority::Warning,
                    QStringLiteral("mqtt: lost the broker %1: %2; readings wait in order, up to %3")
                        .arg(d.where, d.failure_text(rc))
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
