#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// varnek-sim as a separate process serving on a new pseudo-terminal, the way an operator would run it.
// Killed when it goes out of scope.
class SimProcess {
public:
    // `program` is the simulator's executable; `arguments` are added to "--pty --quiet".
    SimProcess(const QString &program, const QStringList &arguments)
    {
        // Its own complaints (bad arguments, a failing line) belong in our error output, not lost in a pipe.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, QStringList{QStringLiteral("--pty"), QStringLiteral("--quiet")} + arguments);
        if (!process_.waitForStarted(10000)) {
            error_ = process_.errorString();
            return;
        }
        while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
        }
        const QString line = QString::fromLocal8Bit(process_.readLine()).trimmed();
        const QString prefix = QStringLiteral("varnek-sim: serving on ");
        if (line.startsWith(prefix))
            path_ = line.mid(prefix.size());
        else
            error_ = QStringLiteral("unexpected first line \"%1\"").arg(line);
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // The pseudo-terminal to open as the serial port; empty when the simulator did not come up.
    QString path() const { return path_; }
    QString error() const { return error_; }
    qint64 pid() const { return process_.processId(); }

    // Ends the simulator at once; its end of the line closes, as when an adapter is pulled out.
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.kill();
        process_.waitForFinished(10000);
    }

private:
    QProcess process_;
    QString path_;
    QString error_;
};
