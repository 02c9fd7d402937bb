/*
 * Turns the command line into one of three runs: --check prints the plan, --once polls each
 * instrument a single time and shows the values, and otherwise the logger runs until a signal ends
 * it. Each run takes its Config from read_config(), and a hangup signal calls it again with the
 * same parser. Only the long run takes locks and makes folders. There the Daemon polls and the
 * Feed passes its outcomes to MQTT, both steered by signal handlers on the main event loop. A
 * failed start exits with 1.
 */
#include "link/channels.h"
#include "link/serial.h"
#include "log/reading_log.h"
#include "logd/config.h"
#include "logd/daemon.h"
#include "logd/lean_start.h"
#include "logd/mqtt_daemon.h"
#include "logd/notify.h"
#include "poll/poll_cycle.h"
#include "process/process_signals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QSerialPort>
#include <QTextStream>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const char *const default_config = "/etc/varnek/logd.conf";

// For mistakes in the options themselves. std::exit() does not unwind main()'s locals, so call it
// only before the daemon and the locks exist.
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

// The whole configuration the options ask for, judged: the command-line form when any of its options is given,
// else the file with its [mqtt] section. Start, --check and a reload all take it from here, so a reload accepts
// exactly what the next start will.
std::optional<Config> read_config(const QCommandLineParser &parser, QStringList &errors)
{
    const QStringList single = {"port", "interval", "folder", "address"};
    // One of these four options is enough to choose the command-line form. --mqtt and its
    // companions are not among them, so on their own they leave the file form in force and are
    // turned down further on.
    const bool command_line =
        std::any_of(single.begin(), single.end(), [&](const QString &o) { return parser.isSet(o); });
    if (command_line) {
        // Ends the process instead of filling `errors`. A reload cannot get here, because it reads
        // the same parser and the start would already have ended on this pair.
        if (parser.isSet("config"))
            usage_error(
                QStringLiteral("--config and --port (with --interval, --folder, --address) exclude each other"));
        return command_line_config(parser.value("port"),
                                   parser.isSet("interval") ? parser.value("interval") : QStringLiteral("5"),
                                   parser.value("folder"), parser.value("address"), parser.value("mqtt"),
                                   parser.value("mqtt-prefix"), parser.value("mqtt-logger"), errors);
    }
    const QString file = parser.isSet("config") ? parser.value("config") : QString::fromLatin1(default_config);
    if (parser.isSet("mqtt")) {
        errors << QStringLiteral("--mqtt is for the command-line form; with --config, give [mqtt] in %1").arg(file);
        return std::nullopt;
    }
    // Reached only in the file form without --mqtt, where these two would otherwise be ignored
    // silently.
    for (const char *option : {"mqtt-prefix", "mqtt-logger"}) {
        if (parser.isSet(option)) {
            errors << QStringLiteral("--%1 needs --mqtt").arg(option);
            return std::nullopt;
        }
    }
    return load_config(file, default_state_root(), errors);
}

// Held for the whole run: a second logger on the same configuration file, or writing into the same state
// folder, would poll the same instruments into the same files and take the broker's client id in turns.
// Returns why this one may not start, naming the first; a lock that cannot be made at all only warns.
std::optional<QString> lock_against_a_second_logger(const Config &config,
                                                    std::vector<std::unique_ptr<QLockFile>> &locks)
{
    // One file or folder, whichever link or relative path names it.
    const auto itself = [](const QString &path) {
        // canonicalFilePath() is empty for a path that does not exist, which the state folder may
        // not yet, since the locks are taken before make_default_folders() runs. The absolute path
        // then serves as the name.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return canonical.isEmpty() ? QFileInfo(path).absoluteFilePath() : canonical;
    };
    QStringList held;
    if (!config.file.isEmpty())
        held << itself(config.file);
    // The state folder is locked only when some instrument writes there. A configuration whose
    // instruments all name their own folders leaves it free for another logger.
    if (std::any_of(config.instruments.begin(), config.instruments.end(),
                    [](const Instrument &i) { return i.default_folder; }))
        held << itself(default_state_root());
    for (const QString &what : held) {
        QString name = what;
        // A lock is a single file, so the path has to become one file name: /etc/varnek/logd.conf
        // gives /run/lock/varnek-logd._etc_varnek_logd.conf.lock.
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        // Where the serial ports' locks are, which the unit may write and every user may on Debian.
        const QString path = QStringLiteral("/run/lock/varnek-logd.%1.lock").arg(name);
        auto lock = std::make_unique<QLockFile>(path);
        // QLockFile by default takes a lock older than 30 seconds for stale. This one is held for
        // the whole run, so its age must not count.
        lock->setStaleLockTime(0);
        // Zero means no waiting: a lock held elsewhere is reported at once.
        if (lock->tryLock(0)) {
            // The caller's vector keeps the lock held. A QLockFile unlocks when destroyed, so
            // leaving it in this loop would release it at the end of the round.
            locks.push_back(std::move(lock));
            continue;
        }
        // LockFailedError means that somebody holds the lock. Other errors, such as a folder that
        // may not be written, say nothing about a second logger, so the start goes on without this
        // lock.
        if (lock->error() != QLockFile::LockFailedError) {
            print_errors(
                {QStringLiteral("warning: cannot lock %1 against a second logger (%2)")
                     .arg(what, lock->error() == QLockFile::PermissionError ? "permission denied" : "unknown error")},
                notify::Priority::Warning);
            continue;
        }
        qint64 pid = 0;
        QString host;
        QString program;
        lock->getLockInfo(&pid, &host, &program);
        // Left by a logger that has ended, as another user: the sticky folder keeps this one from removing it.
        if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)) {
            print_errors({QStringLiteral("warning: %1 is locked by a logger that has ended (process %2); remove "
                                         "%3 as an administrator")
                              .arg(what)
                              .arg(pid)
                              .arg(path)},
                         notify::Priority::Warning);
            continue;
        }
        return QStringLiteral("%1 is in use by %2 (process %3); stop that logger first")
            .arg(what, program.isEmpty() ? QStringLiteral("another logger") : program)
            .arg(pid);
    }
    return std::nullopt;
}

