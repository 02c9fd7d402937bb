#include "link/frame.h"
#include "link/serial.h"
#include "tests/support/channel_position.h"
#include "tests/support/modbus_server.h"
#include "tests/support/process_clock.h"
#include "tests/support/pty_pair.h"
#include "tests/support/reply_frame.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// What the program asks of the modem-control lines, as the C library's ioctl sees it. A pty has no such lines
// and refuses, so the request itself is what can be checked; it is passed on unchanged.
namespace {
struct ModemLineRequest {
    unsigned long request; // TIOCMBIS sets, TIOCMBIC clears, TIOCMSET replaces
    int lines;
};
std::vector<ModemLineRequest> modem_line_requests;
} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    using Ioctl = int (*)(int, unsigned long, void *);
    static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    if (request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET)
        modem_line_requests.push_back({request, *static_cast<const int *>(argument)});
    return next(fd, request, argument);
}

// What the program asked of the line's settings, as the C library's tcsetattr sees it. The pty driver forces
// 8 data bits and no parity on its slave whatever is asked, so reading the settings back can never see a wrong
// character size or parity; the requests can. They are passed on unchanged.
namespace {
std::map<int, std::vector<termios>> settings_asked; // by descriptor, in order
} // namespace

// Which queues the program asked the line to drop, by descriptor, in order.
namespace {
std::map<int, std::vector<int>> flushes_asked;
} // namespace

extern "C" int tcflush(int fd, int queue) __THROW
{
    using Tcflush = int (*)(int, int);
    static const auto next = reinterpret_cast<Tcflush>(dlsym(RTLD_NEXT, "tcflush"));
    flushes_asked[fd].push_back(queue);
    return next(fd, queue);
}

extern "C" int tcsetattr(int fd, int when, const termios *settings) __THROW
{
    using Tcsetattr = int (*)(int, int, const termios *);
    static const auto next = reinterpret_cast<Tcsetattr>(dlsym(RTLD_NEXT, "tcsetattr"));
    settings_asked[fd].push_back(*settings);
    return next(fd, when, settings);
}

namespace {
const float values_a[13] = {31.5f, 24.25f, 18.0f,  220.5f,   33.75f, 27.5f, 28.0f,
                            -3.5f, 55.5f,  30.25f, 1013.25f, 2.5f,   270.0f};
const float values_b[13] = {20.0f, 15.0f, 10.0f, 300.0f, 21.0f, 17.5f, 18.5f, 19.0f, 40.0f, 20.5f, 990.5f, 0.0f, 90.0f};

// Plays the instrument on the master side: waits for one request, then runs `answer`.
class Peer {
public:
    Peer(PtyPair &pty, std::function<void(PtyPair &)> answer)
        : thread_([&pty, answer] {
              if (pty.read_master(8, 10000) == read_request_bytes())
                  answer(pty);
          })
    {
    }
    ~Peer() { thread_.join(); }

private:
    std::thread thread_;
};

// The link's port on the program's end of `pty`, opened as the window opens it; nullptr, with the reason
// printed, when it cannot be.
std::unique_ptr<QSerialPort> open_on(const PtyPair &pty)
{
    QString error;
    auto port = open_port(pty.slave_path(), error);
    if (!port)
        qWarning("open_port: %s", qPrintable(error));
    return port;
}

// What `text` gives in a process that may not signal another user's processes: this one, or where it runs as
// root (as CI does), a child that has given up root for the user nobody.
QString as_another_user(const std::function<QString()> &text)
{
    if (::geteuid() != 0)
        return text();
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return QStringLiteral("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(2);
        const QByteArray said = text().toUtf8();
        const bool written = ::write(pipe_ends[1], said.constData(), std::size_t(said.size())) == said.size();
        ::_exit(written ? 0 : 3);
    }
    ::close(pipe_ends[1]);
    QByteArray said;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, got);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("the child that gave up root ended with %1").arg(status);
    return QString::fromUtf8(said);
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// `link` now names `target`, as udev re-creates a device node when an adapter comes back.
bool point_link(const QString &link, const QString &target)
{
    QFile::remove(link);
    return QFile::link(target, link);
}

enum class Opening { AtStart, AfterReplug };

// The port as the link opens it, at start-up or in the exchange after its device came back: a new `pty`
// behind `device`, handed to `before_open` just before the link opens it.

std::unique_ptr<QSerialPort> opened_by_the_link(Opening opening, const QString &device,
                                                const std::function<void(PtyPair &)> &before_open,
                                                std::unique_ptr<PtyPair> &pty)
{
    pty = std::make_unique<PtyPair>();
    QString error;
    if (opening == Opening::AtStart) {
        before_open(*pty);
        point_link(device, pty->slave_path());
        return open_port(device, error);
    }
    point_link(device, pty->slave_path());
    auto port = open_port(device, error);
    if (!port)
        return nullptr;
    pty = std::make_unique<PtyPair>();
    before_open(*pty);
    point_link(device, pty->slave_path());
    try {
        exchange(*port); // the old line is gone: closed here
    } catch (const LinkError &) {
    }
    Peer peer(*pty, [](PtyPair &p) { p.write_master(reply_frame(values_a)); });
    if (exchange(*port) != reply_frame(values_a))
        return nullptr;
    return port;
}
} // namespace

