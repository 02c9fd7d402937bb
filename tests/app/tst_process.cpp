#include "log/log_format.h"
#include "tests/support/pty_pair.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

class TestProcess : public QObject {
    Q_OBJECT

private slots:
    void signal_closes_the_window_data();
    void signal_closes_the_window();
    void signal_during_startup_cancels_it();
    void closed_standard_output_is_not_fatal();
    void without_a_display_data();
    void without_a_display();
    void trend_viewer_without_a_display_data();
    void trend_viewer_without_a_display();
};

namespace {

// Where QSerialPort puts the lock of `device` on this system: "LCK..pts_3" for /dev/pts/3, in the first of
// these folders that it finds usable.
QString lock_file_name(const QString &device)
{
    QString name = device;
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    return QStringLiteral("LCK..") + name.replace(QLatin1Char('/'), QLatin1Char('_'));
}

QString existing_lock_file(const QString &device)
{
    for (const char *folder : {"/var/lock", "/run/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp"}) {
        const QString path = QDir(QString::fromLatin1(folder)).filePath(lock_file_name(device));
        if (QFile::exists(path))
            return path;
    }
    return QString();
}

// The program's start-up procedure in a process of its own on the pty, answered up to the monitor window, or
// with no `folder` left at its port dialog. Returns once the child has written `line` to standard error, or
// false with what it wrote in `why`.
bool start_child(QProcess &child, const PtyPair &pty, const QString &folder, const QByteArray &line, QString &why)
{
    // A copy of the master in the child would keep the line up after the test has hung up its end.
    ::fcntl(pty.master_fd(), F_SETFD, FD_CLOEXEC);
    child.setReadChannel(QProcess::StandardError);
    child.start(QStringLiteral(STARTUP_CHILD_PATH), {pty.slave_path(), folder});
    QByteArray errors;
    QElapsedTimer waited;
    waited.start();
    while (!errors.contains(line + '\n') && waited.elapsed() < 30000) {
        if (!child.waitForReadyRead(1000) && child.state() == QProcess::NotRunning)
            break;
        errors += child.readAllStandardError();
    }
    why = QString::fromLocal8Bit(errors);
    return errors.contains(line + '\n');
}

// An X display number that no server on this machine listens on, as ":N".
QString unused_x_display()
{
    QFile sockets(QStringLiteral("/proc/net/unix"));
    const QByteArray listening = sockets.open(QIODevice::ReadOnly) ? sockets.readAll() : QByteArray();
    for (int n = 87;; ++n) {
        const QByteArray socket = "/tmp/.X11-unix/X" + QByteArray::number(n);
        if (!QFile::exists(QString::fromLatin1(socket)) && !listening.contains(socket + '\n'))
            return QStringLiteral(":%1").arg(n);
    }
}

// An X server on display `number` that turns every client away, as a server does a user without its
// authority (`sudo varnek`): the client library prints the server's reason itself. Serves until destroyed.
class RefusingXServer {
public:
    explicit RefusingXServer(int number)
    {
        ::mkdir("/tmp/.X11-unix", 01777);
        path_ = "/tmp/.X11-unix/X" + std::to_string(number);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0) {
            ::close(listener_);
            listener_ = -1;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~RefusingXServer()
    {
        if (listener_ < 0)
            return;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    RefusingXServer(const RefusingXServer &) = delete;
    RefusingXServer &operator=(const RefusingXServer &) = delete;

    bool listening() const { return listener_ >= 0; }

private:
    void serve()
    {
        for (int client; (client = ::accept(listener_, nullptr, nullptr)) >= 0; ::close(client)) {
            char setup[12];
            if (::recv(client, setup, sizeof setup, MSG_WAITALL) != ssize_t(sizeof setup))
                continue;
            // Setup failed: reason length, protocol 11.0, then the reason padded to 4 bytes.
            const std::string reason = "No protocol specified";
            std::string reply{0, char(reason.size()), 11, 0, 0, 0, char((reason.size() + 3) / 4), 0};
            reply += reason + std::string((4 - reason.size() % 4) % 4, '\0');
            (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    std::string path_;
    int listener_ = -1;
    std::thread thread_;
};

// True once `pid` handles `signal` itself: the program is past the point where it sets that up.
bool catches(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

} // namespace

void TestProcess::signal_closes_the_window_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("nohup");
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT) << false;
    QTest::newRow("SIGHUP (terminal gone)") << int(SIGHUP) << false;
    // Started with SIGHUP ignored: the hang-up passes unnoticed, and SIGTERM still closes the window.
    QTest::newRow("SIGHUP under nohup, then SIGTERM") << int(SIGHUP) << true;
}

void TestProcess::signal_closes_the_window()
{
    QFETCH(int, signal);
    QFETCH(bool, nohup);
    PtyPair pty;
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QProcess child;
    if (nohup)
        child.setChildProcessModifier([] { std::signal(SIGHUP, SIG_IGN); });
    QString why;
    QVERIFY2(start_child(child, pty, folder.path(), "window made", why), qPrintable(why));
    // Where QSerialPort found no lock folder it keeps no lock; the rest still holds.
    const QString lock = existing_lock_file(pty.slave_path());
    if (lock.isEmpty())
        qInfo("no lock file for %s in any lock folder: the lock is not checked", qPrintable(pty.slave_path()));

    // The instrument never answers, so the signal is as likely to come during a blocked read as between polls.
    QTest::qWait(1500);
    QCOMPARE(::kill(pid_t(child.processId()), signal), 0);
    if (nohup) {
        QVERIFY(!child.waitForFinished(2000));
        QVERIFY(lock.isEmpty() || QFile::exists(lock));
        QCOMPARE(::kill(pid_t(child.processId()), SIGTERM), 0);
    }
    QVERIFY2(child.waitForFinished(10000), "the program did not end");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(lock.isEmpty() || !QFile::exists(lock), qPrintable(lock));
    // A signal during a blocked read ends the run; it is no failure of the poll.
    QCOMPARE(child.readAllStandardOutput(), QByteArray());
    pollfd line{pty.master_fd(), POLLIN, 0};
    QCOMPARE(::poll(&line, 1, 0), 1);
    QVERIFY(line.revents & POLLHUP);
}

void TestProcess::signal_during_startup_cancels_it()
{
    PtyPair pty;
    QProcess child;
    QString why;
    QVERIFY2(start_child(child, pty, QString(), "listing ports", why), qPrintable(why));

    // The port dialog is up, or comes up before the signal is seen; the interval dialog would follow it.
    QCOMPARE(::kill(pid_t(child.processId()), SIGTERM), 0);
    QVERIFY2(child.waitForFinished(10000), "the program did not end");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput(), QByteArray());
    QCOMPARE(existing_lock_file(pty.slave_path()), QString());
}

void TestProcess::closed_standard_output_is_not_fatal()
{
    PtyPair pty;
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // `program | head -n1`: standard output is a pipe whose reader goes away after the first line.
    int out[2];
    QCOMPARE(::pipe2(out, O_CLOEXEC), 0);
    QProcess child;
    child.setChildProcessModifier([&out] { ::dup2(out[1], STDOUT_FILENO); });
    QString why;
    const bool started = start_child(child, pty, folder.path(), "window made", why);
    ::close(out[1]);
    QFile reader;
    QVERIFY(reader.open(out[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    QVERIFY2(started, qPrintable(why));

    // The line hangs up, so every poll ends in a "Comm Error: " line.
    pty.close_master();
    pollfd line_out{int(reader.handle()), POLLIN, 0};
    QVERIFY2(::poll(&line_out, 1, 10000) == 1, "no line on standard output");
    QVERIFY(reader.readLine().startsWith("Comm Error: "));
    reader.close();

    // At one poll a second, at least two more lines go into the closed pipe.
    QTest::qWait(3500);
    QCOMPARE(child.state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(child.processId()), SIGTERM), 0);
    QVERIFY2(child.waitForFinished(10000), "the program did not end");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

void TestProcess::without_a_display_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    // What the one line on standard error must name.
    QTest::addColumn<QString>("named");

    const QString neither = QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    QTest::newRow("no DISPLAY, no WAYLAND_DISPLAY") << QStringList() << QStringList() << 1 << neither;
    QTest::newRow("both empty") << QStringList{"DISPLAY=", "WAYLAND_DISPLAY="} << QStringList() << 1 << neither;
    // A stale session: set, but nothing answers there.
    const QString display = QStringLiteral("DISPLAY=") + unused_x_display();
    const QString wayland = QStringLiteral("WAYLAND_DISPLAY=varnek-test-no-compositor");
    QTest::newRow("DISPLAY with no X server") << QStringList{display} << QStringList() << 1 << display;
    QTest::newRow("WAYLAND_DISPLAY with no compositor") << QStringList{wayland} << QStringList() << 1 << wayland;
    QTest::newRow("both, neither answers") << QStringList{display, wayland} << QStringList() << 1 << display;
    // A server that is there but refuses this user; "<refusing>" stands for its display.
    QTest::newRow("DISPLAY whose server refuses this user")
        << QStringList{"DISPLAY=<refusing>"} << QStringList() << 1 << "DISPLAY=<refusing>";
    // The platform chosen by the user: the program starts; a signal during its first dialog ends it quietly.
    QTest::newRow("offscreen chosen") << QStringList{"QT_QPA_PLATFORM=offscreen"} << QStringList() << 0 << "";
    QTest::newRow("offscreen on the command line")
        << QStringList{display} << QStringList{"-platform", "offscreen"} << 0 << "";
}

void TestProcess::without_a_display()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, named);

    std::optional<RefusingXServer> refusing;
    if (environment.contains(QStringLiteral("DISPLAY=<refusing>"))) {
        const QString number = unused_x_display();
        refusing.emplace(number.mid(1).toInt());
        QVERIFY2(refusing->listening(), "cannot listen where an X server would");
        environment.replaceInStrings(QStringLiteral("<refusing>"), number);
        named.replace(QStringLiteral("<refusing>"), number);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    for (const QString &setting : environment)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VARNEK_PATH), arguments);
    QVERIFY(program.waitForStarted(10000));

    if (status == 0) {
        QElapsedTimer waited;
        waited.start();
        while (!catches(program.processId(), SIGTERM) && program.state() == QProcess::Running &&
               waited.elapsed() < 30000)
            QTest::qWait(20);
        QVERIFY2(program.state() == QProcess::Running,
                 qPrintable(QString::fromLocal8Bit(program.readAllStandardError())));
        QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
    }
    QVERIFY2(program.waitForFinished(30000), "the program did not end");
    const QByteArray errors = program.readAllStandardError();
    // An abort is a crash exit here, and would leave a core dump.
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, errors.constData());
    QCOMPARE(program.exitCode(), status);
    if (status == 1) {
        QVERIFY2(errors.count('\n') == 1 && errors.endsWith('\n'), errors.constData());
        QVERIFY2(errors.startsWith("varnek: ") && errors.contains(named.toLocal8Bit()), errors.constData());
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
    }
}

void TestProcess::trend_viewer_without_a_display_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("option");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("named");

