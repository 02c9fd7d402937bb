#include "app/startup.h"

#include "app/quit_signals.h"
#include "link/serial.h"
#include "ui/monitor_window.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QInputDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSplashScreen>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

StartupDeps::StartupDeps()
    : list_ports(::list_ports),
      make_window([](int n_seconds, const QString &port, const QString &save_dir, int &status) {
          return std::unique_ptr<QMainWindow>(open_monitor(n_seconds, port, save_dir, status));
      })
{
}

namespace {
// A platform the user chose (QT_QPA_PLATFORM, -platform) is theirs to get right; without one Qt looks for an
// X11 or Wayland session, and where it finds none it can open it aborts and leaves a core dump.
bool platform_chosen(const QStringList &arguments)
{
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || arguments.contains(QStringLiteral("-platform")) ||
           arguments.contains(QStringLiteral("--platform"));
}

bool exit_installed = false;
QtMessageHandler handler_before_display = nullptr;
// Standard error while Qt opens the display, and where it went before.
int held_errors = -1;
int standard_error = -1;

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
                 "varnek: cannot open a window on %s: no display server there lets this user in (a session "
                 "that has ended, or another user's)\n",
                 named.join(QStringLiteral(" or ")).toLocal8Bit().constData());
    std::fflush(stderr);
    // Qt is half made at this point: nothing of it may run on the way out.
    std::_Exit(1);
}

// The desktop theme's icon where the program is installed, else the one built in: without an install the
// theme has none, and every box would show the desktop's generic one.
QIcon program_icon()
{
    QIcon built_in;
    for (int size : {16, 32, 48, 64, 128, 256})
        built_in.addFile(QStringLiteral(":/icons/%1x%1/varnek.png").arg(size), QSize(size, size));
    return QIcon::fromTheme(QStringLiteral("varnek"), built_in);
}
} // namespace

std::optional<QString> missing_display(const QStringList &arguments)
{
    if (platform_chosen(arguments))
        return std::nullopt;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QStringLiteral("needs a graphical desktop session, and neither DISPLAY nor WAYLAND_DISPLAY is set");
    return std::nullopt;
}

DeadDisplayExit::DeadDisplayExit(const QStringList &arguments)
{
    if (platform_chosen(arguments))
        return;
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

int run_startup(const StartupDeps &deps)
{
    // Before the splash, so that a signal never finds the run without it.
    QuitSignals quit_signals;
    // Every box and window of the run takes it from here.
    QApplication::setWindowIcon(program_icon());

    QPixmap splash_pixmap(600, 300);
    splash_pixmap.fill(Qt::darkGray);
    QSplashScreen splash(splash_pixmap);
    splash.showMessage(QStringLiteral("Varnek Starting..."), Qt::AlignCenter, Qt::white);
    splash.show();
    QApplication::processEvents();
    // Deliberately not processing events: the splash stays as painted for this second.
    QThread::sleep(1);
    splash.close();

    const QStringList ports = deps.list_ports();
    if (ports.isEmpty()) {
        QMessageBox::critical(nullptr, QStringLiteral("Error"), QStringLiteral("No communication device detected."));
        return 0;
    }

    bool port_chosen = false;
    const QString port = QInputDialog::getItem(nullptr, QStringLiteral("Setup"), QStringLiteral("Select COM Port:"),
                                               ports, 0, false, &port_chosen);
    bool interval_chosen = false;
    const int n_seconds = QInputDialog::getInt(
        nullptr, QStringLiteral("Setup"), QStringLiteral("Log Interval (Seconds):"), 5, 1, 3600, 1, &interval_chosen);
    if (!port_chosen || !interval_chosen)
        return 0;

    QMessageBox notice;
    notice.setWindowTitle(QStringLiteral("Select Folder"));
    notice.setText(QStringLiteral("Please select a folder to save the CSV log file."));
    notice.addButton(QStringLiteral("Continue"), QMessageBox::AcceptRole);
    // However the notice is dismissed, the folder is asked for next.
    notice.exec();

    const QString folder = QFileDialog::getExistingDirectory(nullptr, QStringLiteral("Select Log Storage Path"));
    if (folder.isEmpty())
        return 0;

    int status = 0;
    const std::unique_ptr<QMainWindow> window = deps.make_window(n_seconds, port, folder, status);
    if (!window)
        return status;
    quit_signals.set_window(window.get());
    window->show();
    return QApplication::exec();
}
