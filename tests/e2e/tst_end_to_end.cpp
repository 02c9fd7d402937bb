#include "bench/number_reference.h"
#include "tests/support/modbus_server.h"
#include "tests/support/process_clock.h"
#include "tests/support/pty_pair.h"
#include "tests/support/sim_process.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/window_probe.h"
#include "tools/sim_core.h"
#include "ui/monitor_window.h"

#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <QVBoxLayout>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include <time.h>

// Thirteen binary32 values as the instrument's registers hold them.
using Registers = std::array<float, 13>;
Q_DECLARE_METATYPE(Registers)

namespace {

constexpr std::uint64_t seed = 20240611;

// What the instrument can hold: every reading goes over the wire as binary32.
Readings as_binary32(const Readings &readings)
{
    Readings narrowed{};
    for (std::size_t k = 0; k < channel_count; ++k)
        narrowed[k] = double(float(readings[k]));
    return narrowed;
}

// The simulator's readings for its `step`-th request, counting from 0.
Readings sim_readings(std::uint64_t step)
{
    return as_binary32(simulated_readings(seed, step));
}

QStringList expected_labels(const Readings &readings)
{
    QStringList texts;
    for (double reading : readings)
        texts << QString::fromStdString(reference_display_text(reading));
    return texts;
}

// A row without its time of day: ",v1,...,v13\r\n".
QByteArray expected_values(const Readings &readings)
{
    QByteArray text;
    for (double reading : readings)
        text += ',' + QByteArray::fromStdString(reference_value_text(reading));
    return text + "\r\n";
}

float from_bits(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Seconds from `origin` to `t` on a clock that may pass midnight once.
int seconds_after(const QTime &origin, const QTime &t)
{
    return (origin.secsTo(t) + 86400) % 86400;
}

const QRegularExpression comm_error_line(QStringLiteral("^Comm Error: [^\n]+$"));

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void every_fault_mode_of_the_simulator();
    void append_failure_keeps_polling();
    void pulled_adapter_is_one_line_per_poll_and_rows_resume_when_it_is_back();
    void frames_served_by_libmodbus_data();
    void frames_served_by_libmodbus();

private:
    void open_window(const QString &port);
    // One poll cycle, as the timer would run it; what it writes to standard output is added to `printed`.
    void poll();
    QStringList label_texts() const { return value_label_full_texts(*window); }
    QList<QByteArray> log_rows() const { return log_data_rows(folder->path()); }
    void expect_rows(const QList<Readings> &readings);

    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<TWLMonitorRaw> window;
    QList<QTime> poll_started;
    QList<QTime> poll_ended;
    QByteArray printed;
};

void TestEndToEnd::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    poll_started.clear();
    poll_ended.clear();
    printed.clear();
}

void TestEndToEnd::cleanup()
{
    window.reset();
    folder.reset();
}

void TestEndToEnd::open_window(const QString &port)
{
    // An hour between ticks: the test runs every poll itself.
    window = monitor_on(port, folder->path());
    QVERIFY(window);
    window->show();
}

void TestEndToEnd::poll()
{
    bool invoked = false;
    {
        // Only around the poll: a failing check must still reach the test log.
        StdoutCapture out;
        poll_started << QTime::currentTime();
        invoked = poll_now(*window).has_value();
        poll_ended << QTime::currentTime();
        printed += out.text();
    }
    QVERIFY(invoked);
}

// The log holds exactly these readings, in this order, each row stamped with a time of day taken while some
// poll ran, and no row earlier than the one before it.
void TestEndToEnd::expect_rows(const QList<Readings> &readings)
{
    const QList<QByteArray> rows = log_rows();
    QCOMPARE(rows.size(), readings.size());
    const QRegularExpression time_of_day(QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d),"));
    int previous = 0;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QRegularExpressionMatch match = time_of_day.match(QString::fromLatin1(rows[i]));
        QVERIFY2(match.hasMatch(), rows[i].constData());
        QCOMPARE(rows[i].mid(8), expected_values(readings[i]));

        const QTime stamp = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss"));
        QVERIFY2(stamp.isValid(), rows[i].constData());
        const QTime origin =
            QTime(poll_started.first().hour(), poll_started.first().minute(), poll_started.first().second());
        const int at = seconds_after(origin, stamp);
        QVERIFY2(at >= previous, rows[i].constData());
        previous = at;
        bool during_a_poll = false;
        for (qsizetype p = 0; p < poll_started.size(); ++p) {
            const int from = seconds_after(origin, poll_started[p]);
            const int to = seconds_after(origin, poll_ended[p]);
            during_a_poll = during_a_poll || (from <= at && at <= to);
        }
        QVERIFY2(during_a_poll, rows[i].constData());
    }
}

