/*
 * Turns a configuration file, or a set of command-line options, into one checked Config, then
 * groups its instruments by bus and renders the result as a readable plan. Text goes through
 * parse_config line by line: instrument keys are stored at once, while alarm and MQTT keys are
 * collected or applied later, because they may depend on sections further down. Faults don't stop
 * the reading. They pile up in the caller's error list, and a Config comes back only if the call
 * added none. Checks between instruments run last, when folders, alarm rules and MQTT settings are
 * settled.
 */
#include "logd/config.h"

#include "link/serial.h"
#include "log/log_format.h"
#include "logd/mqtt_payloads.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>
#include <map>

namespace {

QString address_fault(const QString &value)
{
    // The user's text goes in with the last arg(), so a "%1" typed in the value is printed as it
    // stands and not taken for a place to fill.
    return QStringLiteral("wants a slave address from 1 to %1, not \"%2\"").arg(max_address).arg(value);
}

QString interval_fault(const QString &value)
{
    return QStringLiteral("wants a whole number of seconds from %1 to %2, not \"%3\"")
        .arg(min_interval)
        .arg(max_interval)
        .arg(value);
}

// An explicitly named folder must be there: a typo would otherwise start a record nobody finds.
std::optional<QString> folder_fault(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.exists())
        return QStringLiteral("\"%1\" does not exist").arg(folder);
    if (!info.isDir())
        return QStringLiteral("\"%1\" is not a folder").arg(folder);
    return std::nullopt;
}

// A folder as the disk knows it: a link and the folder it leads to are one.
QString folder_identity(const QString &folder)
{
    // canonicalFilePath() is empty for a path that doesn't exist, as a default folder may not yet.
    // Such a folder is compared by its tidied spelling instead, so "/data/./a" and "/data/a" still
    // count as one.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(folder) : canonical;
}

// The line without its comment: '#' at its start or after white space, so "a#b" stays a value.
QString without_comment(const QString &line)
{
    for (qsizetype i = 0; i < line.size(); ++i) {
        // The cut leaves the white space before the '#', so "interval = 5 # slow" becomes
        // "interval = 5 " and the caller has to trim afterwards.
        if (line[i] == QLatin1Char('#') && (i == 0 || line[i - 1].isSpace()))
            return line.left(i);
    }
    return line;
}

// The alarm keys, in the [alarms] section and in an instrument's.
constexpr double longest_alarm_time = 86400;
// Both upper bounds are inclusive and appear in the error messages, so a change here changes the
// check and its wording together.
constexpr double highest_margin = 100;
constexpr double highest_wbgt_limit = 60;
constexpr int longest_command_time = 3600;

