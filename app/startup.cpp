#include "app/startup.h"

#include "app/quit_signals.h"
#include "desktop/desktop_startup.h"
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
    : list_ports(::list_ports),
      make_window([](int n_seconds, const QString &port, const QString &save_dir, int &status) {
          return std::unique_ptr<QMainWindow>(open_monitor(n_seconds, port, save_dir, status));
      })
{
}

int run_startup(const StartupDeps &deps)
{
    // Before the splash, so that a signal never finds the run without it.
    QuitSignals quit_signals;
    // Every box and window of the run takes the icon from here.
    take_desktop_identity(QStringLiteral("varnek"));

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