void TestEndToEnd::every_fault_mode_of_the_simulator()
{
    struct Step {
        const char *fault;
        bool sound;
        // What the status bar then says after the time, as a pattern; a live reading says nothing more.
        const char *why = nullptr;
    };
    // An ok after late must not take the stale late reply; an ok after trailing-junk must not start with the
    // junk. A late reply comes after the read has given up: to the operator that poll had no answer.
    const Step steps[] = {
        {"ok", true},
        {"silence", false, "no answer"},
        {"short", false, "reply failed its length check \\(56 bytes, not 57\\)"},
        {"exception", false, "exception 2, illegal data address"},
        {"bad-crc", false, "reply failed its CRC check"},
        {"wrong-address", false, "reply from slave 2, not slave 1"},
        {"wrong-count", false, "reply failed its count check \\(byte count 26, not 52\\)"},
        {"garbage", false, "reply failed its \\w+ check.*"},
        {"late", false, "no answer"},
        {"ok", true},
        {"chunks", true},
        {"trailing-junk", true},
        {"ok", true},
        {"echo", true},
        {"noise", true},
    };
    QStringList schedule;
    for (const Step &step : steps)
        schedule << QString::fromLatin1(step.fault);
    QVERIFY2(schedule.size() == all_faults().size() + 2, "every fault, and an ok after late and trailing-junk");

    // The late reply misses the 2 s read by 400 ms and is on the line well before the next poll begins.
    const SimProcess sim(QStringLiteral(VARNEK_SIM_PATH),
                         {"--seed", QString::number(seed), "--schedule", schedule.join(','), "--late-ms", "2400"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    open_window(sim.path());

    QList<Readings> logged;
    QStringList shown = label_texts();
    for (std::uint64_t request = 0; request < std::size(steps); ++request) {
        poll();
        const Step &step = steps[request];
        if (step.sound) {
            logged << sim_readings(request);
            shown = expected_labels(logged.last());
        } else if (QByteArray(step.fault) == "late") {
            QTest::qWait(1000);
        }
        const QString after = QStringLiteral("after request %1 (%2): ").arg(request).arg(step.fault);
        QVERIFY2(label_texts() == shown, qPrintable(after + label_texts().join(' ')));
        QVERIFY2(log_rows().size() == logged.size(), qPrintable(after + QString::number(log_rows().size()) + " rows"));
        // The status bar dates the readings on screen by their row.
        const QString taken = QString::fromLatin1(log_rows().last().left(8));
        const QString status = window->statusBar()->currentMessage();
        const QString expected =
            step.sound ? QRegularExpression::escape("Last reading " + taken)
                       : QRegularExpression::escape("No reply since " + taken + " \u2014 ") + QLatin1String(step.why);
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(expected)).match(status).hasMatch(),
                 qPrintable(after + status));
    }
    expect_rows(logged);
    QCOMPARE(printed, QByteArray());
}

void TestEndToEnd::append_failure_keeps_polling()
{
    const SimProcess sim(QStringLiteral(VARNEK_SIM_PATH), {"--seed", QString::number(seed)});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    open_window(sim.path());
    poll();
    expect_rows({sim_readings(0)});

    // A vanished file is recreated; a vanished folder is not, so the append fails.
    QVERIFY(QDir(folder->path()).removeRecursively());
    printed.clear();
    poll();
    const QList<QByteArray> lines = printed.split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(comm_error_line.match(QString::fromUtf8(lines[0])).hasMatch(), printed.constData());
    QCOMPARE(lines[1], QByteArray());
    QCOMPARE(label_texts(), expected_labels(sim_readings(1)));

    // Once the folder is back, the next poll writes a new log with its header and its row.
    QVERIFY(QDir().mkpath(folder->path()));
    printed.clear();
    poll();
    QCOMPARE(printed, QByteArray());
    QCOMPARE(label_texts(), expected_labels(sim_readings(2)));
    expect_rows({sim_readings(2)});
}