// A key of the alarm rules or the command, `value` set on `target`. False when `key` is not one of them.
bool alarm_key(const QString &key, const QString &value, const QString &at, Instrument &target, QStringList &errors)
{
    // A value that is refused leaves `into` as it was and adds an error. The key still counts as
    // known, so alarm_key returns true for it.
    const auto seconds = [&](double &into, qint64 lowest) {
        if (const std::optional<qint64> number = whole_number(value, lowest, qint64(longest_alarm_time)))
            into = double(*number);
        else
            errors << at + QStringLiteral("%1: wants a whole number of seconds from %2 to %3, not \"%4\"")
                               .arg(key)
                               .arg(lowest)
                               .arg(longest_alarm_time)
                               .arg(value);
    };
    // Decimals as the log writes them: a point, no sign, no exponent games; the log's own reader.
    const auto decimal = [&](double &into) {
        const QByteArray text = value.toUtf8();
        // The number has to end exactly at the last byte, so "5 W" is refused rather than read as
        // 5. Empty text is turned away first.
        return !text.isEmpty() &&
               read_number(text.constData(), text.constData() + text.size(), into) == text.constData() + text.size();
    };
    if (key == QLatin1String("hold")) {
        seconds(target.alarms.hold, 0);
    } else if (key == QLatin1String("clearing")) {
        seconds(target.alarms.clearing, 0);
    } else if (key == QLatin1String("silence")) {
        seconds(target.alarms.silence, 1);
    } else if (key == QLatin1String("margin")) {
        // Read into a local first: the target changes only once the number is both readable and in
        // range.
        double margin = 0;
        if (decimal(margin) && margin >= 0 && margin <= highest_margin)
            target.alarms.margin = margin;
        else
            errors << at + QStringLiteral("margin: wants W/㎡ from 0 to %1, not \"%2\"").arg(highest_margin).arg(value);
    } else if (key == QLatin1String("wbgt_limit")) {
        // Zero is refused, so "off" is the one way to have no limit. In an instrument's section
        // that also removes a limit taken over from [alarms], because the target already holds the
        // site's rules by then.
        double limit = 0;
        if (value == QLatin1String("off"))
            target.alarms.wbgt_limit.reset();
        else if (decimal(limit) && limit > 0 && limit <= highest_wbgt_limit)
            target.alarms.wbgt_limit = limit;
        else
            errors << at + QStringLiteral("wbgt_limit: wants ℃ above 0 and up to %1, or off, not \"%2\"")
                               .arg(highest_wbgt_limit)
                               .arg(value);
    } else if (key == QLatin1String("on_alarm")) {
        // No shell: words split at white space, nothing expanded, so a value cannot smuggle in a second command.
        const QStringList words = value.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        // Cleared before anything else, so "off" or an empty value in an instrument's section
        // drops the command it took over from [alarms].
        target.on_alarm.clear();
        if (value == QLatin1String("off") || words.isEmpty())
            return true;
        const QFileInfo program(words.front());
        // A service's PATH is not a shell user's: the program is named whole.
        if (!program.isAbsolute())
            errors
                << at + QStringLiteral("on_alarm: wants the absolute path of a program, not \"%1\"").arg(words.front());
        else if (!program.isFile() || !program.isExecutable())
            errors << at + QStringLiteral("on_alarm: \"%1\" is not a program this user can run").arg(words.front());
        // Stored even when the program was refused above; the error added there already keeps the
        // whole configuration from being returned.
        target.on_alarm = words;
    } else if (key == QLatin1String("on_alarm_timeout")) {
        if (const std::optional<qint64> number = whole_number(value, 1, longest_command_time))
            target.on_alarm_timeout = int(*number);
        else
            errors << at + QStringLiteral("on_alarm_timeout: wants a whole number of seconds from 1 to %1, not \"%2\"")
                               .arg(longest_command_time)
                               .arg(value);
    } else {
        // False means only that the name is unknown. A known key with a bad value returns true and
        // reports through `errors`, so callers must not read true as "value accepted".
        return false;
    }
    return true;
}

// Printed in both unknown-key messages. It isn't derived from alarm_key, so a key added there has
// to be added here by hand.
const QString alarm_keys = QStringLiteral("hold, clearing, margin, wbgt_limit, silence, on_alarm and on_alarm_timeout");

