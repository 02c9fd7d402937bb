/*
 * Runs the logger as a child process against simulated instruments and judges it by what it
 * prints, its exit code, the rows in its day files and the messages it sends to a supervisor's
 * socket. The common path through a test is to start a SimProcess, write a configuration or pass
 * options, start Logd, wait for a line of its output, signal it, wait for its exit and then read
 * the files with rows_in. init() gives each run a fresh temporary folder, in which folder() makes
 * the subfolders. The tests use real time, so counts and gaps are checked with some room.
 */
#include "link/serial.h"
#include "log/reading_log.h"
#include "tests/support/file_faults.h"
#include "tests/support/logd_process.h"
#include "tests/support/notify_socket.h"
#include "tests/support/sim_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

const QString sim_path = QStringLiteral(VARNEK_SIM_PATH);

// Pseudo-terminals taken until one has the number `path` had, once that is free again, or until `timeout_ms`
// has passed; all held while this lives.
class NumberTaker {
public:
    // Opens one pseudo-terminal after another and keeps each, so that the system has to hand out
    // further numbers until the wanted one comes up. Gives up without it when the time is over or
    // none can be opened; took_it then stays false.
    NumberTaker(const QString &path, int timeout_ms)
    {
        QElapsedTimer waited;
        waited.start();
        while (!took_it && waited.elapsed() < timeout_ms) {
            const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd < 0)
                break;
            // Ready to be opened, as a device that is plugged in.
            ::grantpt(fd);
            ::unlockpt(fd);
            // ptsname gives the name of the slave side, the one a program opens as its port, and
            // that is what path is compared with.
            const char *name = ::ptsname(fd);
            took_it = name && QString::fromLocal8Bit(name) == path;
            // Numbers below it are held, so the next one comes closer; it is free only once the logger lets go.
            fds.push_back(fd);
            // Holding numbers without end would use up descriptors and terminals. At 65 without a
            // match all are closed, the logger gets 20 ms to let go, and the search begins again
            // from the lowest free number.
            if (!took_it && fds.size() > 64) {
                for (int held : fds)
                    ::close(held);
                fds.clear();
                QTest::qWait(20);
            }
        }
    }
    ~NumberTaker()
    {
        for (int fd : fds)
            ::close(fd);
    }
    // A copy would close the same descriptors a second time, by when the numbers could belong to
    // other files.
    NumberTaker(const NumberTaker &) = delete;
    NumberTaker &operator=(const NumberTaker &) = delete;

    bool took_it = false;

private:
    std::vector<int> fds;
};

// What rows_in found. With a fault, times is empty and files is 0, so a test has to look at fault
// first or a damaged log would pass for an empty one.
struct Rows {
    QString fault; // empty when every file is a sound log of whole rows
    QList<QTime> times;
    int files = 0;
};

// The rows of every day file in `folder`, oldest file first, after checking each is a log of whole rows.
Rows rows_in(const QString &folder)
{
    Rows rows;
    // The exact bytes a day file must begin with, made by the logger's own heading function so
    // that the tests follow a change of columns.
    const QByteArray head = byte_order_mark + header_row(data_config);
    for (const QString &name : QDir(folder).entryList({QStringLiteral("TWL_Log_*.csv")}, QDir::Files, QDir::Name)) {
        ++rows.files;
        QFile file(QDir(folder).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return {name + ": cannot read", {}, 0};
        const QByteArray bytes = file.readAll();
        if (!bytes.startsWith(head))
            return {name + ": no header", {}, 0};
        const QByteArray body = bytes.mid(head.size());
        // A file with nothing after its heading is sound and counts as a file without rows.
        // Otherwise the last bytes must be a full line end, which a write cut short would lack.
        if (!body.isEmpty() && !body.endsWith("\r\n"))
            return {name + ": ends in part of a row", {}, 0};
        for (const QByteArray &line : body.split('\n')) {
            // The body ends in a line feed, so the split leaves one empty piece after the last
            // row.
            if (line.isEmpty())
                continue;
            // The split took the line feed and left the carriage return, which must still be
            // there. The time is followed by channel_count columns, hence exactly that many
            // commas; two rows run together or half a row would give another number.
            if (!line.endsWith('\r') || line.count(',') != int(channel_count))
                return {name + ": broken row " + QString::fromLatin1(line), {}, 0};
            // The row starts with its time as eight characters, such as 14:03:05; the date is not
            // kept.
            rows.times << QTime::fromString(QString::fromLatin1(line.left(8)), QStringLiteral("HH:mm:ss"));
        }
    }
    return rows;
}

QString instrument_section(const QString &name, const QString &port, int address, int interval, const QString &folder)
{
    // Writes five lines per section, and tests that expect a line number in an error count on
    // that. Name and port are filled in by one call, so a percent sign in the name is not taken
    // for a place to fill by the second value.
    return QStringLiteral("[instrument %1]\nport = %2\naddress = %3\ninterval = %4\nfolder = %5\n")
        .arg(name, port)
        .arg(address)
        .arg(interval)
        .arg(folder);
}

bool write_file(const QString &path, const QString &text)
{
    // The file is closed, and so written out, when the function returns. Callers send SIGHUP only
    // after that, so the logger never reads half a configuration.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0;
}

// Seconds between consecutive rows.
QList<int> gaps(const QList<QTime> &times)
{
    // Rows at 10:00:01, 10:00:02 and 10:00:04 give 1 and 2. Fewer than two rows give an empty
    // list, and a loop over it checks nothing, which is why tests also ask for a number of rows.
    QList<int> seconds;
    for (qsizetype i = 1; i < times.size(); ++i)
        seconds << times[i - 1].secsTo(times[i]);
    return seconds;
}

} // namespace