void TestEndToEnd::pulled_adapter_is_one_line_per_poll_and_rows_resume_when_it_is_back()
{
    // The port is opened by a name that outlives the device, as /dev/ttyUSB0 does when an adapter is pulled
    // out and plugged back in.
    const QString device = folder->filePath(QStringLiteral("ttyVARNEK"));
    auto sim =
        std::make_unique<SimProcess>(QStringLiteral(VARNEK_SIM_PATH), QStringList{"--seed", QString::number(seed)});
    QVERIFY2(!sim->path().isEmpty(), qPrintable(sim->error()));
    QVERIFY(QFile::link(sim->path(), device));
    open_window(device);
    poll();
    const QStringList shown = expected_labels(sim_readings(0));
    QCOMPARE(label_texts(), shown);

    // Pulled out between two polls: the line hangs up and the device node goes.
    sim.reset();
    QVERIFY(QFile::remove(device));
    const double before = process_cpu_seconds();
    QTest::qWait(1500);
    const double idle = process_cpu_seconds() - before;
    QVERIFY2(idle < 0.4, qPrintable(QStringLiteral("%1 s of processor time in 1.5 s on a dead line").arg(idle)));

    const int failed_polls = 3;
    printed.clear();
    for (int i = 0; i < failed_polls; ++i)
        poll();
    QList<QByteArray> lines = printed.split('\n');
    QCOMPARE(lines.size(), failed_polls + 1);
    QCOMPARE(lines.takeLast(), QByteArray());
    for (const QByteArray &line : lines)
        QVERIFY2(comm_error_line.match(QString::fromUtf8(line)).hasMatch(), line.constData());
    QCOMPARE(label_texts(), shown);
    expect_rows({sim_readings(0)});

    // Plugged back in: the same name, a new device behind it, and rows again with nobody touching the monitor.
    sim = std::make_unique<SimProcess>(QStringLiteral(VARNEK_SIM_PATH), QStringList{"--seed", QString::number(seed)});
    QVERIFY2(!sim->path().isEmpty(), qPrintable(sim->error()));
    QVERIFY(QFile::link(sim->path(), device));
    printed.clear();
    poll();
    QCOMPARE(printed, QByteArray());
    QCOMPARE(label_texts(), shown);
    expect_rows({sim_readings(0), sim_readings(0)});
}

void TestEndToEnd::frames_served_by_libmodbus_data()
{
    QTest::addColumn<Registers>("values");
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float max = std::numeric_limits<float>::max();
    const float subnormal = std::numeric_limits<float>::denorm_min() * 12345;
    const float negative_nan = from_bits(0xFFC00001);

    QTest::newRow("a day's readings") << Registers{31.5f, 24.2f, 21.8f, 215.0f,   33.9f, 26.6f, 26.2f,
                                                   30.1f, 55.0f, 30.1f, 1013.25f, 1.8f,  225.0f};
    QTest::newRow("special values") << Registers{nan,  -inf,  -0.0f,      max,   subnormal, inf,   negative_nan,
                                                 -max, 0.05f, -subnormal, 0.25f, 0.0f,      1e-45f};
}

void TestEndToEnd::frames_served_by_libmodbus()
{
    QFETCH(Registers, values);
    float served[13];
    Readings readings{};
    for (std::size_t k = 0; k < channel_count; ++k) {
        served[k] = values[k];
        readings[k] = double(values[k]);
    }

    PtyPair pty;
    open_window(pty.slave_path());
    const ModbusServer instrument(pty.master_fd(), served);
    const int polls = 3;
    for (int i = 0; i < polls; ++i)
        poll();
    QTRY_COMPARE(instrument.requests_served(), polls);
    QCOMPARE(label_texts(), expected_labels(readings));
    expect_rows(QList<Readings>(polls, readings));
    QCOMPARE(printed, QByteArray());
}

QTEST_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"