Q_DECLARE_METATYPE(Opening)

class TestSerial : public QObject {
    Q_OBJECT
private slots:
    void libmodbus_accepts_our_request_and_we_decode_its_reply();
    void complete_reply_returns_without_waiting_for_the_time_out();
    void reply_in_chunks_arrives_whole();
    void exchange_asks_the_slave_it_is_given();
    void silence_gives_nothing_after_the_time_out();
    void late_reply_is_not_read_as_the_next_reply();
    void peer_gone_is_an_error_and_the_port_stays_usable();
    void opening_a_missing_device_fails_with_a_description();
    void port_in_use_names_its_holder();
    void closing_drops_queued_output();
    void open_failure_says_what_to_do_data();
    void open_failure_says_what_to_do();
    void hang_up_closes_the_line_and_a_new_device_of_the_same_name_is_reopened();
    void hang_up_between_polls_costs_no_processor_time();
    void hang_up_while_the_reply_is_awaited_fails_the_read();
    void hang_up_with_the_device_still_there_is_closed_and_reopened();
    void reply_behind_echo_or_noise_is_found_data();
    void reply_behind_echo_or_noise_is_found();
    void garbled_reply_is_given_up_as_soon_as_it_is_complete();
    void stray_bytes_between_polls_are_not_hoarded();
    void request_that_could_not_go_out_never_reaches_the_line_later();
    void line_settings_as_the_other_end_sees_them_data();
    void line_settings_as_the_other_end_sees_them();
    void modem_lines_are_switched_on_data();
    void modem_lines_are_switched_on();
};

void TestSerial::libmodbus_accepts_our_request_and_we_decode_its_reply()
{
    PtyPair pty;
    ModbusServer server(pty.master_fd(), values_a);
    QString error;
    auto port = open_port(pty.slave_path(), error);
    QVERIFY2(port, qPrintable(error));

    for (int poll = 0; poll < 2; ++poll) {
        const auto readings = judge_reply(exchange(*port)).readings;
        QVERIFY(readings);
        for (std::size_t k = 0; k < channel_count; ++k)
            QCOMPARE((*readings)[k], double(values_a[k]));
    }
    // The server counts a request once its reply is out, which may be just after we have read it.
    QTRY_COMPARE(server.requests_served(), 2);
}

void TestSerial::complete_reply_returns_without_waiting_for_the_time_out()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    // Trailing bytes beyond the 57 the read asks for must not hold it up either.
    Peer peer(pty, [](PtyPair &p) { p.write_master(reply_frame(values_a) + QByteArray("\x00\x00", 2)); });
    QElapsedTimer clock;
    clock.start();
    const QByteArray reply = exchange(*port);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(reply, reply_frame(values_a));
    QVERIFY2(elapsed < 1500, qPrintable(QString::number(elapsed)));
}

