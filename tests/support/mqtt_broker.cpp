/*
 * Runs a real mosquitto broker as a child process on the loopback address, listens to it through
 * libmosquitto, and makes the certificates and password files a broker can be set up with.
 * MqttBroker writes its configuration into a temporary folder and reports success once the port
 * takes connections. MqttSubscriber's callbacks run on the library's network thread and share the
 * message list, the subscribed flag and the test's callback with the test's thread under one
 * mutex. A test should wait for the subscription before it publishes, since the constructor
 * returns earlier.
 */
#include "tests/support/mqtt_broker.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname() reads back. The socket
// is closed again so that the broker can bind that number. Returns 0 on failure.
int free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool takes_connections(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Monotonic time, so differences between arrival times hold even if the wall clock is set
// meanwhile.
qint64 steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Empty on success, otherwise the command line with the tool's output. The channels are merged so
// that what it wrote to standard error is included.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed: ") +
               QString::fromLocal8Bit(p.readAll()) + p.errorString();
    return {};
}

} // namespace

MqttBroker::MqttBroker(QString extra) : extra_(std::move(extra))
{
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
}

MqttBroker::~MqttBroker()
{
    stop();
}

// The port is picked once and kept, so a broker stopped and started again comes back at the same
// address with the same persistence folder, and clients can reconnect to it.
bool MqttBroker::start()
{
    if (process_.state() != QProcess::NotRunning)
        return true;
    if (port_ == 0)
        port_ = free_loopback_port();
    // Run as root (CI), mosquitto would drop to its own user, which cannot read our temporary folder.
    const passwd *me = ::getpwuid(::getuid());
    // Anonymous access is allowed unless `extra_` speaks of allow_anonymous itself, so the setting
    // is not given twice. `extra_` is joined on after the arg() calls, so a % in it is not taken
    // for a place marker.
    const QString config =
        QStringLiteral("listener %1 127.0.0.1\n"
                       "%4"
                       "persistence true\n"
                       "persistence_location %2/\n"
                       "log_dest file %2/broker.log\n"
                       "log_type all\n"
                       "user %3\n")
            .arg(port_)
            .arg(dir_.path(), QString::fromLocal8Bit(me ? me->pw_name : "root"),
                 extra_.contains(QLatin1String("allow_anonymous")) ? QString()
                                                                   : QStringLiteral("allow_anonymous true\n")) +
        extra_;
    QFile file(dir_.filePath(QStringLiteral("mosquitto.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
        error_ = file.errorString();
        return false;
    }
    // Closing flushes the buffered text; mosquitto must find the file complete.
    file.close();
    process_.start(QStringLiteral("/usr/sbin/mosquitto"), {QStringLiteral("-c"), file.fileName()});
    if (!process_.waitForStarted(10000)) {
        error_ = process_.errorString();
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 15000) {
        if (takes_connections(port_))
            return true;
        // Serves as the 50 ms pause between tries and also notices a broker that ended early, for
        // example over a bad configuration line, without waiting out the 15 s.
        if (process_.waitForFinished(50)) {
            error_ = QStringLiteral("mosquitto ended: ") + QString::fromUtf8(log());
            return false;
        }
    }
    error_ = QStringLiteral("mosquitto takes no connections on port %1").arg(port_);
    return false;
}

void MqttBroker::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    // SIGTERM lets mosquitto save its persistent state before it exits; it is killed only if that
    // takes more than 10 s.
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

QByteArray MqttBroker::log() const
{
    QFile file(QDir(dir_.path()).filePath(QStringLiteral("broker.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

MqttSubscriber::MqttSubscriber(int port, const QString &topic, const QString &client_id) : topic_(topic.toUtf8())
{
    mosquitto_lib_init();
    // `false` turns clean session off: the broker keeps the subscription for this client id and
    // queues QoS 1 messages while the client is away.
    mosq_ = mosquitto_new(client_id.toUtf8().constData(), false, this);
    mosquitto_connect_callback_set(mosq_, &MqttSubscriber::on_connect);
    mosquitto_subscribe_callback_set(mosq_, &MqttSubscriber::on_subscribe);
    mosquitto_message_callback_set(mosq_, &MqttSubscriber::on_message);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // Only prepares the connection; the thread started below makes it. The callbacks are set
    // before that, so no event is missed.
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 60);
    mosquitto_loop_start(mosq_);
}

MqttSubscriber::~MqttSubscriber()
{
    // The order matters: loop_stop() without force waits for the network thread, which ends only
    // after a disconnect. Once it has ended, no callback can use this object and the handle can be
    // freed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

// Subscribing here rather than once in the constructor renews the subscription after each
// reconnect.
void MqttSubscriber::on_connect(mosquitto *mosq, void *self, int rc)
{
    auto *me = static_cast<MqttSubscriber *>(self);
    if (rc == 0)
        mosquitto_subscribe(mosq, nullptr, me->topic_.constData(), 1);
}

void MqttSubscriber::on_subscribe(mosquitto *, void *self, int, int, const int *)
{
    auto *me = static_cast<MqttSubscriber *>(self);
    std::lock_guard lock(me->mutex_);
    me->subscribed_ = true;
}

void MqttSubscriber::on_message(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *me = static_cast<MqttSubscriber *>(self);
    // The library frees the message after the callback returns, so topic and payload are copied.
    // The payload has a length and no terminating null.
    Message m{QString::fromUtf8(message->topic),
              QByteArray(static_cast<const char *>(message->payload), message->payloadlen), message->retain,
              steady_ns()};
    std::function<void(const Message &)> callback;
    {
        // The callback is copied under the lock but called outside it, so it may itself call
        // messages() or wait_for().
        std::lock_guard lock(me->mutex_);
        me->messages_.append(m);
        callback = me->callback_;
    }
    if (callback)
        callback(m);
}

bool MqttSubscriber::wait_subscribed(int ms)
{
    return wait_for([this](const QVector<Message> &) { return subscribed_; }, ms);
}

// `done` runs with the mutex held, so it can read the shared state directly but must not call
// methods that lock it again. It is tried at least once, even with `ms` at 0, and then about every
// 10 ms.
bool MqttSubscriber::wait_for(const std::function<bool(const QVector<Message> &)> &done, int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (done(messages_))
                return true;
        }
        if (waited.elapsed() > ms)
            return false;
        QThread::msleep(10);
    }
}

QVector<MqttSubscriber::Message> MqttSubscriber::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

QVector<MqttSubscriber::Message> MqttSubscriber::messages_on(const QString &topic) const
{
    QVector<Message> out;
    for (const Message &m : messages())
        if (m.topic == topic)
            out.append(m);
    return out;
}

// Applies to later messages; a call already under way on the network thread may still finish with
// the former callback.
void MqttSubscriber::set_on_message(std::function<void(const Message &)> callback)
{
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

QString make_test_certificates(const QString &folder, const QString &name, const QString &names)
{
    const QDir dir(folder);
    const QString ca_key = dir.filePath(name + QStringLiteral(".key")),
                  ca = dir.filePath(name + QStringLiteral(".crt"));
    const QString key = dir.filePath(name + QStringLiteral("-server.key"));
    const QString csr = dir.filePath(name + QStringLiteral("-server.csr"));
    const QString crt = dir.filePath(name + QStringLiteral("-server.crt"));
    const QString ext = dir.filePath(name + QStringLiteral("-server.ext"));
    QFile extensions(ext);
    if (!extensions.open(QIODevice::WriteOnly))
        return extensions.errorString();
    extensions.write("subjectAltName=" + names.toUtf8() + "\n");
    extensions.close();
    const QString openssl = QStringLiteral("openssl");
    // Each step needs the files of those before it: the self-signed CA, then the server's key and
    // request, then the certificate signed by that CA. The alternative names go in at the signing
    // step, from the extension file.
    for (const QStringList &step : {
             QStringList{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
                         "-subj", "/CN=varnek test CA " + name},
             QStringList{"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost"},
             QStringList{"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
                         "-days", "2", "-extfile", ext},
         }) {
        if (const QString failure = run(openssl, step); !failure.isEmpty())
            return failure;
    }
    return {};
}

// -c creates the file anew, so it ends up with this one user; -b takes the password from the
// arguments instead of prompting.
QString make_password_file(const QString &path, const QString &user, const QString &password)
{
    return run(QStringLiteral("mosquitto_passwd"), {QStringLiteral("-c"), QStringLiteral("-b"), path, user, password});
}
