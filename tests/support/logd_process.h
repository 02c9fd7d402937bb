#pragma once

// The one fixture for varnek-logd run by a test. The test's target defines VARNEK_LOGD_PATH.

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

// varnek-logd as a separate process, the way systemd runs it; its standard error is kept for the test.
class Logd {
public:
    Logd(const QStringList &arguments,
         const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(VARNEK_LOGD_PATH), arguments);
        process.waitForStarted(10000);
    }
    // Run as the unprivileged user nobody when the test runs as root, as CI does: the service runs as a user of
    // its own, and root's rights hide faults that such a user meets (a device another thread holds open is
    // refused to any other user, never to root).
    struct AsServiceUser {};
    Logd(AsServiceUser, const QStringList &arguments)
    {
        if (::geteuid() == 0)
            process.start(QStringLiteral("setpriv"), QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                                 QStringLiteral(VARNEK_LOGD_PATH)} +
                                                         arguments);
        else
            process.start(QStringLiteral(VARNEK_LOGD_PATH), arguments);
        process.waitForStarted(10000);
    }
    ~Logd()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    qint64 pid() const { return process.processId(); }
    void signal(int number) const { ::kill(pid_t(process.processId()), number); }
    // Standard error so far.
    QString said()
    {
        err += QString::fromUtf8(process.readAllStandardError());
        return err;
    }
    // Waits until standard error holds `text`.
    bool wait_for(const QString &text, int timeout_ms)
    {
        QElapsedTimer waited;
        waited.start();
        while (!said().contains(text) && waited.elapsed() < timeout_ms)
            process.waitForReadyRead(100);
        return said().contains(text);
    }
    // The exit status after the process has ended by itself within `timeout_ms`; -1 otherwise.
    int finished(int timeout_ms)
    {
        if (!process.waitForFinished(timeout_ms) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        said();
        return process.exitCode();
    }

    // SIGTERM, and whether it then ended with status 0 within 20 s.
    bool stop()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        const bool ended = process.waitForFinished(20000) && process.exitCode() == 0;
        said();
        return ended;
    }
    // Standard error so far, a line each.
    QStringList lines() { return said().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

    QProcess process;

private:
    QString err;
};