class TestLogd : public QObject {
    Q_OBJECT

private slots:
    void init();
    void configuration_errors_start_nothing_data();
    void configuration_errors_start_nothing();
    void check_prints_the_plan();
    void once_prints_the_readings();
    void a_silent_slave_costs_only_its_own_bus_time();
    void a_late_round_makes_no_burst_data();
    void a_late_round_makes_no_burst();
    void silence_is_said_once_with_the_last_reading_data();
    void silence_is_said_once_with_the_last_reading();
    void an_unchanged_reload_changes_nothing_data();
    void an_unchanged_reload_changes_nothing();
    void a_long_interval_still_feeds_the_watchdog();
    void journal_lines_carry_their_priority();
    void unplugged_port_resumes_in_the_same_file();
    void a_device_that_takes_the_freed_number_is_not_this_instrument();
    void sigterm_leaves_whole_rows_only();
    void sighup_adds_and_removes_instruments();
    void a_reload_takes_only_what_a_start_takes_data();
    void a_reload_takes_only_what_a_start_takes();
    void a_second_logger_is_refused_data();
    void a_second_logger_is_refused();
    void a_linked_folder_takes_the_rows();
    void two_names_of_one_device_share_its_bus();
    void supervisor_hears_ready_status_and_watchdog();
    void the_monitor_is_told_who_holds_the_port();
    void a_full_disk_loses_rows_whole_and_resumes();
    void a_port_held_by_another_is_skipped_until_free();

private:
    // Replaced by init() before each test and each data row; the folder before it is deleted with
    // its object.
    std::unique_ptr<QTemporaryDir> tmp;
    // Makes the folder if it is not there and returns its path, so it can be called again with the
    // same name to look into it. It can't be used to ask whether a folder exists.
    QString folder(const QString &name)
    {
        const QString path = tmp->filePath(name);
        QDir().mkpath(path);
        return path;
    }
};

void TestLogd::init()
{
    // A fresh folder for each data row keeps rows, locks and configurations of one run out of the
    // counts of the next.
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
}

void TestLogd::configuration_errors_start_nothing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("says");
    // The key stands on the third line, after the heading and the port, and the message must name
    // that line.
    QTest::newRow("unknown key") << "[instrument a]\nport = /dev/null\nbaud = 9600\n"
                                 << QStringList{} << "logd.conf:3: baud: unknown key";
    QTest::newRow("interval 0") << "[instrument a]\nport = /dev/null\ninterval = 0\n"
                                << QStringList{}
                                << "logd.conf:3: interval: wants a whole number of seconds from 1 to 3600";
    QTest::newRow("same port and address")
        << "[instrument a]\nport = /dev/null\n[instrument b]\nport = /dev/null\n"
        << QStringList{} << "logd.conf:3: address: slave 1 on /dev/null is already instrument \"a\"";
    // With neither text nor options the test writes nothing and passes the path of a file that
    // does not exist.
    QTest::newRow("missing file") << QString() << QStringList{} << "missing.conf: cannot read the configuration";
    QTest::newRow("--interval 0") << QString()
                                  << QStringList{"--port", "/dev/null", "--interval", "0", "--folder", "/tmp"}
                                  << "--interval: wants a whole number of seconds from 1 to 3600";
    QTest::newRow("--config with --port")
        << QString() << QStringList{"--port", "/dev/null", "--config", "x"} << "exclude each other";
}

void TestLogd::configuration_errors_start_nothing()
{
    QFETCH(QString, text);
    QFETCH(QStringList, options);
    QFETCH(QString, says);
    const QString file = tmp->filePath(text.isEmpty() ? "missing.conf" : "logd.conf");
    if (!text.isEmpty())
        QVERIFY(write_file(file, text));
    // Options given by the row replace the configuration file altogether.
    Logd logd(options.isEmpty() ? QStringList{"--config", file} : options);
    QCOMPARE(logd.finished(20000), 1);
    // Looks for the message anywhere in the output, so what surrounds it, such as the folder
    // before logd.conf, does not matter.
    QVERIFY2(logd.said().contains(says), qPrintable(logd.said()));
    QVERIFY(QDir(tmp->path()).entryList({"TWL_Log_*"}, QDir::Files).isEmpty());
}

void TestLogd::check_prints_the_plan()
{
    const QString file = tmp->filePath("logd.conf");
    // Two silent instruments make a round of 4.0 s, 2.0 s for each. That is longer than a's
    // interval of 1 s and shorter than b's of 5 s, so only a may be warned about.
    QVERIFY(write_file(file, instrument_section("a", "/dev/null", 1, 1, folder("a")) +
                                 instrument_section("b", "/dev/null", 2, 5, folder("b"))));
    Logd logd({"--check", "--config", file});
    QCOMPARE(logd.finished(20000), 0);
    const QString out = QString::fromUtf8(logd.process.readAllStandardOutput());
    QVERIFY2(out.startsWith("2 instruments on 1 bus\nbus /dev/null: worst round 4.0 s with every instrument silent\n"),
             qPrintable(out));
    QVERIFY2(out.contains("warning: a: a round of bus /dev/null can take 4.0 s, longer than its 1 s interval"),
             qPrintable(out));
    QVERIFY2(!out.contains("warning: b"), qPrintable(out));
    // A check only prints: the folder is there, but nothing may be written in it.
    QVERIFY(QDir(folder("a")).isEmpty());
}