    const QString display = QStringLiteral("DISPLAY=") + unused_x_display();
    // The report and the chart draw offscreen, whatever display is set or not.
    QTest::newRow("report, no display") << QStringList() << "--report" << 0 << "";
    QTest::newRow("report, stale DISPLAY") << QStringList{display} << "--report" << 0 << "";
    QTest::newRow("chart, stale DISPLAY") << QStringList{display} << "--png" << 0 << "";
    // The window needs the display, and says so as the monitor does.
    QTest::newRow("window, stale DISPLAY") << QStringList{display} << "" << 1 << display;
    QTest::newRow("window, no display") << QStringList() << "" << 1 << "neither DISPLAY nor WAYLAND_DISPLAY is set";
}

void TestProcess::trend_viewer_without_a_display()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, option);
    QFETCH(int, status);
    QFETCH(QString, named);

    QTemporaryDir folder;
    const QString log = folder.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QFile file(log);
    QVERIFY(file.open(QIODevice::WriteOnly));
    Readings readings{};
    file.write(byte_order_mark + header_row(data_config) + data_row(QStringLiteral("06:00:05"), readings));
    file.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    for (const QString &setting : environment)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    const QString out = folder.filePath(QStringLiteral("out"));
    QStringList arguments;
    if (!option.isEmpty())
        arguments << option << out;
    arguments << log;
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VARNEK_TREND_PATH), arguments);
    QVERIFY2(program.waitForFinished(60000), "the program did not end");
    const QByteArray errors = program.readAllStandardError();
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, errors.constData());
    QCOMPARE(program.exitCode(), status);
    if (status == 0) {
        QVERIFY2(QFileInfo(out).size() > 0, errors.constData());
    } else {
        QVERIFY2(errors.count('\n') == 1 && errors.endsWith('\n'), errors.constData());
        QVERIFY2(errors.startsWith("varnek-trend: ") && errors.contains(named.toLocal8Bit()), errors.constData());
    }
}

QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
