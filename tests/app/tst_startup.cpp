/*
 * Runs the start-up procedure inside the test process with scripted dialog answers, then compares
 * the dialogs met, the values handed to the window factory, the returned status and the log files
 * left behind. The port listing and the window factory in StartupDeps are replaced by lambdas, so
 * control can come back into the test at two points, to check the splash screen and to note the
 * arguments. A second table exercises the display check by itself, with environment variables set
 * around one call.
 */
#include "app/startup.h"
#include "desktop/desktop_startup.h"
#include "log/reading_log.h"
#include "tests/support/pty_pair.h"
#include "tests/ui/dialog_driver.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSplashScreen>
#include <QTemporaryDir>
#include <QTest>

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void sequence_data();
    void sequence();
    void missing_display_data();
    void missing_display();
};

namespace {
// Dialog descriptions as DialogDriver notes them; "*" stands for any text, "<pty>" and "<folder>" for the run's.
const QString no_device = QStringLiteral("box|Error|No communication device detected.|Critical|OK|-");
const QString port_dialog = QStringLiteral("item|Setup|Select COM Port:|ttyV0,ttyV1 at ttyV0, fixed|-");
const QString interval_dialog = QStringLiteral("int|Setup|Log Interval (Seconds):|5 in 1..3600 step 1|-");
const QString notice =
    QStringLiteral("box|Select Folder|Please select a folder to save the CSV log file.|NoIcon|Continue|-");
const QString folder_dialog = QStringLiteral("folder|Select Log Storage Path|folders only|-");
const QString absent_port = QStringLiteral("/nonexistent/ttyV9");
} // namespace

// Answers and dialogs pair up by position. An empty window_args means the window factory must not
// be reached, and those rows allow no log file either.
void TestStartup::sequence_data()
{
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("dialogs");
    QTest::addColumn<QString>("window_args");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("log_files");

    const QStringList two_ports = {QStringLiteral("ttyV0"), QStringLiteral("ttyV1")};
    QTest::newRow("no port") << QStringList() << QStringList{"accept"} << QStringList{no_device} << "" << 0 << 0;
    // Cancelling the port choice does not end the run at once: the interval dialog still follows,
    // and although it is accepted, no folder is asked for.
    QTest::newRow("port dialog cancelled")
        << two_ports << QStringList{"reject", "accept"} << QStringList{port_dialog, interval_dialog} << "" << 0 << 0;
    QTest::newRow("interval dialog cancelled")
        << two_ports << QStringList{"accept", "reject"} << QStringList{port_dialog, interval_dialog} << "" << 0 << 0;
    QTest::newRow("notice closed, folder cancelled")
        << two_ports << QStringList{"accept", "accept", "close", "reject"}
        << QStringList{port_dialog, interval_dialog, notice, folder_dialog} << "" << 0 << 0;
    // The factory is called with the port that cannot be opened, so window_args is filled and one
    // log file exists although no window appears. The 5 is the interval dialog's preset value,
    // accepted unchanged.
    QTest::newRow("port cannot be opened")
        << QStringList{absent_port} << QStringList{"accept", "accept", "accept", "folder", "accept"}
        << QStringList{"item|Setup|Select COM Port:|" + absent_port + " at " + absent_port + ", fixed|-",
                       interval_dialog, notice, folder_dialog,
                       "box|Error|Failed to open port: ?*|Critical|OK|TWLMonitorRaw"}
        << "5," + absent_port + ",<folder>" << 0 << 1;
    QTest::newRow("window closed") << QStringList{"<pty>"}
                                   << QStringList{"accept", "accept", "accept", "folder", "close"}
                                   << QStringList{"item|Setup|Select COM Port:|<pty> at <pty>, fixed|-",
                                                  interval_dialog, notice, folder_dialog, "window|Varnek"}
                                   << "5,<pty>,<folder>" << 0 << 1;
}