void TestLogd::once_prints_the_readings()
{
    // Slave 4 gets values of its own while slave 1 keeps the simulator's, so reading the wrong
    // slave would show. The fourth value, 220.5, and the eleventh, 1013.25, are looked for below.
    SimProcess sim(
        sim_path, {"--address", "1,4", "--values", "4:31.5,24.25,18,220.5,33.75,27.5,28,0,55.5,30.25,1013.25,1.5,270"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    Logd logd({"--once", "--port", sim.path(), "--folder", folder("once"), "--address", "4"});
    QCOMPARE(logd.finished(20000), 0);
    const QString out = QString::fromUtf8(logd.process.readAllStandardOutput());
    QVERIFY2(out.contains("Thermal Work Limit: 220.5 W/"), qPrintable(out));
    QVERIFY2(out.contains("Atmosphere: 1013.25 hPa"), qPrintable(out));
    // A single reading goes to standard output and leaves no day file.
    QVERIFY(QDir(folder("once")).isEmpty());

    // The simulator has no slave 2, so this poll gets no answer. It must end with exit code 1 and
    // still say why on standard output.
    Logd silent({"--once", "--port", sim.path(), "--folder", folder("once"), "--address", "2"});
    QCOMPARE(silent.finished(20000), 1);
    QVERIFY2(QString::fromUtf8(silent.process.readAllStandardOutput()).contains("no answer"),
             qPrintable(silent.said()));
}

void TestLogd::a_silent_slave_costs_only_its_own_bus_time()
{
    // Slave 2 stays silent between two that answer, on a line paced like a real one. Slave 7 is on
    // a second line and polled every second, so its rows would suffer if it had to wait for the
    // silence on the first.
    SimProcess bus_a(sim_path, {"--address", "1-3", "--fault", "2:silence", "--pace"});
    SimProcess bus_b(sim_path, {"--address", "7", "--pace"});
    QVERIFY2(!bus_a.path().isEmpty() && !bus_b.path().isEmpty(), qPrintable(bus_a.error() + bus_b.error()));
    const QString file = tmp->filePath("logd.conf");
    QVERIFY(write_file(file, instrument_section("a1", bus_a.path(), 1, 3, folder("a1")) +
                                 instrument_section("a2", bus_a.path(), 2, 3, folder("a2")) +
                                 instrument_section("a3", bus_a.path(), 3, 3, folder("a3")) +
                                 instrument_section("b7", bus_b.path(), 7, 1, folder("b7"))));
    Logd logd({"--config", file});
    // Silence is declared only after a grace time, so the ten seconds counted below begin once a2
    // is known to be silent.
    QVERIFY2(logd.wait_for("a2: silent since", 20000), qPrintable(logd.said()));
    QTest::qWait(10000);
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);

    const Rows a1 = rows_in(folder("a1")), a3 = rows_in(folder("a3")), b7 = rows_in(folder("b7"));
    QVERIFY2(a1.fault.isEmpty() && a3.fault.isEmpty() && b7.fault.isEmpty(),
             qPrintable(a1.fault + a3.fault + b7.fault));
    QCOMPARE(rows_in(folder("a2")).times.size(), 0);
    // Ten seconds and more at 3 s an interval give at least three rows, and at 1 s at least nine
    // with one to spare.
    QVERIFY2(a1.times.size() >= 3 && a3.times.size() >= 3, qPrintable(logd.said()));
    QVERIFY2(b7.times.size() >= 9, qPrintable(logd.said()));
    // Times are whole seconds, so a poll on time may show a second either side of its interval.
    for (int gap : gaps(a1.times) + gaps(a3.times))
        QVERIFY2(gap >= 2 && gap <= 4, qPrintable(QStringLiteral("gap of %1 s on bus a").arg(gap)));
    for (int gap : gaps(b7.times))
        QVERIFY2(gap >= 0 && gap <= 2, qPrintable(QStringLiteral("gap of %1 s on bus b").arg(gap)));
    QVERIFY2(logd.said().contains("a1: answering") && logd.said().contains("b7: answering"), qPrintable(logd.said()));
    QVERIFY2(logd.said().contains("a2: silent since") && logd.said().contains(" — no answer"), qPrintable(logd.said()));
    // A slave that does not answer is no failure of the line it is on.
    QVERIFY2(!logd.said().contains("port lost"), qPrintable(logd.said()));
}

void TestLogd::a_late_round_makes_no_burst_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("neighbour_interval");
    // Arguments added to the simulator's command line; both rows slow down slave 2 only.
    QTest::addColumn<QStringList>("neighbour");
    // Its rounds fall at another phase of the neighbour's time-out each time.
    QTest::newRow("every 2 s, silent neighbour every 3 s") << 2 << 3 << QStringList{"--fault", "2:silence"};
    // A round late by less than the interval, so the next tick is still due within it.
    QTest::newRow("every second, slow neighbour every 3 s")
        << 1 << 3 << QStringList{"--fault", "2:late", "--late-ms", "1700"};
}

// The silent neighbour's time-out makes the answering instrument's round late; its next must not follow at once,
// nor two rows share a second.
void TestLogd::a_late_round_makes_no_burst()
{
    QFETCH(int, interval);
    QFETCH(int, neighbour_interval);
    QFETCH(QStringList, neighbour);
    SimProcess sim(sim_path, QStringList{"--address", "1-2"} + neighbour);
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    const QString file = tmp->filePath("logd.conf");
    // Both instruments share one line, so whatever slave 2 takes is taken from the time of slave
    // 1.
    QVERIFY(write_file(file, instrument_section("one", sim.path(), 1, interval, folder("one")) +
                                 instrument_section("two", sim.path(), 2, neighbour_interval, folder("two"))));
    // Started a third into a second, its ticks fall where a late round and a tick half an interval later would
    // share a second.
    QTest::qSleep((1300 - QTime::currentTime().msec()) % 1000);
    // The sleep above ends at about .300 of a second: at .450 it lasts 850 ms, and at .100 it is
    // 1200 taken modulo 1000, so 200 ms. --verbose is needed for the times in milliseconds read
    // further down.
    Logd logd({"--config", file, "--verbose"});
    QVERIFY2(logd.wait_for("one: answering", 20000), qPrintable(logd.said()));
    QTest::qWait(12000);
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);

    const Rows rows = rows_in(folder("one"));
    QVERIFY2(rows.fault.isEmpty(), qPrintable(rows.fault));
    // A low bound, as rounds are meant to come late here: 12 / (2 + 2) is 3 rows for the 2 s
    // interval and 12 / (1 + 2) is 4 for the 1 s one. It makes sure that the loops below have
    // something to check.
    QVERIFY2(rows.times.size() >= 12 / (interval + 2), qPrintable(logd.said()));
    for (int gap : gaps(rows.times))
        QVERIFY2(gap >= 1, qPrintable(QStringLiteral("two rows in one second\n") + logd.said()));

    // The polls themselves, to the millisecond, as --verbose tells them.
    const QRegularExpression polled(QStringLiteral("one: (\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d) row written"));
    QList<QTime> times;
    for (auto it = polled.globalMatch(logd.said()); it.hasNext();)
        times << QTime::fromString(it.next().captured(1), QStringLiteral("HH:mm:ss.zzz"));
    // One verbose line for each row in the file. Were they to differ, the distances below would be
    // measured between the wrong polls.
    QCOMPARE(times.size(), rows.times.size());
    for (qsizetype i = 1; i < times.size(); ++i) {
        // Brings a negative difference back into the day when midnight lies between two polls:
        // from 23:59:59.500 to 00:00:00.500 is -86399000 ms, and adding 86400000 gives 1000.
        const int apart = (times[i - 1].msecsTo(times[i]) + 86400000) % 86400000;
        // Half an interval is the least distance allowed, 1000 ms at an interval of 2 s and 500 ms
        // at 1 s. Whole seconds in the file are too coarse to show this.
        QVERIFY2(apart >= interval * 500, qPrintable(QStringLiteral("polls %1 ms apart\n").arg(apart) + logd.said()));
    }
}

void TestLogd::silence_is_said_once_with_the_last_reading_data()
{
    QTest::addColumn<QString>("schedule");
    QTest::addColumn<bool>("falls_silent");
    // Three answers make exactly three rows, and the hundred silences outlast the test's wait at
    // one poll a second.
    QTest::newRow("answers three times, then falls silent") << "ok*3,silence*100" << true;
    QTest::newRow("one CRC error in five polls") << "ok*4,bad-crc" << false;
}

