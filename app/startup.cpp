#include "app/startup.h"

#include "app/quit_signals.h"
#include "link/serial.h"
#include "ui/monitor_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSplashScreen>
#include <QThread>

StartupDeps::StartupDeps()
    : list_ports(::list_ports), make_window([](int n_seconds, const QString &port, const QString &save_dir) {
          return std::unique_ptr<QMainWindow>(std::make_unique<TWLMonitorRaw>(n_seconds, port, save_dir));
      })
{
}

std::optional<QString> missing_display(const QStringList &arguments)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // A platform the user chose (QT_QPA_PLATFORM, -platform) is theirs to get right; without one Qt looks for
    // an X11 or Wayland session, and with neither it aborts and leaves a core dump.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || arguments.contains(QStringLiteral("-platform")) ||
        arguments.contains(QStringLiteral("--platform")))
        return std::nullopt;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QStringLiteral("needs a graphical desktop session, and neither DISPLAY nor WAYLAND_DISPLAY is set");
#else
    Q_UNUSED(arguments);
#endif
    return std::nullopt;
}

int run_startup(const StartupDeps &deps)
{
    // Before the splash, so that a signal never finds the run without it.
    QuitSignals quit_signals;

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

    std::unique_ptr<QMainWindow> window;
    try {
        window = deps.make_window(n_seconds, port, folder);
    } catch (const EndOfRun &end) {
        return end.status;
    }
    quit_signals.set_window(window.get());
    window->show();
    return QApplication::exec();
}