void TestStartup::sequence()
{
    QFETCH(QStringList, ports);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, dialogs);
    QFETCH(QString, window_args);
    QFETCH(int, status);
    QFETCH(int, log_files);

    PtyPair pty;
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const auto actual = [&](QString text) {
        return text.replace(QLatin1String("<pty>"), pty.slave_path()).replace(QLatin1String("<folder>"), folder.path());
    };
    for (QString &port : ports)
        port = actual(port);

    StartupDeps deps;
    QElapsedTimer since_start;
    bool splash_checked = false;
    deps.list_ports = [&] {
        // The splash has had its second and is gone before the ports are listed.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            // The splash must still exist as a hidden widget when the ports are listed. If none is
            // found, splash_checked stays false and the test fails after the run.
            if (auto *splash = qobject_cast<QSplashScreen *>(widget)) {
                splash_checked = splash->isHidden() && splash->pixmap().size() == QSize(600, 300) &&
                                 splash->message() == QLatin1String("Varnek Starting...");
            }
        }
        splash_checked = splash_checked && since_start.elapsed() >= 990;
        return ports;
    };
    QString made_with;
    // A copy of the default factory, taken before the member is replaced; calling deps.make_window
    // inside the lambda would call the lambda again without end.
    const auto make_window = deps.make_window;
    deps.make_window = [&](int n_seconds, const QString &port, const QString &save_dir, int &status) {
        // The two-argument arg() fills %2 and %3 in one pass, so a percent sign and digit in the
        // port name are not taken for a place marker.
        made_with = QStringLiteral("%1,%2,%3").arg(n_seconds).arg(port, save_dir);
        return make_window(n_seconds, port, save_dir, status);
    };

    const DialogDriver driver(answers, folder.path());
    // Started last, so that list_ports measures the time spent in run_startup and not the setup.
    // The driver must exist by now, because run_startup waits for its dialogs to be answered.
    since_start.start();
    QCOMPARE(run_startup(deps), status);

    QVERIFY(splash_checked);
    const QStringList seen = driver.seen();
    // Compared first because a failed QCOMPARE leaves the function, which keeps dialogs[i] below
    // within range.
    QCOMPARE(seen.size(), dialogs.size());
    for (int i = 0; i < seen.size(); ++i) {
        // The pattern has to cover the whole description; ?* in a row asks for at least one
        // character.
        const QRegularExpression expected(QRegularExpression::fromWildcard(actual(dialogs[i]), Qt::CaseSensitive));
        QVERIFY2(expected.match(seen[i]).hasMatch(), qPrintable(seen[i] + "\n   expected " + actual(dialogs[i])));
    }
    QCOMPARE(made_with, actual(window_args));
    // A box with the desktop's generic icon looks like another program's.
    QCOMPARE(driver.seen_without_icon(), QStringList());

    const QStringList logs = QDir(folder.path()).entryList({QStringLiteral("TWL_Log_*.csv")}, QDir::Files);
    QCOMPARE(logs.size(), log_files);
    for (const QString &name : logs) {
        QFile log(folder.filePath(name));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // Byte order mark and header row only: nothing answers on the pseudo-terminal, so no data
        // row is expected.
        QCOMPARE(log.readAll(), "\xEF\xBB\xBF" + header_row(data_config));
    }
}

void TestStartup::missing_display_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("wayland_display");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("refused");

    // The common X11 session sets DISPLAY alone; a Wayland one may set only WAYLAND_DISPLAY.
    QTest::newRow("DISPLAY only") << ":0"
                                  << ""
                                  << "" << QStringList() << false;
    QTest::newRow("WAYLAND_DISPLAY only") << ""
                                          << "wayland-0"
                                          << "" << QStringList() << false;
    QTest::newRow("both") << ":0"
                          << "wayland-0"
                          << "" << QStringList() << false;
    QTest::newRow("neither") << ""
                             << ""
                             << "" << QStringList() << true;
    // A platform chosen in the environment, or with either spelling of the option below, makes the
    // missing display variables acceptable.
    QTest::newRow("neither, platform in the environment") << ""
                                                          << ""
                                                          << "offscreen" << QStringList() << false;
    QTest::newRow("neither, -platform") << ""
                                        << ""
                                        << "" << QStringList{"-platform", "offscreen"} << false;
    QTest::newRow("neither, --platform") << ""
                                         << ""
                                         << "" << QStringList{"--platform", "offscreen"} << false;
}

void TestStartup::missing_display()
{
    QFETCH(QString, display);
    QFETCH(QString, wayland_display);
    QFETCH(QString, platform);
    QFETCH(QStringList, arguments);
    QFETCH(bool, refused);

    // This process runs on the platform the suite chose; only the check sees the row's session.
    const QByteArray suite_platform = qgetenv("QT_QPA_PLATFORM");
    // An empty value removes the variable, so empty cells in the table stand for absent variables.
    const auto set = [](const char *name, const QString &value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value.toLocal8Bit());
    };
    set("DISPLAY", display);
    set("WAYLAND_DISPLAY", wayland_display);
    set("QT_QPA_PLATFORM", platform);
    // The leading :: reaches the function under test; without it the name would find this slot,
    // which takes no arguments.
    const std::optional<QString> why = ::missing_display(arguments);
    // Put back before the first comparison, because a failed one returns from the slot at once.
    qputenv("QT_QPA_PLATFORM", suite_platform);

    QCOMPARE(why.has_value(), refused);
    if (why)
        QCOMPARE(*why,
                 QStringLiteral("needs a graphical desktop session, and neither DISPLAY nor WAYLAND_DISPLAY is set"));
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
