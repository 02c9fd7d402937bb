#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

// One "key = value" line of the configuration's [mqtt] section, as the configuration reader keeps it.
struct MqttEntry {
    QString key;
    QString value;
    int line = 0;
};

// Where and how the logger publishes. Off unless a configuration or the command line names a broker.
struct MqttSettings {
    QString host;
    int port = 0; // 0: 8883 with TLS, 1883 without
    QString ca_file;
    QString cert_file;
    QString key_file;
    QString username;
    QString password_file;
    QByteArray password; // the password file's first line; never printed, never in argv or the environment
    QString prefix = QStringLiteral("varnek");
    QString client_id; // empty: default_client_id()
    int keepalive = 60;
    QString logger;         // this logger's topic level and id part; empty: default_logger_name()
    bool discovery = false; // Home Assistant discovery messages under `discovery_prefix`
    QString discovery_prefix = QStringLiteral("homeassistant");
    qint64 offline_queue = 0; // readings kept while the broker is away; 0: one hour of every instrument's

    bool tls() const { return !ca_file.isEmpty(); }
    int effective_port() const { return port != 0 ? port : tls() ? 8883 : 1883; }
    QString effective_client_id() const;
    QString effective_logger() const;
};

// This machine's host name as a logger name: every character but letters, digits and '-' made '-'.
QString default_logger_name();

// Whether `name` can name a logger: letters, digits and '-', a letter or digit first. No '_', which joins the
// logger's and the instrument's parts of an id, and no '.' or '/', so it is one topic level.
bool logger_name_ok(const QString &name);

// "varnek-logd-<logger>-<8 hex digits>": the digits a hash of this machine's own id (/etc/machine-id), so two
// boxes given one host name still differ at the broker, which drops the older of two clients with one id, and
// two loggers of one box differ by their names. The machine id itself is never sent.
QString default_client_id(const QString &logger);

// What the [mqtt] section came to: the settings, or the one error that stops the program. Every error and
// warning names the file, the line and the key: "<file>:<line>: <key>: <why>".
struct MqttParse {
    std::optional<MqttSettings> settings;
    QString error;
    QStringList warnings;
};

// Judges the [mqtt] section that starts on `section_line` of `file`. Reads the password file, which must not
// be readable by every user.
MqttParse parse_mqtt_settings(const QString &file, int section_line, const QVector<MqttEntry> &entries);

// "--mqtt HOST[:PORT]" ("[::1]:1883" for an IPv6 address) into `settings`; the failure's description, or nothing.
std::optional<QString> parse_mqtt_address(const QString &text, MqttSettings &settings);

// A topic prefix or level that a subscriber's wildcard can address: no '+', '#' or NUL, no empty level, no '$'
// at the start.
bool topic_levels_ok(const QString &topic);

// The warning for a broker reached without TLS over a network, or nothing for loopback or TLS.
std::optional<QString> cleartext_warning(const MqttSettings &settings);