// The checks that span instruments: names, lines and folders are each one instrument's.
void check_across(const Config &config, const QString &where, QStringList &errors)
{
    // These maps point into config.instruments, which must not grow or move while they are in use.
    // emplace() keeps the first entry under a key, so later instruments are the ones reported,
    // each against the first holder.
    std::map<QString, const Instrument *> by_name;
    std::map<QString, const Instrument *> by_id;
    std::map<std::pair<QString, int>, const Instrument *> by_slave;
    std::map<QString, const Instrument *> by_folder;
    for (const Instrument &instrument : config.instruments) {
        const auto at = [&](int line) {
            // An empty `where` gives messages without a file and line in front.
            return where.isEmpty() ? QString() : QStringLiteral("%1:%2: ").arg(where).arg(line);
        };
        if (auto [it, fresh] = by_name.emplace(instrument.name, &instrument); !fresh) {
            // Its default folder and its ids are the other's too: one error says it.
            errors << QStringLiteral("%1instrument: the name \"%2\" is taken by line %3")
                          .arg(at(instrument.line), instrument.name)
                          .arg(it->second->line);
            continue;
        }
        if (config.mqtt) {
            // Home Assistant makes its ids of the name this way; two instruments behind one id would be one
            // device whose sensors take turns.
            const QString id = identifier_text(instrument.name).toLower();
            // Unlike a repeated name, a clash of ids doesn't end the checks for this instrument:
            // its address and folder are still compared. Without MQTT settings the same two names
            // pass.
            if (auto [other, fresh_id] = by_id.emplace(id, &instrument); !fresh_id)
                errors << QStringLiteral("%1instrument: \"%2\" and \"%3\" on line %4 both become the Home "
                                         "Assistant id \"%5\"; rename one")
                              .arg(at(instrument.line), instrument.name, other->second->name)
                              .arg(other->second->line)
                              .arg(id);
        }
        // The address counts only together with its port: slave 1 on two different ports is fine,
        // slave 1 twice on the same port is not.
        const auto key = std::make_pair(port_identity(instrument.port), int(instrument.address));
        if (auto [it, fresh] = by_slave.emplace(key, &instrument); !fresh)
            errors << QStringLiteral("%1address: slave %2 on %3 is already instrument \"%4\"")
                          .arg(at(instrument.line))
                          .arg(instrument.address)
                          .arg(instrument.port, it->second->name);
        // Files of two instruments in one folder could not be told apart.
        if (auto [it, fresh] = by_folder.emplace(folder_identity(instrument.folder), &instrument); !fresh)
            errors << QStringLiteral("%1folder: \"%2\" is already the folder of instrument \"%3\"")
                          .arg(at(instrument.folder_line ? instrument.folder_line : instrument.line), instrument.folder,
                               it->second->name);
    }
}

} // namespace

// Parses a decimal whole number and returns it if it lies within `low` and `high`, both included.
// toLongLong catches numbers too large for 64 bits, and the pattern catches what it would
// tolerate, such as "+5" or " 5". Leading zeros are accepted: "007" is 7.
std::optional<qint64> whole_number(const QString &text, qint64 low, qint64 high)
{
    // `\z`, not `$`: a `$` lets a line feed at the end through, and toLongLong would take "5\n".
    static const QRegularExpression digits(QStringLiteral(R"(^-?[0-9]+\z)"));
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || !digits.match(text).hasMatch() || value < low || value > high)
        return std::nullopt;
    return value;
}

QString default_state_root()
{
    // systemd may hand over several, separated by colons; ours is the first.
    const QString given = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    // Covers an unset variable, as in a run outside systemd, as well as an empty first entry.
    return given.isEmpty() ? QStringLiteral("/var/lib/varnek") : given;
}