void TestLogd::silence_is_said_once_with_the_last_reading()
{
    QFETCH(QString, schedule);
    QFETCH(bool, falls_silent);
    SimProcess sim(sim_path, {"--schedule", schedule});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    Logd logd({"--port", sim.path(), "--interval", "1", "--folder", folder("s"), "--verbose"});
    QVERIFY2(logd.wait_for(": answering", 20000), qPrintable(logd.said()));
    if (falls_silent)
        QVERIFY2(logd.wait_for(" — no answer", 30000), qPrintable(logd.said()));
    else {
        // A single bad reply is printed only because of --verbose. The six seconds after it give a
        // wrong report of silence time to appear.
        QVERIFY2(logd.wait_for("reply failed its CRC check", 30000), qPrintable(logd.said()));
        QTest::qWait(6000);
    }
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);

    const QString said = logd.said();
    const Rows rows = rows_in(folder("s"));
    QVERIFY2(rows.fault.isEmpty(), qPrintable(rows.fault));
    // Holds for both rows: neither the bad reply nor the silence may lead to a second report of
    // answering.
    QCOMPARE(said.count(": answering"), 1);
    if (falls_silent) {
        QCOMPARE(rows.times.size(), 3);
        // Since the last reading, not since the start.
        const QString since = rows.times.last().toString(QStringLiteral("HH:mm:ss"));
        QVERIFY2(said.contains(QStringLiteral(": silent since %1 — no answer").arg(since)), qPrintable(said));
        // The polls go on failing until the signal, yet the silence is reported a single time.
        QCOMPARE(said.count("silent since"), 1);
    } else {
        // A miss now and then is told with --verbose, and is no change of state.
        QVERIFY2(!said.contains("silent since"), qPrintable(said));
        // More than the four answers that come before the bad reply, so logging went on after it.
        QVERIFY(rows.times.size() >= 8);
    }
}

void TestLogd::an_unchanged_reload_changes_nothing_data()
{
    QTest::addColumn<bool>("unplugged");
    QTest::newRow("adapter present") << false;
    QTest::newRow("adapter unplugged") << true;
}

void TestLogd::an_unchanged_reload_changes_nothing()
{
    QFETCH(bool, unplugged);
    auto sim = std::make_unique<SimProcess>(sim_path, QStringList{});
    QVERIFY2(!sim->path().isEmpty(), qPrintable(sim->error()));
    // The logger is given this link and not the device, so the test can take the name away and
    // later lead it to another device.
    const QString by_id = tmp->filePath("by-id-port");
    QVERIFY(QFile::link(sim->path(), by_id));
    const QString file = tmp->filePath("logd.conf");
    QVERIFY(write_file(file, instrument_section("bay", by_id, 1, 1, folder("bay"))));
    Logd logd({"--config", file});
    QVERIFY2(logd.wait_for("bay: answering", 20000), qPrintable(logd.said()));
    QTest::qWait(1500);
    std::unique_ptr<SimProcess> replugged;
    if (unplugged) {
        // Started while the first simulator still holds its terminal, so the two cannot have the
        // same number.
        replugged = std::make_unique<SimProcess>(sim_path, QStringList{});
        sim->stop();
        // The link is removed as well, because the name of an unplugged adapter vanishes with it.
        // The reload below then happens while the port is lost.
        QVERIFY(QFile::remove(by_id));
        QVERIFY2(logd.wait_for("port lost", 20000), qPrintable(logd.said()));
    }
    logd.signal(SIGHUP);
    QVERIFY2(logd.wait_for("configuration reloaded", 20000), qPrintable(logd.said()));
    if (unplugged) {
        // The name comes back only after the reload, so it is the reloaded logger that has to find
        // the port again.
        QVERIFY(QFile::link(replugged->path(), by_id));
        QVERIFY2(logd.wait_for("port back", 20000), qPrintable(logd.said()));
    }
    QTest::qWait(3000);
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);

    const Rows rows = rows_in(folder("bay"));
    QVERIFY2(rows.fault.isEmpty(), qPrintable(rows.fault));
    // One file, named as new once and with one report of answering: neither the reload nor the
    // lost port may make the logger start this instrument afresh.
    QCOMPARE(rows.files, 1);
    QCOMPARE(logd.said().count("new file"), 1);
    QCOMPARE(logd.said().count(": answering"), 1);
    // The unplugged run has a real hole in its rows, so the gaps are checked only where the
    // adapter stayed. One poll a second may show as 2 s once times are cut to whole seconds.
    if (!unplugged) {
        for (int gap : gaps(rows.times))
            QVERIFY2(gap <= 2, qPrintable(QStringLiteral("gap of %1 s").arg(gap)));
    }
}

// The bus thread says it is alive between polls too: with WatchdogSec=60 a bus polled every few minutes must
// not be restarted before its first poll.
void TestLogd::a_long_interval_still_feeds_the_watchdog()
{
    SimProcess sim(sim_path, {});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    NotifySocket supervisor;
    QVERIFY(!supervisor.path().isEmpty());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NOTIFY_SOCKET", supervisor.path());
    // In microseconds, so the supervisor expects a sign of life within 2 s.
    environment.insert("WATCHDOG_USEC", "2000000");
    Logd logd({"--port", sim.path(), "--interval", "600", "--folder", folder("long")}, environment);
    QVERIFY(supervisor.read(20000, "READY=1").contains("READY=1"));
    // Six seconds hold three periods of 2 s, hence at least three messages. The polls are 600 s
    // apart and could not supply them.
    const QList<QByteArray> heard = supervisor.read(6000);
    QVERIFY2(heard.count("WATCHDOG=1") >= 3, heard.join('|').constData());
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);
}

