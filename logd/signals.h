#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM and SIGINT as `terminate`, SIGHUP as `reload`, delivered in the event loop. One at a time.
class DaemonSignals : public QObject {
    Q_OBJECT

public:
    DaemonSignals();
    ~DaemonSignals() override;
    DaemonSignals(const DaemonSignals &) = delete;
    DaemonSignals &operator=(const DaemonSignals &) = delete;

signals:
    void terminate();
    void reload();

private:
    QSocketNotifier *notifier = nullptr;
};