// Parses in two stages: a pass over the lines, then the steps that need the whole file (alarm
// rules, MQTT, checks between instruments). It returns nothing if it added any error; errors
// already in the list on entry don't count. Warnings travel inside the Config, so they are lost
// with it when parsing fails.
std::optional<Config> parse_config(const QString &file_name, const QByteArray &text, const QString &state_root,
                                   QStringList &errors)
{
    Config config;
    config.file = file_name;
    const QStringList before = errors;
    // "[instrument hall]" gives the kind "instrument" and the name "hall"; "[alarms]" gives an
    // empty name. "[instrument a b]" matches too, with the name "a b", and is left for
    // name_pattern to refuse.
    static const QRegularExpression section_pattern(QStringLiteral(R"(^\[\s*(\S+)(?:\s+(.*?))?\s*\]\z)"));
    // The name also becomes a folder under the state root. Without slashes and with a letter or
    // digit first, names like ".." or "a/b" can't lead elsewhere.
    static const QRegularExpression name_pattern(QStringLiteral(R"(^[A-Za-z0-9][A-Za-z0-9._-]*\z)"));

    // Bad stands for a header that was refused. Its "key = value" lines are passed over, so one
    // wrong header doesn't bring an error for each key below it.
    enum class Section { None, Instrument, Alarms, Mqtt, Bad } section = Section::None;
    int alarms_line = 0; // of the [alarms] header
    // The site's alarm keys, then each instrument's, taken in once the file is read: [alarms] may come last.
    Instrument site;
    // Runs parallel to config.instruments: entry i holds the alarm keys of instrument i, so both
    // must grow together at each [instrument] header. MqttEntry serves here simply as key, value
    // and line number.
    std::vector<std::vector<MqttEntry>> own_alarm_keys;
    // Points into config.instruments, where a push_back may move the elements. It is therefore
    // cleared before each new header and taken afresh after the push.
    Instrument *current = nullptr;
    std::map<QString, int> keys_seen; // in the current instrument's section
    int mqtt_line = 0;                // of the [mqtt] header
    QVector<MqttEntry> mqtt_entries;
    // Closes the instrument being read, if there is one: complains about a missing port and fills
    // in the default folder. A second call in a row does nothing, since `current` is null by then.
    const auto finish_instrument = [&] {
        if (!current)
            return;
        const QString at = QStringLiteral("%1:%2: ").arg(file_name).arg(current->line);
        if (current->port.isEmpty())
            errors << at + QStringLiteral("port: instrument \"%1\" has no port").arg(current->name);
        if (current->folder.isEmpty()) {
            // With the state root /var/lib/varnek, instrument "hall" gets /var/lib/varnek/hall.
            // This folder isn't checked for existence as a named one is; default_folder records
            // the difference.
            current->folder = QDir(state_root).filePath(current->name);
            current->default_folder = true;
        }
        current = nullptr;
    };

    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int number = int(i) + 1;
        QString line = QString::fromUtf8(lines[i]);
        // A byte-order mark would otherwise stand before a '[' on the first line, and the header
        // would not be recognised.
        if (i == 0 && line.startsWith(QChar(0xFEFF)))
            line.remove(0, 1);
        // Trimming also removes the carriage return that a file with CRLF line ends leaves after
        // the split at '\n'.
        line = without_comment(line).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        const QString at = QStringLiteral("%1:%2: ").arg(file_name).arg(number);

        if (line.startsWith(QLatin1Char('['))) {
            finish_instrument();
            // Keys are unique per section, not per file: `hold` may stand in [alarms] and again in
            // every instrument.
            keys_seen.clear();
            const QRegularExpressionMatch match = section_pattern.match(line);
            const QString kind = match.captured(1);
            const QString name = match.captured(2);
            if (match.hasMatch() && kind == QLatin1String("instrument")) {
                section = Section::Instrument;
                config.instruments.push_back(Instrument{});
                current = &config.instruments.back();
                own_alarm_keys.emplace_back();
                current->line = number;
                current->name = name;
                if (!name_pattern.match(name).hasMatch()) {
                    errors << at + QStringLiteral("instrument: wants a name of letters, digits, '.', '_' and '-' "
                                                  "(it names the instrument in the journal), not \"%1\"")
                                       .arg(name);
                }
            } else if (match.hasMatch() && kind == QLatin1String("alarms") && name.isEmpty()) {
                if (alarms_line != 0) {
                    // The second section's keys are skipped instead of being merged into the first
                    // or overriding it.
                    section = Section::Bad;
                    errors << at + QStringLiteral("[alarms]: already begun on line %1").arg(alarms_line);
                } else {
                    section = Section::Alarms;
                    alarms_line = number;
                }
            } else if (match.hasMatch() && kind == QLatin1String("mqtt") && name.isEmpty()) {
                if (mqtt_line != 0) {
                    section = Section::Bad;
                    errors << at + QStringLiteral("[mqtt]: already begun on line %1").arg(mqtt_line);
                } else {
                    section = Section::Mqtt;
                    mqtt_line = number;
                }
            } else {
                section = Section::Bad;
                errors << at + QStringLiteral("%1: unknown section; known are [instrument NAME], [alarms] and [mqtt]")
                                   .arg(line);
            }
            continue;
        }

        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Catches both a line without '=' (-1) and one with nothing before it (0). The first '='
        // splits the line, so a value may hold more of them, as in "on_alarm = /opt/notify
        // level=2".
        if (equals <= 0) {
            errors << at + QStringLiteral("%1: wants \"key = value\"").arg(line);
            continue;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (section == Section::Bad)
            continue;
        if (section == Section::None) {
            errors << at + QStringLiteral("%1: comes before any [instrument NAME] section").arg(key);
            continue;
        }
        if (section == Section::Mqtt) {
            // Only collected here, before the check for repeated keys below; parse_mqtt_settings
            // gets the whole list after the last line.
            mqtt_entries.append(MqttEntry{key, value, number});
            continue;
        }
        if (auto [it, fresh] = keys_seen.emplace(key, number); !fresh) {
            errors << at + QStringLiteral("%1: already set on line %2").arg(key).arg(it->second);
            continue;
        }
        if (section == Section::Alarms) {
            if (!alarm_key(key, value, at, site, errors))
                errors << at + QStringLiteral("%1: unknown key; known are %2").arg(key, alarm_keys);
            continue;
        }
        // A throwaway target that only answers whether the key is an alarm key. Its errors are
        // dropped, because the same entry is applied to the real instrument after the loop and
        // would otherwise be reported twice.
        Instrument probe;
        QStringList probe_errors;
        if (alarm_key(key, value, at, probe, probe_errors)) {
            own_alarm_keys.back().push_back(MqttEntry{key, value, number});
            continue;
        }
        if (key == QLatin1String("port")) {
            if (value.isEmpty())
                errors << at + QStringLiteral("port: wants the path of a serial device");
            current->port = value;
        } else if (key == QLatin1String("address")) {
            if (const std::optional<qint64> address = whole_number(value, 1, max_address))
                current->address = std::uint8_t(*address);
            else
                errors << at + QStringLiteral("address: ") + address_fault(value);
        } else if (key == QLatin1String("interval")) {
            if (const std::optional<qint64> interval = whole_number(value, min_interval, max_interval))
                current->interval = int(*interval);
            else
                errors << at + QStringLiteral("interval: ") + interval_fault(value);
        } else if (key == QLatin1String("folder")) {
            // A service starts in /, so a relative folder would not be where its writer thought.
            if (!QDir::isAbsolutePath(value))
                errors << at + QStringLiteral("folder: wants an absolute path, not \"%1\"").arg(value);
            else if (const std::optional<QString> fault = folder_fault(value))
                errors << at + QStringLiteral("folder: ") + *fault;
            current->folder = value;
            // Lets check_across point at the folder line itself; while this is 0 it names the
            // section header's line.
            current->folder_line = number;
        } else {
            errors << at + QStringLiteral("%1: unknown key; known are port, address, interval, folder, %2")
                               .arg(key, alarm_keys);
        }
    }
    // The last section has no header after it to close it.
    finish_instrument();
    for (std::size_t i = 0; i < config.instruments.size(); ++i) {
        Instrument &instrument = config.instruments[i];
        // The site's rules go in first and the instrument's own keys over them. With `hold = 60`
        // in [alarms] and `hold = 10` in one instrument, that one gets 10 and the others 60, while
        // keys it doesn't set keep the site's values. The other order would wipe out the
        // instrument's own.
        instrument.alarms = site.alarms;
        instrument.on_alarm = site.on_alarm;
        instrument.on_alarm_timeout = site.on_alarm_timeout;
        for (const MqttEntry &entry : own_alarm_keys[i])
            alarm_key(entry.key, entry.value, QStringLiteral("%1:%2: ").arg(file_name).arg(entry.line), instrument,
                      errors);
    }

    if (config.instruments.empty())
        errors << QStringLiteral("%1:%2: instrument: no [instrument NAME] section").arg(file_name).arg(lines.size());
    // Tests the header, not the entries, so an empty [mqtt] section is also passed to the parser.
    if (mqtt_line != 0) {
        MqttParse mqtt = parse_mqtt_settings(file_name, mqtt_line, mqtt_entries);
        if (mqtt.settings)
            config.mqtt = mqtt.settings;
        else
            errors << mqtt.error;
        config.warnings << mqtt.warnings;
    }
    // Has to follow the steps above: it compares the default folders set by finish_instrument, and
    // its id check depends on config.mqtt.
    check_across(config, file_name, errors);
    if (errors.size() != before.size())
        return std::nullopt;
    return config;
}