// Under systemd each line carries its priority, so `journalctl -p warning` finds the trouble.
void TestLogd::journal_lines_carry_their_priority()
{
    SimProcess sim(sim_path, {"--address", "1"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // systemd sets this variable for a service whose output goes to the journal; setting it here
    // makes the logger write its priority prefixes without systemd.
    environment.insert("JOURNAL_STREAM", "8:1234");
    const QString file = tmp->filePath("logd.conf");
    QVERIFY(write_file(file, instrument_section("up", sim.path(), 1, 1, folder("up")) +
                                 instrument_section("down", sim.path(), 2, 1, folder("down"))));
    Logd logd({"--config", file}, environment);
    QVERIFY2(logd.wait_for("down: silent since", 20000), qPrintable(logd.said()));
    // An interval of 0 is refused, which yields the error lines wanted below. The logger has to be
    // past the warning about "down" by then, as all three priorities are read from one run.
    QVERIFY(write_file(file, instrument_section("up", sim.path(), 1, 0, folder("up"))));
    logd.signal(SIGHUP);
    QVERIFY2(logd.wait_for("configuration not reloaded", 20000), qPrintable(logd.said()));
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);
    const QStringList lines = logd.said().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Gives the first line that contains the text. Without one it gives an empty string, which
    // matches no prefix, so a missing line fails the comparison too.
    const auto line_with = [&](const QString &part) {
        const QStringList found = lines.filter(part);
        return found.isEmpty() ? QString() : found.first();
    };
    // The prefixes are syslog levels: 6 is information, 4 a warning and 3 an error.
    QCOMPARE(line_with("up: answering").left(3), QStringLiteral("<6>"));
    QCOMPARE(line_with("down: silent since").left(3), QStringLiteral("<4>"));
    QCOMPARE(line_with("interval: wants").left(3), QStringLiteral("<3>"));
    QCOMPARE(line_with("configuration not reloaded").left(3), QStringLiteral("<3>"));
    // Not one line may go out without a prefix, whatever it says.
    for (const QString &line : lines)
        QVERIFY2(line.startsWith(QLatin1Char('<')), qPrintable(line));
}

void TestLogd::unplugged_port_resumes_in_the_same_file()
{
    auto sim = std::make_unique<SimProcess>(sim_path, QStringList{});
    QVERIFY2(!sim->path().isEmpty(), qPrintable(sim->error()));
    // The stable name the administrator configures, as /dev/serial/by-id/… leads to the adapter.
    const QString by_id = tmp->filePath("by-id-port");
    QVERIFY(QFile::link(sim->path(), by_id));
    // Given on the command line, the instrument has no name of its own, so the messages below
    // speak of the port by this link.
    Logd logd({"--port", by_id, "--interval", "1", "--folder", folder("plug")});
    QVERIFY2(logd.wait_for("answering", 20000), qPrintable(logd.said()));
    // Leaves rows in the file before the adapter goes, so that the later ones have something to
    // continue.
    QTest::qWait(2500);

    // Plugged in again later under another device name, as adapters are, the stable name following it: that
    // device is there already, so it cannot be the one pulled out.
    auto replugged = std::make_unique<SimProcess>(sim_path, QStringList{});
    QVERIFY2(!replugged->path().isEmpty(), qPrintable(replugged->error()));
    QVERIFY(replugged->path() != sim->path());

    // Pulled out: the line hangs up and the name goes. The device's own number is soon another's, as a busy
    // machine's ptys or a new adapter take a freed ttyUSB number: the logger must not talk to that.
    const QString device = QFileInfo(by_id).canonicalFilePath();
    // The device's real path has been read above, since the link can't be resolved once its target
    // is gone. The number becomes free only after the simulator stops and the logger lets go too.
    sim->stop();
    QVERIFY(QFile::remove(by_id));
    // Tries for up to 5 s and holds the terminals until the test ends, so the freed number stays
    // another's while the adapter is away and after it is back.
    const NumberTaker other_device(device, 5000);
    QVERIFY2(logd.wait_for(by_id + ": port lost:", 20000), qPrintable(logd.said()));
    // Said as what happened, not as whatever the system had left in errno.
    QVERIFY2(logd.wait_for("failed: the device went away", 20000), qPrintable(logd.said()));
    QTest::qWait(2000);
    // Counted while the port is lost, so the rows after the return can be told from those before
    // it.
    const int before = rows_in(folder("plug")).times.size();

    QVERIFY(QFile::link(replugged->path(), by_id));
    QVERIFY2(logd.wait_for(by_id + ": port back", 20000), qPrintable(logd.said()));
    // The monitor opening the new device by its own name is told who has it.
    QString error;
    // The link and the device's own name lead to one device, so its lock must stop this process
    // even though the logger opened it by the other name.
    QVERIFY(!open_port(replugged->path(), error));
    QVERIFY2(error.contains(QStringLiteral("in use by varnek-logd (process %1)").arg(logd.pid())), qPrintable(error));
    QTest::qWait(3000);
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);

    const Rows rows = rows_in(folder("plug"));
    QVERIFY2(rows.fault.isEmpty(), qPrintable(rows.fault));
    QCOMPARE(rows.files, 1);
    // Three seconds at one poll a second, with one row to spare, all in the file that was begun
    // before the loss.
    QVERIFY2(rows.times.size() >= before + 2, qPrintable(logd.said()));
    QCOMPARE(logd.said().count("new file"), 1);
}

// The adapter is pulled out and, before the next poll, another device gets its number (the kernel hands out the
// lowest free one, and on a busy machine any pty may take it): the logger must find its own name gone, not log
// the stranger as this instrument.
void TestLogd::a_device_that_takes_the_freed_number_is_not_this_instrument()
{
    auto sim = std::make_unique<SimProcess>(sim_path, QStringList{});
    QVERIFY2(!sim->path().isEmpty(), qPrintable(sim->error()));
    const QString by_id = tmp->filePath("by-id-port");
    QVERIFY(QFile::link(sim->path(), by_id));
    // Four seconds between polls leave room to swap the device in between; --verbose prints the
    // row lines that tell when a poll has just ended.
    Logd logd({"--port", by_id, "--interval", "4", "--folder", folder("mine"), "--verbose"});
    QVERIFY2(logd.wait_for("row written", 20000), qPrintable(logd.said()));
    // Just after a poll, so that the next one is seconds away.
    const qsizetype polls = logd.said().count("row written");
    // Waits for one more row than was there, so the steps that follow start right after a poll and
    // not at an unknown point of the interval.
    QTRY_VERIFY_WITH_TIMEOUT(logd.said().count("row written") > polls, 20000);

    const QString number = sim->path();
    sim->stop();
    // Long enough for the logger to see the hang-up and let go of the number.
    QTest::qWait(300);
    // Started at once after the number is free, so it is likely to get it. It answers like the
    // first one, so a logger that opened it would write rows without noticing.
    SimProcess stranger(sim_path, {});
    QVERIFY2(!stranger.path().isEmpty(), qPrintable(stranger.error()));
    // Must come before the next poll; until then the link still leads to the number, which may be
    // the stranger's by now.
    QVERIFY(QFile::remove(by_id));
    // Which number is handed out is up to the system, so another one is only noted. The checks
    // below hold either way.
    if (stranger.path() != number)
        qInfo("the stranger got %s, not the freed %s: nothing to show this time", qPrintable(stranger.path()),
              qPrintable(number));
    QVERIFY2(logd.wait_for(by_id + ": port lost:", 20000), qPrintable(logd.said()));
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);
    // With its name gone the port must stay lost until the end, though a working device may sit at
    // the old number.
    QVERIFY2(!logd.said().contains("port back"), qPrintable(logd.said()));
}

