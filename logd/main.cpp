#include "link/channels.h"
#include "link/serial.h"
#include "log/reading_log.h"
#include "logd/config.h"
#include "logd/daemon.h"
#include "logd/mqtt_daemon.h"
#include "logd/notify.h"
#include "poll/poll_cycle.h"
#include "process/process_signals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSerialPort>
#include <QTextStream>
#include <QTimer>

#include <cstdlib>

namespace {

const char *const default_config = "/etc/varnek/logd.conf";

[[noreturn]] void usage_error(const QString &message)
{
    QTextStream(stderr) << "varnek-logd: " << message << "\nTry 'varnek-logd --help' for more information." << Qt::endl;
    std::exit(1);
}

void print_errors(const QStringList &errors, notify::Priority priority = notify::Priority::Error)
{
    for (const QString &error : errors)
        notify::say(priority, "varnek-logd: " + error);
}

// The configuration the options ask for: the command-line form when any of its options is given, else the file.
std::optional<Config> read_config(const QCommandLineParser &parser, QStringList &errors)
{
    const QStringList single = {"port", "interval", "folder", "address"};
    const bool command_line =
        std::any_of(single.begin(), single.end(), [&](const QString &o) { return parser.isSet(o); });
    if (command_line) {
        if (parser.isSet("config"))
            usage_error(
                QStringLiteral("--config and --port (with --interval, --folder, --address) exclude each other"));
        return command_line_config(parser.value("port"),
                                   parser.isSet("interval") ? parser.value("interval") : QStringLiteral("5"),
                                   parser.value("folder"), parser.value("address"), errors);
    }
    const QString file = parser.isSet("config") ? parser.value("config") : QString::fromLatin1(default_config);
    return load_config(file, default_state_root(), errors);
}

// Readings are shown, never logged: a field check must not leave rows in the record.
class NoRows : public RowSink {
public:
    void append(const QDateTime &, const Readings &) override {}
};

int poll_once(const Config &config)
{
    QTextStream out(stdout);
    int answered = 0;
    for (const Bus &bus : buses_of(config)) {
        QString error;
        std::unique_ptr<QSerialPort> port = open_port(bus.port, error);
        for (const Instrument &instrument : bus.instruments) {
            out << instrument.name << " (slave " << instrument.address << " on " << bus.port << "): ";
            if (!port) {
                out << error << Qt::endl;
                continue;
            }
            NoRows no_rows;
            PollCycle cycle(*port, no_rows, instrument.interval, instrument.address);
            const PollOutcome outcome = cycle.poll_once();
            if (!outcome.readings) {
                out << (outcome.why_not.isEmpty() ? outcome.error : outcome.why_not) << Qt::endl;
                continue;
            }
            ++answered;
            out << "answering at " << outcome.at.toString(QStringLiteral("HH:mm:ss")) << Qt::endl;
            for (std::size_t i = 0; i < channel_count; ++i)
                out << "  " << data_config[i].full << ": " << value_text((*outcome.readings)[i]) << " "
                    << data_config[i].unit << Qt::endl;
        }
        if (port)
            close_port(*port);
    }
    return answered == int(config.instruments.size()) ? 0 : 1;
}

// Default folders live under the state folder and are made here; a named one must exist already.
bool make_default_folders(const Config &config)
{
    QStringList errors;
    for (const Instrument &instrument : config.instruments)
        if (instrument.default_folder && !QDir().mkpath(instrument.folder))
            errors << QStringLiteral("%1:%2: folder: cannot make \"%3\"")
                          .arg(config.file)
                          .arg(instrument.line)
                          .arg(instrument.folder);
    print_errors(errors);
    return errors.isEmpty();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The port's lock file carries this name, and the monitor shows it to whoever wants the port.
    QCoreApplication::setApplicationName(QStringLiteral("varnek-logd"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VARNEK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Unattended logger for heat-stress instruments on serial lines."));
    const QCommandLineOption help_option = parser.addHelpOption();
    const QCommandLineOption version_option = parser.addVersionOption();
    parser.addOptions({
        {"config", QStringLiteral("Read the instruments from <file> (default %1).").arg(default_config), "file"},
        {"port", "Log the one instrument on serial device <path>.", "path"},
        {"interval", "Poll every <seconds>, 1 to 3600 (default 5).", "seconds"},
        {"folder", "Write the day files into <folder>.", "folder"},
        {"address", "The instrument's slave address, 1 to 247 (default 1).", "n"},
        {"check", "Check the configuration, print the plan and exit."},
        {"once", "Poll each instrument once, print its readings and exit."},
        {"verbose", "Also write a line for every poll."},
        {"mqtt", "Publish to the MQTT broker at <host[:port]> (command-line form).", "host[:port]"},
        {"mqtt-prefix", "Topic prefix for --mqtt (default varnek).", "prefix"},
    });
    if (!parser.parse(QCoreApplication::arguments()))
        usage_error(parser.errorText());
    if (parser.isSet(help_option)) {
        QString text = parser.helpText();
        text.replace(0, text.indexOf(QLatin1String(" [options]")), QStringLiteral("Usage: varnek-logd"));
        QTextStream(stdout) << text;
        return 0;
    }
    if (parser.isSet(version_option)) {
        QTextStream(stdout) << "varnek-logd " << VARNEK_VERSION << Qt::endl;
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        usage_error(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    if (parser.isSet("check") && parser.isSet("once"))
        usage_error(QStringLiteral("--check and --once exclude each other"));

    QStringList errors;
    const std::optional<Config> config = read_config(parser, errors);
    if (!config) {
        print_errors(errors);
        return 1;
    }
    const MqttPlan mqtt = mqtt_plan(*config, parser.value("mqtt"), parser.value("mqtt-prefix"));
    if (!mqtt.errors.isEmpty()) {
        print_errors(mqtt.errors);
        return 1;
    }
    print_errors(mqtt.warnings, notify::Priority::Warning);
    if (parser.isSet("check")) {
        QTextStream(stdout) << plan_text(*config) << mqtt_plan_text(mqtt);
        return 0;
    }
    if (parser.isSet("once"))
        return poll_once(*config);
    if (!make_default_folders(*config))
        return 1;

    ProcessSignals signals_;
    Daemon daemon(parser.isSet("verbose"));
    Feed feed(daemon);
    QObject::connect(&signals_, &ProcessSignals::terminate, &app, [&daemon, &feed] {
        notify::stopping();
        notify::say(notify::Priority::Info, QStringLiteral("varnek-logd: stopping after the polls in progress"));
        daemon.stop();
        // The polls that ended while stopping are still on their way to the feed.
        QCoreApplication::sendPostedEvents();
        feed.stop();
        QCoreApplication::exit(0);
    });
    QObject::connect(&signals_, &ProcessSignals::hangup, &app, [&parser, &daemon, &feed] {
        QStringList reload_errors;
        const std::optional<Config> fresh = read_config(parser, reload_errors);
        std::optional<MqttPlan> plan;
        if (fresh) {
            plan = mqtt_plan(*fresh, parser.value("mqtt"), parser.value("mqtt-prefix"));
            reload_errors << plan->errors;
        }
        if (!fresh || !reload_errors.isEmpty() || !make_default_folders(*fresh)) {
            print_errors(reload_errors);
            notify::say(notify::Priority::Error,
                        QStringLiteral("varnek-logd: configuration not reloaded; polling on as before"));
            return;
        }
        notify::reloading();
        daemon.apply(*fresh);
        if (!feed.apply(*plan, reload_errors))
            print_errors(reload_errors);
        notify::say(
            notify::Priority::Info,
            QStringLiteral("varnek-logd: configuration reloaded: %1 instruments").arg(fresh->instruments.size()));
        notify::ready();
        notify::status(daemon.status_text());
    });

    // Kept only while every bus thread turns: a thread stuck for good gets the supervisor's restart.
    QTimer watchdog;
    if (const auto interval = notify::watchdog_interval(); interval.count() > 0) {
        const qint64 half_ms = std::max<qint64>(1, interval.count() / 2000);
        QObject::connect(&watchdog, &QTimer::timeout, &daemon, [&daemon, half_ms] {
            if (daemon.alive(half_ms * 2))
                notify::watchdog();
        });
        watchdog.start(int(half_ms));
    }

    if (!feed.apply(mqtt, errors)) {
        print_errors(errors);
        return 1;
    }
    daemon.apply(*config);
    notify::say(notify::Priority::Info, QStringLiteral("varnek-logd: polling %1 %2")
                                            .arg(config->instruments.size())
                                            .arg(config->instruments.size() == 1 ? "instrument" : "instruments"));
    notify::ready();
    notify::status(daemon.status_text());
    return app.exec();
}