std::optional<Config> load_config(const QString &file_name, const QString &state_root, QStringList &errors)
{
    QFile file(file_name);
    if (!file.open(QIODevice::ReadOnly)) {
        errors << QStringLiteral("%1: cannot read the configuration: %2").arg(file_name, file.errorString());
        return std::nullopt;
    }
    return parse_config(file_name, file.readAll(), state_root, errors);
}

// Builds a Config with a single instrument from option texts, where an empty text means the option
// wasn't given. As in parse_config, faults are collected and any new one means no Config. There is
// no option for alarm rules here, so the instrument keeps the defaults of its type.
std::optional<Config> command_line_config(const QString &port, const QString &interval, const QString &folder,
                                          const QString &address, const QString &mqtt, const QString &mqtt_prefix,
                                          const QString &mqtt_logger, QStringList &errors)
{
    const QStringList before = errors;
    Config config;
    Instrument instrument;
    instrument.port = port;
    // Relative folders are allowed here, unlike in the file: they are resolved against the current
    // directory, so "data" given in /srv/log becomes /srv/log/data.
    instrument.folder = folder.isEmpty() ? folder : QFileInfo(folder).absoluteFilePath();
    if (port.isEmpty())
        errors << QStringLiteral("--port: wants the path of a serial device");
    if (folder.isEmpty())
        errors << QStringLiteral("--folder: wants the folder for the day files");
    else if (const std::optional<QString> fault = folder_fault(folder))
        errors << QStringLiteral("--folder: ") + *fault;
    if (const std::optional<qint64> value = whole_number(interval, min_interval, max_interval))
        instrument.interval = int(*value);
    else
        errors << QStringLiteral("--interval: ") + interval_fault(interval);
    if (address.isEmpty())
        instrument.address = 1;
    else if (const std::optional<qint64> value = whole_number(address, 1, max_address))
        instrument.address = std::uint8_t(*value);
    else
        errors << QStringLiteral("--address: ") + address_fault(address);
    // /dev/ttyUSB0 gives "ttyUSB0" at address 1 and "ttyUSB0-3" at address 3, so runs for several
    // slaves on one port get different names.
    instrument.name = QFileInfo(port).fileName();
    if (instrument.address != 1)
        instrument.name += QStringLiteral("-%1").arg(instrument.address);

    if (!mqtt_prefix.isEmpty() && mqtt.isEmpty())
        errors << QStringLiteral("--mqtt-prefix needs --mqtt");
    if (!mqtt_logger.isEmpty() && mqtt.isEmpty())
        errors << QStringLiteral("--mqtt-logger needs --mqtt");
    if (!mqtt.isEmpty()) {
        MqttSettings settings;
        if (const std::optional<QString> failure = parse_mqtt_address(mqtt, settings))
            errors << QStringLiteral("--mqtt: %1").arg(*failure);
        if (!mqtt_prefix.isEmpty() && !topic_levels_ok(mqtt_prefix))
            errors << QStringLiteral("--mqtt-prefix: \"%1\" is not a topic prefix: no '+', '#', empty level or "
                                     "leading '$'")
                          .arg(mqtt_prefix);
        else if (!mqtt_prefix.isEmpty())
            settings.prefix = mqtt_prefix;
        if (!mqtt_logger.isEmpty() && !logger_name_ok(mqtt_logger))
            errors << QStringLiteral("--mqtt-logger: \"%1\" is not a logger name: letters, digits and '-', a letter "
                                     "or digit first")
                          .arg(mqtt_logger);
        else
            settings.logger = mqtt_logger;
        // The name comes from the port's and is a level of the instrument's topics.
        if (!topic_levels_ok(instrument.name) || instrument.name.contains(QLatin1Char('/')))
            errors
                << QStringLiteral("--mqtt: instrument \"%1\": the name cannot be a topic level").arg(instrument.name);
        if (const std::optional<QString> warning = cleartext_warning(settings))
            config.warnings << QStringLiteral("--mqtt: %1").arg(*warning);
        // May hold settings that were refused above, but their errors make the next check return
        // nothing.
        config.mqtt = settings;
    }
    if (errors.size() != before.size())
        return std::nullopt;
    config.instruments.push_back(instrument);
    return config;
}

