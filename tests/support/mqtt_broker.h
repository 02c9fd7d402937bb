#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <functional>
#include <memory>
#include <mutex>

struct mosquitto;

// Debian's mosquitto broker on 127.0.0.1 at a free port, with its configuration, data and log in a temporary
// folder of its own: never a shared broker. The port stays the same across stop() and start(), as a site's
// broker does across a restart. Stopped when it goes out of scope.
class MqttBroker {
public:
    // `extra` is added to the configuration (a password_file, TLS files); "listener" and the rest are ours.
    explicit MqttBroker(QString extra = {});
    ~MqttBroker();
    MqttBroker(const MqttBroker &) = delete;
    MqttBroker &operator=(const MqttBroker &) = delete;

    // Starts the broker and waits until it takes connections; false with error() when it does not.
    bool start();
    // SIGTERM, as a service manager stops it; its persistent sessions are saved for the next start().
    void stop();
    // Configuration for the next start(), as an administrator edits it between restarts.
    void set_extra(const QString &extra) { extra_ = extra; }
    int port() const { return port_; }
    qint64 pid() const { return process_.processId(); }
    QString folder() const { return dir_.path(); }
    QString error() const { return error_; }
    // What the broker logged, for a failing test's message.
    QByteArray log() const;

private:
    QTemporaryDir dir_;
    QString extra_;
    QProcess process_;
    int port_ = 0;
    QString error_;
};

// A subscriber on the test's side of the broker, over libmosquitto: a persistent session (clean session off)
// subscribed at QoS 1, so the broker keeps what it would have missed across a broker restart.
class MqttSubscriber {
public:
    struct Message {
        QString topic;
        QByteArray payload;
        bool retained = false;
        qint64 received_ns = 0; // steady clock
    };

    MqttSubscriber(int port, const QString &topic, const QString &client_id = QStringLiteral("varnek-test-sub"));
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber &) = delete;
    MqttSubscriber &operator=(const MqttSubscriber &) = delete;

    // Waits until the broker has taken the subscription.
    bool wait_subscribed(int ms = 10000);
    // Waits until `done` holds for the messages so far; false after `ms`.
    bool wait_for(const std::function<bool(const QVector<Message> &)> &done, int ms = 10000);
    QVector<Message> messages() const;
    QVector<Message> messages_on(const QString &topic) const;
    // Called on libmosquitto's thread for each message as it arrives (the benchmark's clock).
    void set_on_message(std::function<void(const Message &)> callback);

private:
    static void on_connect(mosquitto *, void *self, int rc);
    static void on_subscribe(mosquitto *, void *self, int, int, const int *);
    static void on_message(mosquitto *, void *self, const struct mosquitto_message *message);

    mosquitto *mosq_ = nullptr;
    QByteArray topic_;
    mutable std::mutex mutex_;
    QVector<Message> messages_;
    bool subscribed_ = false;
    std::function<void(const Message &)> callback_;
};

// A test CA and a server certificate signed by it for `names` (as openssl's subjectAltName writes them), made
// with openssl in `folder`: NAME.crt, NAME-server.crt, NAME-server.key. Returns openssl's complaint, or an empty
// text.
QString make_test_certificates(const QString &folder, const QString &name = QStringLiteral("ca"),
                               const QString &names = QStringLiteral("DNS:localhost,IP:127.0.0.1"));

// A mosquitto password file holding `user` with `password`, made with mosquitto_passwd.
QString make_password_file(const QString &path, const QString &user, const QString &password);