void TestSerial::exchange_asks_the_slave_it_is_given()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    // Slave 17's reply, behind its echo as a two-wire adapter delivers it.
    QByteArray body = reply_frame(values_a).first(reply_size - 2);
    body[0] = 17;
    const std::uint16_t crc = crc16_modbus(body);
    const QByteArray frame = body + char(crc & 0xFF) + char(crc >> 8);
    QByteArray asked;
    std::thread instrument([&] {
        asked = pty.read_master(8, 10000);
        pty.write_master(asked + frame);
    });
    const QByteArray reply = exchange(*port, 17);
    instrument.join();
    QCOMPARE(asked.toHex(), read_request_bytes(17).toHex());
    QCOMPARE(reply, frame);
    const ReplyVerdict verdict = judge_reply(reply, 17);
    QVERIFY(verdict.readings);
    QCOMPARE((*verdict.readings)[channel_position("ATM")], double(values_a[channel_position("ATM")]));
    // The same reply is another slave's to a master that asked slave 1.
    QCOMPARE(judge_reply(reply).why_not, QStringLiteral("reply from slave 17, not slave 1"));
}

void TestSerial::reply_in_chunks_arrives_whole()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    const QByteArray frame = reply_frame(values_a);
    Peer peer(pty, [&frame](PtyPair &p) {
        p.write_master(frame.first(10));
        sleep_ms(400);
        p.write_master(frame.mid(10, 30));
        sleep_ms(400);
        p.write_master(frame.mid(40));
    });
    QCOMPARE(exchange(*port), frame);
}

void TestSerial::silence_gives_nothing_after_the_time_out()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    Peer peer(pty, [](PtyPair &) {});
    QElapsedTimer clock;
    clock.start();
    const QByteArray reply = exchange(*port);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(reply.isEmpty());
    QVERIFY2(elapsed >= 1900 && elapsed < 5000, qPrintable(QString::number(elapsed)));
}

void TestSerial::late_reply_is_not_read_as_the_next_reply()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    {
        Peer late(pty, [](PtyPair &p) {
            sleep_ms(2500);
            p.write_master(reply_frame(values_a));
        });
        QVERIFY(exchange(*port).isEmpty());
    }
    // The stale reply now sits in the port's queue.
    sleep_ms(200);
    Peer fresh(pty, [](PtyPair &p) { p.write_master(reply_frame(values_b)); });
    QCOMPARE(exchange(*port), reply_frame(values_b));
}

void TestSerial::peer_gone_is_an_error_and_the_port_stays_usable()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);
    pty.close_master();

    for (int poll = 0; poll < 2; ++poll) {
        try {
            exchange(*port);
            QFAIL("an exchange with a hung-up line succeeded");
        } catch (const LinkError &e) {
            QVERIFY2(!QByteArray(e.what()).trimmed().isEmpty(), "the error has no description");
        }
    }
    close_port(*port);
    QVERIFY(!port->isOpen());
}

void TestSerial::opening_a_missing_device_fails_with_a_description()
{
    QString error;
    auto port = open_port(QStringLiteral("/dev/varnek-no-such-device"), error);
    QVERIFY(!port);
    QVERIFY(!error.trimmed().isEmpty());
}

void TestSerial::port_in_use_names_its_holder()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);
    QString error;
    QVERIFY(!open_port(pty.slave_path(), error));
    if (!error.startsWith(QLatin1String("Permission error while locking the device")))
        QSKIP(qPrintable("QSerialPort keeps no lock here: " + error));
    QCOMPARE(error,
             QStringLiteral("Permission error while locking the device. %1 is in use by tst_serial (process %2). "
                            "Close that program, then start again.")
                 .arg(port->portName())
                 .arg(QCoreApplication::applicationPid()));
}

