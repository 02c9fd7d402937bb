#include "desktop/desktop_startup.h"

#include <QApplication>
#include <QFile>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
bool exit_installed = false;
QtMessageHandler handler_before_display = nullptr;
// Standard error while Qt opens the display, and where it went before.
int held_errors = -1;
int standard_error = -1;
// The program that says so, "varnek" or "varnek-trend".
const char *program_name = "varnek";

void exit_on_dead_display(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type != QtFatalMsg) {
        handler_before_display(type, context, text);
        return;
    }
    // What Qt and the X library said on the way (several lines, ending in "Reinstalling the application may
    // fix this problem") is only noise once the program has said what is wrong.
    ::dup2(standard_error, STDERR_FILENO);
    QStringList named;
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!qEnvironmentVariableIsEmpty(name))
            named << QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name));
    }
    std::fprintf(stderr,
                 "%s: cannot open a window on %s: no display server there lets this user in (a session "
                 "that has ended, or another user's)\n",
                 program_name, named.join(QStringLiteral(" or ")).toLocal8Bit().constData());
    std::fflush(stderr);
    // Qt is half made at this point: nothing of it may run on the way out.
    std::_Exit(1);
}

} // namespace

// Without an install the theme has none, and every box would show the desktop's generic one.
QIcon program_icon()
{
    QIcon built_in;
    for (int size : {16, 32, 48, 64, 128, 256})
        built_in.addFile(QStringLiteral(":/icons/%1x%1/varnek.png").arg(size), QSize(size, size));
    return QIcon::fromTheme(QStringLiteral("varnek"), built_in);
}

// Without a platform chosen Qt looks for an X11 or Wayland session, and where it finds none it can open it aborts
// and leaves a core dump.
bool platform_chosen(const QStringList &arguments)
{
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || arguments.contains(QStringLiteral("-platform")) ||
           arguments.contains(QStringLiteral("--platform"));
}

std::optional<QString> missing_display(const QStringList &arguments)
{
    if (platform_chosen(arguments))
        return std::nullopt;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QStringLiteral("needs a graphical desktop session, and neither DISPLAY nor WAYLAND_DISPLAY is set");
    return std::nullopt;
}

DeadDisplayExit::DeadDisplayExit(const QStringList &arguments, const char *program)
{
    if (platform_chosen(arguments))
        return;
    program_name = program;
    std::fflush(stderr);
    held_errors = ::memfd_create("varnek-start-errors", MFD_CLOEXEC);
    standard_error = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    // The X library writes its own lines to standard error, past any message handler.
    if (held_errors >= 0 && standard_error >= 0)
        ::dup2(held_errors, STDERR_FILENO);
    handler_before_display = qInstallMessageHandler(exit_on_dead_display);
    exit_installed = true;
}

DeadDisplayExit::~DeadDisplayExit()
{
    if (!std::exchange(exit_installed, false))
        return;
    qInstallMessageHandler(handler_before_display);
    std::fflush(stderr);
    if (standard_error >= 0) {
        ::dup2(standard_error, STDERR_FILENO);
        ::close(std::exchange(standard_error, -1));
    }
    if (held_errors >= 0) {
        // The display opened: whatever was said meanwhile was not about a failure, and goes out as it came.
        QFile held;
        if (held.open(held_errors, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) && held.seek(0)) {
            const QByteArray said = held.readAll();
            std::fwrite(said.constData(), 1, std::size_t(said.size()), stderr);
        }
        held_errors = -1;
    }
}

void take_desktop_identity(const QString &desktop_file)
{
    QApplication::setWindowIcon(program_icon());
    QGuiApplication::setDesktopFileName(desktop_file);
}