// Readings are shown, never logged: a field check must not leave rows in the record.
class NoRows : public RowSink {
public:
    void append(const QDateTime &, const Readings &) override {}
};

// Opens each bus's port once and polls its instruments in turn, without the Daemon, the locks or
// the day folders. The result is the exit code: with three instruments and two answers it is 1,
// with three answers 0.
int poll_once(const Config &config)
{
    QTextStream out(stdout);
    int answered = 0;
    for (const Bus &bus : buses_of(config)) {
        QString error;
        std::unique_ptr<QSerialPort> port = open_port(bus.port, error);
        for (const Instrument &instrument : bus.instruments) {
            out << instrument.name << " (slave " << instrument.address << " on " << bus.port << "): ";
            // A port that did not open gives its error under each instrument on it, so the output
            // still names every one, and none of them counts as answered.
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
    // Failures are collected so that one run names every folder that cannot be made. mkpath() also
    // succeeds for a folder that exists, so a reload may call this again.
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
    make_lean_start();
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
        {"mqtt-logger", "This logger's name in the topics for --mqtt (default the host name).", "name"},
    });
    // parse() only records what was given, where process() would act on --help, --version and
    // errors and exit by itself. The checks below do that in this program's own wording.
    if (!parser.parse(QCoreApplication::arguments()))
        usage_error(parser.errorText());
    if (parser.isSet(help_option)) {
        QString text = parser.helpText();
        // Qt begins the help with the path the program was started by. Everything before "
        // [options]" is replaced, so "Usage: /usr/bin/varnek-logd [options]" becomes "Usage:
        // varnek-logd [options]".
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
    print_errors(config->warnings, notify::Priority::Warning);
    const MqttPlan mqtt = mqtt_plan(*config);
    // Comes before the locks and the folders, so a check can run beside a working logger and
    // leaves nothing on disk.
    if (parser.isSet("check")) {
        QTextStream(stdout) << plan_text(*config) << mqtt_plan_text(mqtt);
        return 0;
    }
    if (parser.isSet("once"))
        return poll_once(*config);
    // Declared before the daemon and the feed, and so destroyed after them: the locks are let go
    // only once both are gone.
    std::vector<std::unique_ptr<QLockFile>> locks;
    if (const std::optional<QString> refusal = lock_against_a_second_logger(*config, locks)) {
        print_errors({*refusal});
        return 1;
    }
    if (!make_default_folders(*config))
        return 1;

    ProcessSignals signals_;
    Daemon daemon(parser.isSet("verbose"));
    // The feed keeps a reference to the daemon, so it must be declared after it to be destroyed
    // first.
    Feed feed(daemon);
    QObject::connect(&signals_, &ProcessSignals::terminate, &app, [&daemon, &feed] {
        notify::stopping();
        notify::say(notify::Priority::Info, QStringLiteral("varnek-logd: stopping after the polls in progress"));
        // The order matters: the daemon stops first, its last outcomes are then delivered to the
        // feed, and only then is the feed stopped, after which it publishes nothing.
        daemon.stop();
        // The polls that ended while stopping are still on their way to the feed.
        QCoreApplication::sendPostedEvents();
        feed.stop();
        QCoreApplication::exit(0);
    });
    QObject::connect(&signals_, &ProcessSignals::hangup, &app, [&parser, &daemon, &feed] {
        QStringList reload_errors;
        const std::optional<Config> fresh = read_config(parser, reload_errors);
        // Both steps come before anything running is touched, so a bad file or folder leaves the
        // old configuration polling. A folder failure has already been printed by
        // make_default_folders().
        if (!fresh || !make_default_folders(*fresh)) {
            print_errors(reload_errors);
            notify::say(notify::Priority::Error,
                        QStringLiteral("varnek-logd: configuration not reloaded; polling on as before"));
            return;
        }
        print_errors(fresh->warnings, notify::Priority::Warning);
        // Pairs with the ready() at the end of this handler. No path returns between the two, even
        // when the feed fails to apply.
        notify::reloading();
        daemon.apply(*fresh);
        // Follows daemon.apply() because the feed publishes for the instruments the daemon has
        // now. A publisher that cannot start is reported here and polling goes on, whereas at the
        // start it ends the program.
        if (!feed.apply(mqtt_plan(*fresh), reload_errors))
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
        // Half the interval, in milliseconds: a count of 30000000 gives a tick every 15000 ms, and
        // alive() is asked about 30000 ms. The minimum of 1 matters because a QTimer of 0 fires on
        // every turn of the event loop.
        const qint64 half_ms = std::max<qint64>(1, interval.count() / 2000);
        // The timer runs on the main event loop, so a stuck main thread holds back the sign of
        // life just as a stuck bus thread does.
        QObject::connect(&watchdog, &QTimer::timeout, &daemon, [&daemon, half_ms] {
            if (daemon.alive(half_ms * 2))
                notify::watchdog();
        });
        watchdog.start(int(half_ms));
    }

    // Before daemon.apply(), so that a publisher that cannot start ends the program before any
    // polling begins, and the first outcomes find the feed in place.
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
