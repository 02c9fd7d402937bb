#pragma once

#include "process/process_signals.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

// While it lives, SIGTERM, SIGINT and SIGHUP end the run the way the operator would: once the monitor window
// is there they close it (port closed, its lock released, the event loop returns 0); before that they cancel
// the dialog that is up and every one that follows, so the start-up ends as it does on Cancel. It also makes a
// write to a closed standard output fail instead of ending the process. One at a time; needs a QApplication.
class QuitSignals : public QObject {
public:
    QuitSignals();
    QuitSignals(const QuitSignals &) = delete;
    QuitSignals &operator=(const QuitSignals &) = delete;

    // The window that a signal closes from now on.
    void set_window(QWidget *window);

private:
    void quit();

    QPointer<QWidget> window;
    ProcessSignals signals_;
};
