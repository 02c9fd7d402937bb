#pragma once

#include "alarm/alarm_rules.h"
#include "link/serial.h"
#include "logd/mqtt_settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// One instrument the logger polls.
struct Instrument {
    QString name;
    QString port;                // as written: /dev/ttyUSB0, /dev/serial/by-id/…
    std::uint8_t address = 1;    // its slave address, 1–247
    int interval = 5;            // seconds, 1–3600
    QString folder;              // where its day files go
    bool default_folder = false; // the folder was not named: one under the state folder, made when missing
    int line = 0;                // of its section header; 0 for the command-line form
    int folder_line = 0;         // of its folder key; 0 when not named
    AlarmRules alarms;           // the site's [alarms] with this instrument's own keys over them
    QStringList on_alarm;        // the program and its arguments run at each alarm event; empty for none
    int on_alarm_timeout = 10;   // seconds the command may run before it is killed

    // Same polling and same alarm rules: a change of the rules starts the instrument's watch anew (its alarms in
    // force taken up from its events file); a change of the command alone does not.
    bool operator==(const Instrument &other) const
    {
        return name == other.name && port == other.port && address == other.address && interval == other.interval &&
               folder == other.folder && alarms.hold == other.alarms.hold && alarms.clearing == other.alarms.clearing &&
               alarms.margin == other.alarms.margin && alarms.wbgt_limit == other.alarms.wbgt_limit &&
               alarms.silence == other.alarms.silence;
    }
};

// Everything the logger is to do, judged whole: what start, --check and a reload act on alike.
struct Config {
    QString file; // empty for the command-line form
    std::vector<Instrument> instruments;
    std::optional<MqttSettings> mqtt; // publishing, when [mqtt] or --mqtt names a broker
    QStringList warnings;             // "<file>:<line>: <key>: …": said, and nothing refused for them
};

inline constexpr int min_interval = 1;
inline constexpr int max_interval = 3600;
inline constexpr int max_address = 247;

// `text` as a whole number from `low` to `high`: digits with an optional leading '-', nothing around them.
// The one reading of numbers in the configuration and the options.
std::optional<qint64> whole_number(const QString &text, qint64 low, qint64 high);

// Where instruments without a folder of their own keep their files: $STATE_DIRECTORY (systemd's
// StateDirectory=) or /var/lib/varnek.
QString default_state_root();

// The configuration in `text`, read from `file_name`: "[instrument NAME]" sections of "key = value" lines
// (port, address, interval, folder, and the alarm keys over the site's), an optional "[alarms]" section of the
// site's alarm rules (hold, clearing, margin, wbgt_limit, silence, on_alarm, on_alarm_timeout) and an optional
// "[mqtt]" section, judged by parse_mqtt_settings. A '#' at
// the start of a line or after white space starts a comment; so does a ';' at the start. Folders not named are
// `state_root`/NAME. On failure nothing, and `errors` holds one line per fault, each naming the file, the line
// and the key ("logd.conf:7: interval: …").
std::optional<Config> parse_config(const QString &file_name, const QByteArray &text, const QString &state_root,
                                   QStringList &errors);

// The configuration file `file_name` parsed as parse_config does; a file that cannot be read is one error.
std::optional<Config> load_config(const QString &file_name, const QString &state_root, QStringList &errors);

// The one instrument of the command-line form, checked as a file's would be; `mqtt` ("HOST[:PORT]") publishes
// it when given, under `mqtt_prefix` and as logger `mqtt_logger` when those are. Each error names the option.
std::optional<Config> command_line_config(const QString &port, const QString &interval, const QString &folder,
                                          const QString &address, const QString &mqtt, const QString &mqtt_prefix,
                                          const QString &mqtt_logger, QStringList &errors);

// A bus: the instruments on one port, in the order they are polled.
struct Bus {
    QString port;     // the first instrument's, as written
    QString identity; // the device they lead to
    std::vector<Instrument> instruments;
};

// The instruments grouped by the device their ports lead to, as `identity` tells it for a port name (by
// default port_identity: where it leads now), in the order they first appear.
std::vector<Bus> buses_of(const Config &config,
                          const std::function<QString(const QString &)> &identity = port_identity);

// How long one round of `bus` takes at worst: every instrument silent, each costing its request and the whole
// read time-out.
int worst_round_ms(const Bus &bus);

// What --check prints: the instruments, the buses, each bus's worst round, each instrument's alarm rules and
// command, and a warning line ("warning: …")
// for every instrument whose interval a worst round exceeds.
QString plan_text(const Config &config);