void TestLogd::sigterm_leaves_whole_rows_only()
{
    SimProcess sim(sim_path, {"--address", "1-3", "--pace"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    const QString file = tmp->filePath("logd.conf");
    QString text;
    for (int a = 1; a <= 3; ++a)
        text +=
            instrument_section(QStringLiteral("s%1").arg(a), sim.path(), a, 1, folder(QStringLiteral("s%1").arg(a)));
    QVERIFY(write_file(file, text));
    // Each run appends to the files of the one before, so a row torn by one stop would be found
    // even after later runs have written on.
    for (int run = 0; run < 4; ++run) {
        Logd logd({"--config", file});
        QVERIFY2(logd.wait_for("s3: answering", 20000), qPrintable(logd.said()));
        // Anywhere in a poll, in a write, or between them.
        QTest::qWait(QRandomGenerator::global()->bounded(0, 1500));
        // Runs 0 and 2 end by SIGTERM, 1 and 3 by SIGINT; both must lead to the same orderly exit
        // with code 0.
        logd.signal(run % 2 ? SIGINT : SIGTERM);
        QCOMPARE(logd.finished(20000), 0);
    }
    for (int a = 1; a <= 3; ++a) {
        const Rows rows = rows_in(folder(QStringLiteral("s%1").arg(a)));
        QVERIFY2(rows.fault.isEmpty(), qPrintable(rows.fault));
        // At least one row from each of the four runs.
        QVERIFY(rows.times.size() >= 4);
    }
}

void TestLogd::sighup_adds_and_removes_instruments()
{
    SimProcess sim(sim_path, {"--address", "1-3"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    const QString file = tmp->filePath("logd.conf");
    QVERIFY(write_file(file, instrument_section("one", sim.path(), 1, 1, folder("one")) +
                                 instrument_section("two", sim.path(), 2, 1, folder("two"))));
    Logd logd({"--config", file});
    QVERIFY2(logd.wait_for("two: answering", 20000), qPrintable(logd.said()));
    QTest::qWait(1500);

    // Drops "one", keeps "two" with the same settings and adds "three", so a single reload covers
    // all three cases.
    QVERIFY(write_file(file, instrument_section("two", sim.path(), 2, 1, folder("two")) +
                                 instrument_section("three", sim.path(), 3, 1, folder("three"))));
    logd.signal(SIGHUP);
    QVERIFY2(logd.wait_for("three: answering", 20000), qPrintable(logd.said()));
    // The answer from "three" proves that the reload has been carried out, so from here on this
    // count must stand still.
    const int one_rows = rows_in(folder("one")).times.size();
    QTest::qWait(3000);
    // A configuration with a fault keeps the one running.
    QVERIFY(write_file(file, instrument_section("two", sim.path(), 2, 0, folder("two"))));
    logd.signal(SIGHUP);
    QVERIFY2(logd.wait_for("configuration not reloaded", 20000), qPrintable(logd.said()));
    QTest::qWait(1500);
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);

    // An instrument taken out of the configuration gets no further rows in the seconds after the
    // reload.
    QCOMPARE(rows_in(folder("one")).times.size(), one_rows);
    const Rows two = rows_in(folder("two"));
    QCOMPARE(two.files, 1);
    // The waits alone come to 6 s at one poll a second, so five rows leave one to spare.
    QVERIFY2(two.times.size() >= 5, qPrintable(logd.said()));
    // Unbroken across both reloads.
    for (int gap : gaps(two.times))
        QVERIFY2(gap <= 2, qPrintable(QStringLiteral("gap of %1 s").arg(gap)));
    QVERIFY(rows_in(folder("three")).times.size() >= 2);
}

void TestLogd::a_reload_takes_only_what_a_start_takes_data()
{
    QTest::addColumn<QString>("broken");
    QTest::addColumn<QString>("says");
    QTest::newRow("[mqtt] password file missing")
        << "[mqtt]\nhost = 127.0.0.1\nusername = logger\npassword_file = /nonexistent\n"
        << "logd.conf:10: password_file: /nonexistent does not exist";
    QTest::newRow("[mqtt] host with a port") << "[mqtt]   # the site's broker\nhost = 127.0.0.1:28830\n"
                                             << "logd.conf:8: host: \"127.0.0.1:28830\" is not a host name or address";
    // The message quotes "0" alone, so the remark after the value has been cut off before it was
    // judged.
    QTest::newRow("an instrument's interval") << "[instrument two]\nport = /dev/null\ninterval = 0 # too fast\n"
                                              << "logd.conf:9: interval: wants a whole number of seconds from 1 to "
                                                 "3600, not \"0\"";
}

void TestLogd::a_reload_takes_only_what_a_start_takes()
{
    QFETCH(QString, broken);
    QFETCH(QString, says);
    SimProcess sim(sim_path, {});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    const QString file = tmp->filePath("logd.conf");
    const QString sound = instrument_section("one", sim.path(), 1, 1, folder("one"));
    QVERIFY(write_file(file, sound));
    Logd logd({"--config", file});
    QVERIFY2(logd.wait_for("one: answering", 20000), qPrintable(logd.said()));

    // The sound section stays as it was, so the reload fails because of the added part alone. The
    // empty line between them counts in the line numbers expected.
    QVERIFY(write_file(file, sound + "\n" + broken));
    logd.signal(SIGHUP);
    QVERIFY2(logd.wait_for("configuration not reloaded; polling on as before", 20000), qPrintable(logd.said()));
    QVERIFY2(logd.said().contains(says), qPrintable(logd.said()));
    // A refused reload must not also be reported as done.
    QVERIFY2(!logd.said().contains("configuration reloaded"), qPrintable(logd.said()));
    const int rows = rows_in(folder("one")).times.size();

    // What the reload refused, a check and the next start refuse the same way.
    for (const QStringList &options : {QStringList{"--check", "--config", file}, QStringList{"--config", file}}) {
        // The first logger is still running on this file. The refusal must nevertheless name the
        // fault in the configuration, so a message about the file being in use would not be
        // enough.
        Logd next(options);
        QCOMPARE(next.finished(20000), 1);
        QVERIFY2(next.said().contains(says), qPrintable(next.said()));
    }

    // The running configuration polls on.
    QTest::qWait(2500);
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);
    // More rows than just after the refusal, so the old configuration was not merely kept but
    // still at work.
    QVERIFY2(rows_in(folder("one")).times.size() > rows, qPrintable(logd.said()));
}

void TestLogd::a_second_logger_is_refused_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the same configuration") << "same";
    QTest::newRow("the same configuration through a link") << "link";
    QTest::newRow("another configuration, the same state folder") << "other";
}

void TestLogd::a_second_logger_is_refused()
{
    QFETCH(QString, how);
    SimProcess sim(sim_path, {"--address", "1-2"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    // Instruments without a folder of their own write under the state folder.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // systemd passes a service its state folder in this variable; all loggers of this test get the
    // same one.
    environment.insert("STATE_DIRECTORY", folder("state"));
    const QString first_file = tmp->filePath("logd.conf");
    // Only the state folder is shared when the files differ; only the file otherwise.
    const QString own_folder = how == "other" ? QString() : QStringLiteral("folder = %1\n").arg(folder("one"));
    QVERIFY(write_file(first_file, QStringLiteral("[instrument one]\nport = %1\n").arg(sim.path()) + own_folder));
    QString second_file = first_file;
    if (how == "link") {
        second_file = tmp->filePath("etc-link.conf");
        QVERIFY(QFile::link(first_file, second_file));
    } else if (how == "other") {
        second_file = tmp->filePath("other.conf");
        // Another file, instrument and slave, and no folder of its own, so what it has in common
        // with the first in files is the state folder.
        QVERIFY(write_file(second_file, QStringLiteral("[instrument two]\nport = %1\naddress = 2\n").arg(sim.path())));
    }
    Logd first({"--config", first_file}, environment);
    // The first logger must be up before the second starts, or it would be open which of them is
    // refused.
    QVERIFY2(first.wait_for("one: answering", 20000), qPrintable(first.said()));

    Logd second({"--config", second_file}, environment);
    QCOMPARE(second.finished(20000), 1);
    QVERIFY2(second.said().contains(
                 QStringLiteral("is in use by varnek-logd (process %1); stop that logger first").arg(first.pid())),
             qPrintable(second.said()));
    // The path is put together by hand because folder() would make the very folder that must not
    // exist. The refused logger may not leave one behind.
    QVERIFY(!QFileInfo::exists(folder("state") + "/two"));

    // Once the first has ended, the lock it left is no one's.
    first.signal(SIGTERM);
    // Waits for the exit before the third start; a lock still held would have that one refused as
    // well.
    QCOMPARE(first.finished(20000), 0);
    Logd third({"--config", second_file}, environment);
    // The third logger uses the second file, whose instrument is "one" or "two" depending on the
    // row, so no name is asked for.
    QVERIFY2(third.wait_for(": answering", 20000), qPrintable(third.said()));
    third.signal(SIGTERM);
    QCOMPARE(third.finished(20000), 0);
}

void TestLogd::a_linked_folder_takes_the_rows()
{
    SimProcess sim(sim_path, {});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    // /srv/heat-logs leading to the data disk.
    const QString link = tmp->filePath("heat-logs");
    // A symbolic link given as the folder itself; the rows are read below from the folder it leads
    // to.
    QVERIFY(QFile::link(folder("data-disk"), link));
    Logd logd({"--port", sim.path(), "--interval", "1", "--folder", link});
    QVERIFY2(logd.wait_for("answering", 20000), qPrintable(logd.said()));
    QTest::qWait(3500);
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);
    const Rows rows = rows_in(folder("data-disk"));
    QVERIFY2(rows.fault.isEmpty(), qPrintable(rows.fault));
    QCOMPARE(rows.files, 1);
    QVERIFY2(rows.times.size() >= 3, qPrintable(logd.said()));
    // A link refused as a folder would show up as lost rows.
    QVERIFY2(!logd.said().contains("rows lost"), qPrintable(logd.said()));
}

void TestLogd::two_names_of_one_device_share_its_bus()
{
    SimProcess sim(sim_path, {"--address", "1-2"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    // The adapter's device name and its by-id link, neither there yet: it is plugged in after the start.
    const QString device = tmp->filePath("ttyUSB0");
    QVERIFY(QDir().mkpath(tmp->filePath("by-id")));
    const QString by_id = tmp->filePath("by-id/usb-0403_USB_Serial_0001-if00-port0");
    const QString file = tmp->filePath("logd.conf");
    // One instrument is configured by each name. As neither name can be resolved at the start, the
    // logger can find out only later that both mean one line.
    QVERIFY(write_file(file, instrument_section("one", by_id, 1, 1, folder("one")) +
                                 instrument_section("two", device, 2, 1, folder("two"))));
    const auto everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                          QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                          QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // The logger runs as another user here, while a temporary folder is open to its owner alone.
    // The folders and the simulator's terminal must be opened to it, or it would fail on
    // permissions instead of on the names.
    for (const QString &path : {tmp->path(), folder("one"), folder("two"), sim.path()})
        QVERIFY(QFile::setPermissions(path, everyone));

    Logd logd(Logd::AsServiceUser{}, {"--config", file});
    // Both names must have been reported as lost before the links are made, so that the logger has
    // really started without the device.
    QVERIFY2(logd.wait_for(device + ": port lost: ", 20000), qPrintable(logd.said()));
    QVERIFY2(logd.wait_for(by_id + ": port lost: ", 20000), qPrintable(logd.said()));
    QVERIFY(QFile::link(sim.path(), device));
    // by_id leads to device and device to the terminal, so the names agree only when followed to
    // the end.
    QVERIFY(QFile::link(device, by_id));
    QVERIFY2(logd.wait_for("one: answering", 30000), qPrintable(logd.said()));
    QVERIFY2(logd.wait_for("two: answering", 30000), qPrintable(logd.said()));
    // Counted once both answer, so the rows after it were written while the two shared the line.
    const int one_before = rows_in(folder("one")).times.size();
    const int two_before = rows_in(folder("two")).times.size();
    QTest::qWait(4000);
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);

    // Both logged on, neither kept off the line by the other.
    const Rows one = rows_in(folder("one")), two = rows_in(folder("two"));
    QVERIFY2(one.fault.isEmpty() && two.fault.isEmpty(), qPrintable(one.fault + two.fault));
    QVERIFY2(one.times.size() >= one_before + 2, qPrintable(logd.said()));
    QVERIFY2(two.times.size() >= two_before + 2, qPrintable(logd.said()));
    // The loss of both ports before the plugging-in is expected, so only the output from the first
    // "answering" on is searched. If each name had its own hold on the line, one would report the
    // other's lock as a lost port.
    const QString after = logd.said().mid(logd.said().indexOf("answering"));
    QVERIFY2(!after.contains("silent") && !after.contains("port lost"), qPrintable(logd.said()));
}

void TestLogd::supervisor_hears_ready_status_and_watchdog()
{
    SimProcess sim(sim_path, {"--address", "1", "--pace"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    NotifySocket supervisor;
    QVERIFY(!supervisor.path().isEmpty());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NOTIFY_SOCKET", supervisor.path());
    environment.insert("WATCHDOG_USEC", "2000000");
    const QString file = tmp->filePath("logd.conf");
    // The simulator has slave 1 only, so "down" never answers and the status settles at 1 of 2.
    QVERIFY(write_file(file, instrument_section("up", sim.path(), 1, 1, folder("up")) +
                                 instrument_section("down", sim.path(), 2, 1, folder("down"))));
    Logd logd({"--config", file}, environment);
    // Collects what arrives until this status comes, so the messages before it, READY=1 among
    // them, are in the same list.
    QList<QByteArray> heard = supervisor.read(20000, "STATUS=1 of 2 answering");
    QVERIFY2(heard.contains("READY=1"), heard.join('|').constData());
    QVERIFY2(heard.contains("STATUS=0 of 2 answering"), heard.join('|').constData());
    QVERIFY2(heard.contains("STATUS=1 of 2 answering"), heard.join('|').constData());
    heard = supervisor.read(3000);
    // The deadline is 2 s, so three seconds must bring at least two messages.
    QVERIFY2(heard.count("WATCHDOG=1") >= 2, heard.join('|').constData());

    // A reload of the same file keeps what each instrument is doing.
    logd.signal(SIGHUP);
    heard = supervisor.read(20000, "READY=1");
    QVERIFY2(heard.contains("RELOADING=1") && heard.contains("READY=1"), heard.join('|').constData());
    // Each status sent during the reload must still say 1 of 2. A logger that began again would
    // pass through 0 of 2, and an empty list would prove nothing, so at least one is asked for.
    QList<QByteArray> statuses;
    for (const QByteArray &message : heard)
        if (message.startsWith("STATUS="))
            statuses << message;
    QVERIFY2(!statuses.isEmpty() && statuses.count("STATUS=1 of 2 answering") == statuses.size(),
             heard.join('|').constData());
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);
    // Read after the process has ended: the last message has to be waiting in the socket by then.
    QVERIFY(supervisor.read(5000, "STOPPING=1").contains("STOPPING=1"));
}

void TestLogd::the_monitor_is_told_who_holds_the_port()
{
    SimProcess sim(sim_path, {});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    Logd logd({"--port", sim.path(), "--interval", "1", "--folder", folder("held")});
    QVERIFY2(logd.wait_for("answering", 20000), qPrintable(logd.said()));
    QString error;
    const std::unique_ptr<QSerialPort> port = open_port(sim.path(), error);
    // No port is returned when the device is held, and error then says by whom.
    QVERIFY(!port);
    QVERIFY2(error.contains(QStringLiteral("in use by varnek-logd (process %1)").arg(logd.pid())), qPrintable(error));
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);
    // Released on the way out.
    QVERIFY2(open_port(sim.path(), error), qPrintable(error));
}

void TestLogd::a_full_disk_loses_rows_whole_and_resumes()
{
    SmallDisk disk;
    // Mounting needs rights that a test run may not have, so the test is skipped with the reason
    // instead of failing.
    if (disk.folder().isEmpty())
        QSKIP(qPrintable("cannot mount a small tmpfs here (" + disk.why_not() + "); tst_day_files covers the rows"));
    SimProcess sim(sim_path, {});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    // Full from the start: not even the day file can be made.
    disk.fill();
    NotifySocket supervisor;
    QVERIFY(!supervisor.path().isEmpty());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NOTIFY_SOCKET", supervisor.path());
    Logd logd({"--port", sim.path(), "--interval", "1", "--folder", disk.folder()}, environment);
    // The disk is full before the logger starts, so the first row is already lost and the report
    // has to come without any file having been written.
    QVERIFY2(logd.wait_for(": rows lost until the file can be written again: ", 30000), qPrintable(logd.said()));
    QVERIFY2(logd.said().contains("No space left on device"), qPrintable(logd.said()));
    // The supervisor's status names the trouble, not only who answers.
    const QString name = QFileInfo(sim.path()).fileName();
    // An instrument given by options goes by the last part of its port's path, so /dev/pts/5 would
    // be called 5. It counts as answering all the same, because its readings arrive and only the
    // rows are lost.
    const QByteArray full = QStringLiteral("STATUS=1 of 1 answering; %1 rows lost: disk full").arg(name).toUtf8();
    QVERIFY2(supervisor.read(20000, full).contains(full), full.constData());
    QTest::qWait(1500);
    // The logger is not told of this; it has to find out by trying again with a later row.
    disk.make_room();
    QVERIFY2(logd.wait_for(": rows written again to ", 20000), qPrintable(logd.said()));
    QTest::qWait(1500);
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);
    const Rows rows = rows_in(disk.folder());
    // The attempts on the full disk must leave neither part of a heading nor part of a row in the
    // file that is made in the end.
    QVERIFY2(rows.fault.isEmpty(), qPrintable(rows.fault));
    QCOMPARE(rows.files, 1);
    QCOMPARE(logd.said().count("rows lost"), 1);
}

void TestLogd::a_port_held_by_another_is_skipped_until_free()
{
    SimProcess sim(sim_path, {});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    QString error;
    // Here the test itself is the other program: it holds the port from before the logger starts.
    std::unique_ptr<QSerialPort> held = open_port(sim.path(), error);
    QVERIFY2(held, qPrintable(error));
    Logd logd({"--port", sim.path(), "--interval", "1", "--folder", folder("held")});
    QVERIFY2(logd.wait_for(QStringLiteral("port lost: "), 20000), qPrintable(logd.said()));
    // The holder is named by its program name and process number, so this check relies on the
    // test's program being called tst_logd.
    QVERIFY2(
        logd.said().contains(QStringLiteral("in use by tst_logd (process %1)").arg(QCoreApplication::applicationPid())),
        qPrintable(logd.said()));
    QTest::qWait(2500);
    // The simulator would answer, so rows here would mean that the logger had used the line
    // despite the lock.
    QCOMPARE(rows_in(folder("held")).times.size(), 0);
    // Reported once, not at every poll.
    QCOMPARE(logd.said().count("port lost"), 1);
    // Only from here on can the logger open the port. It must do so by itself, without a reload or
    // a restart.
    close_port(*held);
    held.reset();
    QVERIFY2(logd.wait_for("port back", 20000), qPrintable(logd.said()));
    QVERIFY2(logd.wait_for("answering", 20000), qPrintable(logd.said()));
    logd.signal(SIGTERM);
    QCOMPARE(logd.finished(20000), 0);
}

// Runs without a display. The moc output is included after it because the class with Q_OBJECT is
// declared in this source and not in a header.
QTEST_GUILESS_MAIN(TestLogd)
#include "tst_logd.moc"
