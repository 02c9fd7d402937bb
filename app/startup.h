#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// What the start-up procedure needs from outside the dialogs. The program always uses the defaults: the
// system's serial ports and the real monitor window.
struct StartupDeps {
    std::function<QStringList()> list_ports;
    // The log made, the port open and polling started; or nullptr, with the exit `status` set, after telling the
    // operator why the run cannot go on.
    std::function<std::unique_ptr<QMainWindow>(int n_seconds, const QString &port, const QString &save_dir,
                                               int &status)>
        make_window;

    StartupDeps();
};

// Splash, port check, the three settings, then the monitor window until it is closed, or until SIGTERM,
// SIGINT or SIGHUP (see QuitSignals). Needs a QApplication; returns the process exit status.
int run_startup(const StartupDeps &deps = StartupDeps());
