#pragma once

#include <QObject>

class QSocketNotifier;

// While it lives, SIGTERM, SIGINT and SIGHUP no longer end the process but are handed to the event loop:
// `terminate` for SIGTERM or SIGINT, `hangup` for a SIGHUP that came alone. A signal that whoever started the
// process ignores (nohup ignores SIGHUP) stays ignored: that was asked for. A write to a pipe whose reader has gone
// fails instead of ending the process. One at a time; needs a QCoreApplication.
class ProcessSignals : public QObject {
    Q_OBJECT

public:
    ProcessSignals();
    ~ProcessSignals() override;
    ProcessSignals(const ProcessSignals &) = delete;
    ProcessSignals &operator=(const ProcessSignals &) = delete;

signals:
    void terminate();
    void hangup();

private:
    QSocketNotifier *notifier = nullptr;
};