void TestSerial::closing_drops_queued_output()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);
    const int fd = int(port->handle());
    flushes_asked.clear();
    close_port(*port);
    QVERIFY(!port->isOpen());
    // Otherwise a real adapter waits out its closing time, up to 30 s, sending what is queued: a request that
    // reaches the instrument long after its poll gave up.
    const std::vector<int> &asked = flushes_asked[fd];
    QVERIFY2(std::any_of(asked.begin(), asked.end(), [](int queue) { return queue == TCOFLUSH || queue == TCIOFLUSH; }),
             "no output flush before close");
}

void TestSerial::open_failure_says_what_to_do_data()
{
    QTest::addColumn<QByteArray>("lock");     // the lock file's content; none when null
    QTest::addColumn<int>("mode");            // the device's permission bits
    QTest::addColumn<QString>("description"); // Qt's own
    // %1 device, %2 lock file, %3 a process that has ended, %4 group, %5 another user's live process (init),
    // %6 this process and %7 its name
    QTest::addColumn<QString>("text");

    const QString locking = QStringLiteral("Permission error while locking the device");
    QTest::newRow("held by a program that has ended")
        << QByteArray("%3\nminicom\nhost\n") << 0660 << locking
        << locking + ". %1 is still locked by minicom (process %3), which has ended. Remove %2 as an "
                     "administrator (or restart the computer), then start again.";
    // Another user's live program: this user may not signal it, which says it is there.
    QTest::newRow("held by another user's live program")
        << QByteArray("%5\nminicom\nhost\n") << 0660 << locking
        << locking + ". %1 is in use by minicom (process %5). Close that program, then start again.";
    // Other serial programs write the process number alone; its name is the process's own.
    QTest::newRow("lock with the number alone")
        << QByteArray("%6\n") << 0660 << locking
        << locking + ". %1 is in use by %7 (process %6). Close that program, then start again.";
    QTest::newRow("lock without a name") << QByteArray("garbage\n") << 0660 << locking
                                         << locking + ". %1 is in use by another program, which its lock file %2 "
                                                      "does not name. Close it, then start again.";
    QTest::newRow("denied, a group may") << QByteArray() << 0660 << qt_error_string(EACCES)
                                         << qt_error_string(EACCES) +
                                                ". Only members of the group %4 may use %1. Join it (sudo usermod "
                                                "-aG %4 $USER), then log out and in again, and start again.";
    // Joining a group that may only read the device would not help.
    QTest::newRow("denied, the group may only read")
        << QByteArray() << 0640 << qt_error_string(EACCES)
        << qt_error_string(EACCES) + ". This user may not use %1; ask an administrator for access to it.";
    QTest::newRow("denied, no group may")
        << QByteArray() << 0600 << qt_error_string(EACCES)
        << qt_error_string(EACCES) + ". This user may not use %1; ask an administrator for access to it.";
    QTest::newRow("neither") << QByteArray() << 0660 << QStringLiteral("No such file or directory")
                             << QStringLiteral("No such file or directory");
}

