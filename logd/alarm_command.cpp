/*
 * Starts a program with its own process object and returns at once; what follows comes through Qt
 * signals on the event loop. A one-shot timer kills a program that runs too long, and the finished
 * handler then logs output and outcome. A program that did not start is reported by the error
 * handler instead. Either way the process object deletes itself, so several runs can overlap
 * without sharing state.
 */
#include "logd/alarm_command.h"

#include "logd/notify.h"

#include <QProcess>
#include <QTimer>

namespace {

// What the journal keeps of a command's output: enough to see why it failed, not a flood.
constexpr qsizetype kept_output = 4096;

} // namespace

void AlarmCommand::run(const QString &instrument, const QStringList &argv, const QProcessEnvironment &environment,
                       int timeout_s)
{
    auto *process = new QProcess(this);
    QProcessEnvironment full = QProcessEnvironment::systemEnvironment();
    // Event variables replace system ones of the same name. The removals come after this, so they
    // also hold for names passed in `environment`.
    full.insert(environment);
    // Nothing of the supervisor's own for the command: its lines are the logger's to say.
    full.remove(QStringLiteral("NOTIFY_SOCKET"));
    full.remove(QStringLiteral("WATCHDOG_USEC"));
    full.remove(QStringLiteral("WATCHDOG_PID"));
    process->setProcessEnvironment(full);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProgram(argv.front());
    process->setArguments(argv.mid(1));
    const QString who = QStringLiteral("%1: on_alarm %2").arg(instrument, argv.front());

    // The timer is a child of the process, so deleting the process also ends a limit still
    // running.
    auto *limit = new QTimer(process);
    limit->setSingleShot(true);
    auto timed_out = std::make_shared<bool>(false);
    connect(limit, &QTimer::timeout, process, [process, timed_out] {
        *timed_out = true;
        process->kill();
    });
    connect(process, &QProcess::finished, this,
            [process, who, timeout_s, timed_out](int code, QProcess::ExitStatus status) {
                QByteArray output = process->readAll();
                if (output.size() > kept_output)
                    output = output.left(kept_output) + "…";
                for (const QByteArray &line : output.trimmed().split('\n')) {
                    if (!line.trimmed().isEmpty())
                        notify::say(notify::Priority::Info, who + QStringLiteral(": ") + QString::fromUtf8(line));
                }
                // Tested first, because a killed process also ends as a crash and would otherwise
                // be reported as one.
                if (*timed_out)
                    notify::say(notify::Priority::Error,
                                who + QStringLiteral(" killed after %1 s, its time limit").arg(timeout_s));
                else if (status != QProcess::NormalExit)
                    notify::say(notify::Priority::Error, who + QStringLiteral(" crashed"));
                else if (code != 0)
                    notify::say(notify::Priority::Error, who + QStringLiteral(" failed with exit status %1").arg(code));
                process->deleteLater();
            });
    connect(process, &QProcess::errorOccurred, this, [process, who](QProcess::ProcessError error) {
        // Other errors, the crash after kill() among them, are followed by finished, which reports
        // and deletes. After a failed start finished does not come, so both are done here.
        if (error != QProcess::FailedToStart)
            return;
        notify::say(notify::Priority::Error, who + QStringLiteral(" could not start: ") + process->errorString());
        process->deleteLater();
    });
    // Connected before this call, since a failed start may be signalled from within it.
    // deleteLater() waits for the event loop, so `limit` still exists on the next line.
    process->start();
    limit->start(timeout_s * 1000);
}
