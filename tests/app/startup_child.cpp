// The program's own start-up procedure, run as a process of its own with the operator's answers given by
// DialogDriver: startup_child <port> <folder>. The port list holds only <port>, and the window polls every
// second. Writes "listing ports" to standard error as the ports are listed, and "window made" once the monitor
// window holds its port. Without <folder> nobody answers: the port dialog stays up.
#include "app/startup.h"
#include "tests/ui/dialog_driver.h"

#include <QApplication>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString port = args.value(1);
    const QString folder = args.value(2);

    std::unique_ptr<DialogDriver> driver;
    if (!folder.isEmpty()) {
        driver = std::make_unique<DialogDriver>(QStringList{QStringLiteral("accept"), QStringLiteral("accept"),
                                                            QStringLiteral("accept"), QStringLiteral("folder")},
                                                folder);
    }
    StartupDeps deps;
    deps.list_ports = [&port] {
        std::fputs("listing ports\n", stderr);
        return QStringList{port};
    };
    const auto make_window = deps.make_window;
    deps.make_window = [&](int, const QString &chosen_port, const QString &save_dir, int &status) {
        auto window = make_window(1, chosen_port, save_dir, status);
        // The driver would close the window as an unanswered one; from here only signals end the run.
        driver.reset();
        std::fputs("window made\n", stderr);
        return window;
    };
    return run_startup(deps);
}
