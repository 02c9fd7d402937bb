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

// Why the program cannot put up a window at all here (no graphical session), or nothing; `arguments` are the
// command line's. Needs no QApplication: it is asked before one is made.
std::optional<QString> missing_display(const QStringList &arguments);

// While one lives, Qt failing to open the display that DISPLAY or WAYLAND_DISPLAY names ends the process with
// status 1 and one line on standard error naming it ("varnek: cannot open a window on DISPLAY=:5 …"), instead
// of Qt's abort; what goes to standard error meanwhile is held, and passed on when it goes. Does nothing where
// the user chose the platform (`arguments` are the command line's). Made before the QApplication, gone after.
class DeadDisplayExit {
public:
    explicit DeadDisplayExit(const QStringList &arguments);
    ~DeadDisplayExit();
    DeadDisplayExit(const DeadDisplayExit &) = delete;
    DeadDisplayExit &operator=(const DeadDisplayExit &) = delete;
};

// Splash, port check, the three settings, then the monitor window until it is closed, or until SIGTERM,
// SIGINT or SIGHUP (see QuitSignals). Needs a QApplication; returns the process exit status.
int run_startup(const StartupDeps &deps = StartupDeps());