// Groups instruments by the device that `identity` returns for their port, so two spellings it
// maps to one device share a bus. Buses keep the order in which they first appear, instruments
// their order within the bus, and the bus shows the port as its first instrument spelled it.
std::vector<Bus> buses_of(const Config &config, const std::function<QString(const QString &)> &identity)
{
    std::vector<Bus> buses;
    std::map<QString, std::size_t> index;
    for (const Instrument &instrument : config.instruments) {
        const QString device = identity(instrument.port);
        // buses.size() is the position a new bus is about to take, so the push must follow at
        // once. For devices A, B, A the index becomes A:0, B:1, and the third instrument joins bus
        // 0.
        auto [it, fresh] = index.emplace(device, buses.size());
        if (fresh)
            buses.push_back(Bus{instrument.port, device, {}});
        buses[it->second].instruments.push_back(instrument);
    }
    return buses;
}

// The time one round takes if no instrument answers: each costs its request on the wire plus the
// full read timeout. The wire time is rounded up to whole milliseconds so the bound isn't too low.
// If the timeout were 500 ms and the request 8.3 ms, three instruments would take 3 × 509 = 1527
// ms.
int worst_round_ms(const Bus &bus)
{
    const auto request_ms = std::chrono::ceil<std::chrono::milliseconds>(wire_time(8)).count();
    return int(bus.instruments.size()) * int(read_timeout_ms + request_ms);
}