void TestSerial::open_failure_says_what_to_do()
{
    QFETCH(QByteArray, lock);
    QFETCH(int, mode);
    QFETCH(QString, description);
    QFETCH(QString, text);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString device = dir.filePath(QStringLiteral("ttyVARNEK"));
    QFile node(device);
    QVERIFY(node.open(QIODevice::WriteOnly));
    node.close();
    QCOMPARE(::chmod(QFile::encodeName(device).constData(), mode_t(mode)), 0);

    // A process number that is certainly free: a child's, once it has ended.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);

    // Where QSerialPort looks first for the lock of a port named by its path.
    const QString lock_file = QStringLiteral("/var/lock/LCK..") + QString(device).replace('/', '_');
    QFile locked(lock_file);
    const bool another_user = lock.contains("%5");
    if (!lock.isNull()) {
        QVERIFY2(locked.open(QIODevice::WriteOnly), qPrintable(lock_file + ": " + locked.errorString()));
        locked.write(lock.replace("%3", QByteArray::number(ended))
                         .replace("%5", "1")
                         .replace("%6", QByteArray::number(QCoreApplication::applicationPid())));
        locked.close();
    }
    const auto text_here = [&] { return open_failure_text(device, QSerialPort::PermissionError, description); };
    const QString said = another_user ? as_another_user(text_here) : text_here();
    if (!lock.isNull())
        locked.remove();
    // Not QString::arg: a row leaves some numbers out, and arg would shift the rest onto them.
    text.replace(QLatin1String("%1"), device)
        .replace(QLatin1String("%2"), lock_file)
        .replace(QLatin1String("%3"), QString::number(ended))
        .replace(QLatin1String("%4"), QString::fromLocal8Bit(::getgrgid(::getegid())->gr_name))
        .replace(QLatin1String("%5"), QStringLiteral("1"))
        .replace(QLatin1String("%6"), QString::number(QCoreApplication::applicationPid()))
        .replace(QLatin1String("%7"), QStringLiteral("tst_serial"));
    QCOMPARE(said, text);
}

void TestSerial::hang_up_closes_the_line_and_a_new_device_of_the_same_name_is_reopened()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString device = dir.filePath(QStringLiteral("ttyVARNEK"));
    auto pty = std::make_unique<PtyPair>();
    QVERIFY(point_link(device, pty->slave_path()));
    QString error;
    auto port = open_port(device, error);
    QVERIFY2(port, qPrintable(error));

    // The adapter is pulled out: its device node goes, and the line hangs up.
    pty->close_master();
    pty.reset();
    QVERIFY(QFile::remove(device));
    QVERIFY_THROWS_EXCEPTION(LinkError, exchange(*port));
    QVERIFY2(!port->isOpen(), "a line whose device is gone stays open");
    // While it is missing, every exchange fails on its own, naming why the device could not be opened.
    for (int poll = 0; poll < 2; ++poll) {
        try {
            exchange(*port);
            QFAIL("an exchange without a device succeeded");
        } catch (const LinkError &e) {
            QVERIFY2(QByteArray(e.what()).contains("No such file or directory"), e.what());
        }
        QVERIFY(!port->isOpen());
    }

    // Plugged back in under the same name: the next exchange gets its reply with no other step.
    PtyPair back;
    QVERIFY(point_link(device, back.slave_path()));
    Peer peer(back, [](PtyPair &p) { p.write_master(reply_frame(values_b)); });
    QCOMPARE(exchange(*port), reply_frame(values_b));
    QVERIFY(port->isOpen());
}

void TestSerial::hang_up_between_polls_costs_no_processor_time()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);
    {
        Peer peer(pty, [](PtyPair &p) { p.write_master(reply_frame(values_a)); });
        QCOMPARE(exchange(*port), reply_frame(values_a));
    }

    // Hung up while the event loop waits for the next poll, as at a long interval: the loop has run, and
    // watches the line, before the hang-up comes.
    QTest::qWait(100);
    pty.close_master();
    const double before = process_cpu_seconds();
    QTest::qWait(2000);
    const double used = process_cpu_seconds() - before;
    // Idle, this is a few milliseconds; spinning on the dead line, it is the whole two seconds.
    QVERIFY2(used < 0.5, qPrintable(QStringLiteral("%1 s of processor time in 2 s").arg(used)));
    QVERIFY_THROWS_EXCEPTION(LinkError, exchange(*port));
}

void TestSerial::hang_up_while_the_reply_is_awaited_fails_the_read()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    // The request went out whole; the line dies before anything comes back.
    Peer peer(pty, [](PtyPair &p) { p.close_master(); });
    try {
        exchange(*port);
        QFAIL("a read from a hung-up line succeeded");
    } catch (const LinkError &e) {
        QVERIFY2(QByteArray(e.what()).startsWith("read from "), e.what());
    }
    QVERIFY2(!port->isOpen(), "a line that failed its read stays open");
}

