#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

#include <optional>

// How the package's desktop programs (the monitor and the trend viewer) come up on the user's display. Each
// takes the command line's `arguments` as they were given, before QApplication removes its own.

// Whether the user chose Qt's platform (QT_QPA_PLATFORM, -platform NAME): then it is theirs to get right.
bool platform_chosen(const QStringList &arguments);

// Why the program cannot put up a window at all here (no graphical session), or nothing. Needs no QApplication:
// it is asked before one is made.
std::optional<QString> missing_display(const QStringList &arguments);

// While one lives, Qt failing to open the display that DISPLAY or WAYLAND_DISPLAY names ends the process with
// status 1 and one line on standard error naming it ("<program>: cannot open a window on DISPLAY=:5 …"),
// instead of Qt's abort; what goes to standard error meanwhile is held, and passed on when it goes. Does nothing
// where the user chose the platform. Made before the QApplication, gone after.
class DeadDisplayExit {
public:
    DeadDisplayExit(const QStringList &arguments, const char *program);
    ~DeadDisplayExit();
    DeadDisplayExit(const DeadDisplayExit &) = delete;
    DeadDisplayExit &operator=(const DeadDisplayExit &) = delete;
};

// The package's icon from the desktop theme where it is installed, else the one built in.
QIcon program_icon();

// Once the QApplication exists: every box and window of the run takes the package's icon, and the desktop ties
// the windows to the menu entry `desktop_file` ("varnek", "varnek-trend").
void take_desktop_identity(const QString &desktop_file);