QString plan_text(const Config &config)
{
    QString text;
    const std::vector<Bus> buses = buses_of(config);
    text += QStringLiteral("%1 %2 on %3 %4\n")
                .arg(config.instruments.size())
                .arg(config.instruments.size() == 1 ? "instrument" : "instruments")
                .arg(buses.size())
                .arg(buses.size() == 1 ? "bus" : "buses");
    // Kept apart and appended after the last bus, so they don't break up the listing.
    QStringList warnings;
    for (const Bus &bus : buses) {
        const int worst = worst_round_ms(bus);
        text += QStringLiteral("bus %1: worst round %2 s with every instrument silent\n")
                    .arg(bus.port)
                    .arg(worst / 1000.0, 0, 'f', 1);
        for (const Instrument &instrument : bus.instruments) {
            text += QStringLiteral("  %1: slave %2 every %3 s into %4\n")
                        .arg(instrument.name)
                        .arg(instrument.address)
                        .arg(instrument.interval)
                        .arg(instrument.folder);
            text += QStringLiteral("    alarms: %1\n").arg(alarm_rules_text(instrument.alarms));
            if (!instrument.on_alarm.isEmpty())
                text += QStringLiteral("    on_alarm: %1 (killed after %2 s)\n")
                            .arg(instrument.on_alarm.join(QLatin1Char(' ')))
                            .arg(instrument.on_alarm_timeout);
            // The whole bus's round is held against each instrument's own interval, so a single
            // bus can warn for some instruments and not for others. A round of 1527 ms warns at an
            // interval of 1 s but not at 2 s; a round exactly as long as the interval doesn't
            // warn.
            if (worst > instrument.interval * 1000)
                warnings << QStringLiteral("warning: %1: a round of bus %2 can take %3 s, longer than its %4 s "
                                           "interval; polls then come late while instruments are silent\n")
                                .arg(instrument.name, bus.port)
                                .arg(worst / 1000.0, 0, 'f', 1)
                                .arg(instrument.interval);
        }
    }
    return text + warnings.join(QString());
}