void TestSerial::hang_up_with_the_device_still_there_is_closed_and_reopened()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    // The line is hung up under the program while its device node stays, as when a driver resets an adapter.
    const int other = ::open(pty.slave_path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(other >= 0);
    const int hung = ::ioctl(other, TIOCVHANGUP);
    const int why = errno;
    ::close(other);
    if (hung != 0)
        QSKIP(qPrintable(
            QStringLiteral("cannot hang up a terminal here: %1").arg(QString::fromLocal8Bit(strerror(why)))));

    QVERIFY_THROWS_EXCEPTION(LinkError, exchange(*port));
    QVERIFY2(!port->isOpen(), "a hung-up line stays open");
    Peer peer(pty, [](PtyPair &p) { p.write_master(reply_frame(values_b)); });
    QCOMPARE(exchange(*port), reply_frame(values_b));
}

void TestSerial::reply_behind_echo_or_noise_is_found_data()
{
    QTest::addColumn<QByteArray>("before");
    const QByteArray echo = read_request_bytes();
    QTest::newRow("echo of the request") << echo;
    QTest::newRow("turnaround 0x00") << QByteArray(1, '\0');
    QTest::newRow("turnaround 0xff") << QByteArray(1, '\xFF');
    QTest::newRow("echo then noise") << echo + QByteArray("\xFF\x00", 2);
    QTest::newRow("noise then echo") << QByteArray(1, '\0') + echo;
    // An address byte on its own, then the reply: the first 0x01 must not be taken as the frame's start.
    QTest::newRow("stray address byte") << QByteArray(1, '\x01');
}

void TestSerial::reply_behind_echo_or_noise_is_found()
{
    QFETCH(QByteArray, before);
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    const QByteArray frame = reply_frame(values_a);
    // The bytes trickle in as on the line, so the frame has to be found while it is still arriving.
    Peer peer(pty, [&](PtyPair &p) {
        const QByteArray line = before + frame + QByteArray("\x00", 1);
        for (int at = 0; at < line.size(); at += 5) {
            p.write_master(line.mid(at, 5));
            sleep_ms(2);
        }
    });
    QElapsedTimer clock;
    clock.start();
    const QByteArray reply = exchange(*port);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(reply.toHex(' '), frame.toHex(' '));
    QVERIFY2(elapsed < 1500, qPrintable(QString::number(elapsed)));
}

void TestSerial::garbled_reply_is_given_up_as_soon_as_it_is_complete()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    QByteArray garbled = reply_frame(values_a);
    garbled[20] = char(garbled[20] ^ 0x10);
    Peer peer(pty, [&garbled](PtyPair &p) { p.write_master(garbled); });
    QElapsedTimer clock;
    clock.start();
    const QByteArray reply = exchange(*port);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(!judge_reply(reply).readings);
    // It can never become a sound frame: waiting out the 2 s for more would only delay the next poll.
    QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
}

void TestSerial::stray_bytes_between_polls_are_not_hoarded()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    // Another device chatters on the bus while the monitor waits for its next poll. A real line drops what
    // nobody reads; a pty holds the writer back instead, so whatever does not fit is dropped here.
    const QByteArray chatter(200, '\x55');
    for (int burst = 0; burst < 500; ++burst) {
        [[maybe_unused]] const ssize_t written = ::write(pty.master_fd(), chatter.constData(), size_t(chatter.size()));
        QTest::qWait(1);
    }
    QTest::qWait(50);
    QVERIFY2(port->bytesAvailable() <= 4096, qPrintable(QString::number(port->bytesAvailable())));

    Peer peer(pty, [](PtyPair &p) { p.write_master(reply_frame(values_b)); });
    QCOMPARE(exchange(*port), reply_frame(values_b));
}

void TestSerial::request_that_could_not_go_out_never_reaches_the_line_later()
{
    PtyPair pty;
    auto port = open_on(pty);
    QVERIFY(port);

    // The line takes no output, as when its flow is stopped or the other end stops reading.
    const int line = ::open(pty.slave_path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(line >= 0);
    QCOMPARE(::tcflow(line, TCOOFF), 0);
    for (int poll = 0; poll < 2; ++poll) {
        try {
            exchange(*port);
            QFAIL("a request went out on a stopped line");
        } catch (const LinkError &e) {
            QVERIFY2(QByteArray(e.what()).startsWith("write to "), e.what());
        }
    }
    QCOMPARE(::tcflow(line, TCOON), 0);
    ::close(line);
    // Time for whatever is still queued anywhere to go out, now that it can.
    QTest::qWait(300);
    QCOMPARE(pty.read_master(64, 200).toHex(' '), QByteArray());

    // The next poll carries its own request, and nothing else.
    {
        Peer peer(pty, [](PtyPair &p) { p.write_master(reply_frame(values_a)); });
        QCOMPARE(exchange(*port), reply_frame(values_a));
    }
    QCOMPARE(pty.read_master(64, 200).toHex(' '), QByteArray());
}

void TestSerial::line_settings_as_the_other_end_sees_them_data()
{
    QTest::addColumn<Opening>("opening");
    QTest::newRow("opened at start") << Opening::AtStart;
    QTest::newRow("reopened after a re-plug") << Opening::AfterReplug;
}

void TestSerial::line_settings_as_the_other_end_sees_them()
{
    QFETCH(Opening, opening);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Everything the link sets, set otherwise first, so that only the link's own settings can pass.
    const auto spoil = [](PtyPair &p) {
        termios t{};
        QCOMPARE(tcgetattr(p.master_fd(), &t), 0);
        cfsetspeed(&t, B19200);
        t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE)) | CS7 | PARENB | CSTOPB | CRTSCTS;
        t.c_iflag |= IXON | IXOFF | ICRNL;
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_oflag |= OPOST;
        QCOMPARE(tcsetattr(p.master_fd(), TCSANOW, &t), 0);
    };
    std::unique_ptr<PtyPair> pty;
    settings_asked.clear();
    const auto port = opened_by_the_link(opening, dir.filePath(QStringLiteral("ttyVARNEK")), spoil, pty);
    QVERIFY(port);

    // Every request on the port's own descriptor: Qt reads the forced settings back between its own requests,
    // so a wrong one is followed by right ones.
    const std::vector<termios> &asked = settings_asked[int(port->handle())];
    QVERIFY(!asked.empty());
    for (const termios &request : asked) {
        QCOMPARE(request.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(request.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    }
    QCOMPARE(cfgetospeed(&asked.back()), speed_t(B9600));

    // A pty's settings are the slave's, whichever end asks.
    termios t{};
    QCOMPARE(tcgetattr(pty->master_fd(), &t), 0);
    QCOMPARE(cfgetispeed(&t), speed_t(B9600));
    QCOMPARE(cfgetospeed(&t), speed_t(B9600));
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    QVERIFY(t.c_cflag & CREAD);
    QCOMPARE(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), tcflag_t(0));
    QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
    QCOMPARE(t.c_oflag & OPOST, tcflag_t(0));
}

void TestSerial::modem_lines_are_switched_on_data()
{
    line_settings_as_the_other_end_sees_them_data();
}

void TestSerial::modem_lines_are_switched_on()
{
    QFETCH(Opening, opening);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::unique_ptr<PtyPair> pty;
    // Only what the last opening asked counts.
    const auto forget = [](PtyPair &) { modem_line_requests.clear(); };
    const auto port = opened_by_the_link(opening, dir.filePath(QStringLiteral("ttyVARNEK")), forget, pty);
    QVERIFY(port);

    int switched_on = 0;
    for (const ModemLineRequest &r : modem_line_requests) {
        QVERIFY2(r.request == TIOCMBIS, "a modem line was cleared or overwritten");
        switched_on |= r.lines;
    }
    QCOMPARE(switched_on & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
}

QTEST_GUILESS_MAIN(TestSerial)
#include "tst_serial.moc"
