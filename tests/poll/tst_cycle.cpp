/*
 * Drives PollCycle over a pseudo-terminal pair: the cycle polls through a serial port on the slave
 * side while the test answers, or hangs up, on the master side. Accepted readings go to
 * RecordingSink, and each PollOutcome is checked against what the sink holds. init() and cleanup()
 * give each test a fresh pair, port and sink. The last test leaves the line alone and checks the
 * files RunLog creates.
 */
#include "link/serial.h"
#include "log/log_format.h"
#include "poll/poll_cycle.h"
#include "poll/run_log.h"
#include "tests/support/channel_position.h"
#include "tests/support/modbus_server.h"
#include "tests/support/pty_pair.h"
#include "tests/support/reply_frame.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <thread>
#include <vector>

namespace {
// One value per channel, in table order. All are multiples of 0.25, which a float holds exactly,
// so the tests can compare them as doubles with no tolerance.
const float values[13] = {31.5f, 24.25f, 18.0f,  220.5f,   33.75f, 27.5f, 28.0f,
                          -3.5f, 55.5f,  30.25f, 1013.25f, 2.5f,   270.0f};

// The rows a sink was handed, as the logger's or the monitor's file would get them.
struct RecordingSink : RowSink {
    // Throws before storing anything when `failure` is set, so a lost row never shows up in
    // `rows`.
    void append(const QDateTime &taken, const Readings &readings) override
    {
        if (!failure.isEmpty())
            throw LogError(failure);
        rows.push_back({taken, readings});
    }
    std::vector<std::pair<QDateTime, Readings>> rows;
    QString failure;
};

const QDateTime noon(QDate(2026, 7, 14), QTime(12, 0, 5));
} // namespace

// The poll cycle without a window: what it hands the sink and what it emits.
class TestCycle : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void accepted_reply_is_a_row_at_the_clocks_time();
    void unanswered_poll_says_why_and_writes_nothing();
    void lost_row_keeps_the_readings_and_says_why();
    void failed_line_is_an_error_and_polling_goes_on();
    void timer_polls_once_an_interval_until_stop();
    void run_log_is_one_file_named_after_the_start();

private:
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<QSerialPort> port;
    RecordingSink sink;
};

void TestCycle::init()
{
    pty = std::make_unique<PtyPair>();
    QString error;
    port = open_port(pty->slave_path(), error);
    QVERIFY2(port, qPrintable(error));
    // QTest runs every test on the same object, so rows and a failure text from the test before
    // have to be cleared here.
    sink = RecordingSink();
}

void TestCycle::cleanup()
{
    // The port closes its slave end while the pair still exists.
    port.reset();
    pty.reset();
}

void TestCycle::accepted_reply_is_a_row_at_the_clocks_time()
{
    // start() is not called, so poll_once() makes the only poll and `polled` must count exactly
    // one.
    PollCycle cycle(*port, sink, 3600, 1, [] { return noon; });
    QSignalSpy polled(&cycle, &PollCycle::polled);
    const ModbusServer instrument(pty->master_fd(), values);
    const PollOutcome outcome = cycle.poll_once();
    QVERIFY(outcome.readings);
    QCOMPARE((*outcome.readings)[channel_position("ATM")], 1013.25);
    QVERIFY(outcome.row_written);
    QVERIFY(outcome.why_not.isEmpty());
    QVERIFY(outcome.error.isEmpty());
    QCOMPARE(outcome.at, noon);
    QCOMPARE(sink.rows.size(), std::size_t(1));
    QCOMPARE(sink.rows[0].first, noon);
    QCOMPARE(sink.rows[0].second, *outcome.readings);
    QCOMPARE(polled.size(), 1);
    QCOMPARE(polled[0][0].value<PollOutcome>().readings, outcome.readings);
}

void TestCycle::unanswered_poll_says_why_and_writes_nothing()
{
    PollCycle cycle(*port, sink, 3600, 1, [] { return noon; });
    // poll_once() blocks until the reply is in, so the answer has to come from another thread. It
    // waits for the whole 8-byte request, then sends an exception frame: slave 01, function 3 with
    // its top bit set (83), code 02, and the CRC.
    std::thread peer([this] {
        if (pty->read_master(8, 5000).size() == 8)
            pty->write_master(QByteArray::fromHex("018302C0F1"));
    });
    const PollOutcome outcome = cycle.poll_once();
    // Joined before the checks: a failed QVERIFY returns from the test, and destroying a thread
    // that is still joinable ends the program.
    peer.join();
    QVERIFY(!outcome.readings);
    QCOMPARE(outcome.why_not, QStringLiteral("exception 2, illegal data address"));
    QVERIFY(outcome.error.isEmpty());
    QVERIFY(!outcome.row_written);
    QCOMPARE(outcome.at, noon);
    QVERIFY(sink.rows.empty());
}

void TestCycle::lost_row_keeps_the_readings_and_says_why()
{
    sink.failure = QStringLiteral("/logs/TWL_Log_20260714_060000.csv: No space left on device");
    PollCycle cycle(*port, sink, 3600, 1, [] { return noon; });
    const ModbusServer instrument(pty->master_fd(), values);
    const PollOutcome outcome = cycle.poll_once();
    QVERIFY(outcome.readings);
    QVERIFY(!outcome.row_written);
    QCOMPARE(outcome.error, sink.failure);
    // The instrument did answer, so the lost row is reported in `error` alone.
    QVERIFY(outcome.why_not.isEmpty());
}

void TestCycle::failed_line_is_an_error_and_polling_goes_on()
{
    PollCycle cycle(*port, sink, 3600, 1, [] { return noon; });
    pty->close_master();
    // The second round shows that a poll after a failed one still returns an outcome of its own
    // instead of getting stuck. The pattern also admits a failure to reopen the line.
    for (int poll = 0; poll < 2; ++poll) {
        const PollOutcome outcome = cycle.poll_once();
        QVERIFY(!outcome.readings);
        QVERIFY2(QRegularExpression(QStringLiteral("^(write to|read from|reopen) \\S+ failed: .+"))
                     .match(outcome.error)
                     .hasMatch(),
                 qPrintable(outcome.error));
        QCOMPARE(outcome.why_not, outcome.error);
    }
}

void TestCycle::timer_polls_once_an_interval_until_stop()
{
    // In a thread of its own, as the window and the logger run it.
    QThread thread;
    auto cycle = std::make_unique<PollCycle>(*port, sink, 1, 1);
    // Polls keep to their times: Qt lets a coarse timer fire off its time by up to 5 % of the interval, and
    // rounds the longer ones to whole seconds.
    const QTimer *timer = cycle->findChild<QTimer *>();
    QVERIFY(timer && timer->timerType() == Qt::PreciseTimer);
    // Counted in this thread, as the window gets them.
    int polled = 0;
    qint64 first_after = -1;
    QElapsedTimer clock;
    // With `this` as context the signal is queued to the test's thread, so the lambda runs here
    // and its counters need no lock.
    connect(cycle.get(), &PollCycle::polled, this, [&] {
        if (++polled == 1)
            first_after = clock.elapsed();
    });
    // Both objects move, since the cycle holds only a reference to the port and uses it from its
    // own thread. An object can be pushed only from the thread it lives in, so this comes before
    // the hand-over is complete.
    port->moveToThread(&thread);
    cycle->moveToThread(&thread);
    thread.start();
    const ModbusServer instrument(pty->master_fd(), values);
    // Started before start() is queued, so `first_after` can come out longer than the real wait
    // but not shorter.
    clock.start();
    QMetaObject::invokeMethod(cycle.get(), &PollCycle::start, Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(polled >= 2, 10000);
    // The first poll comes one full interval after start.
    QVERIFY2(first_after >= 950, qPrintable(QString::number(first_after)));
    // Blocks until stop() has run in the other thread, so the checks below see its result. Called
    // from the cycle's own thread, this would deadlock.
    QMetaObject::invokeMethod(cycle.get(), &PollCycle::stop, Qt::BlockingQueuedConnection);
    // Stopped: the port is closed, and no poll comes any more.
    QVERIFY(pty->slave_closed(1000));
    const int served = instrument.requests_served();
    // Two and a half intervals of 1 s: a timer still running would have polled at least twice.
    QTest::qWait(2500);
    QCOMPARE(instrument.requests_served(), served);
    QVERIFY(!sink.rows.empty());
    // The thread has to end before `cycle`, which lives in it, and `thread` itself are destroyed
    // at the end of this scope.
    thread.quit();
    thread.wait();
}

void TestCycle::run_log_is_one_file_named_after_the_start()
{
    QTemporaryDir folder;
    QString error;
    const std::unique_ptr<RunLog> first = RunLog::create(folder.path(), noon, data_config, error);
    QVERIFY2(first, qPrintable(error));
    QCOMPARE(first->path(), folder.filePath(QStringLiteral("TWL_Log_20260714_120005.csv")));
    // A second run in the same second never takes the first one's file.
    const std::unique_ptr<RunLog> second = RunLog::create(folder.path(), noon, data_config, error);
    QVERIFY(second);
    QCOMPARE(second->path(), folder.filePath(QStringLiteral("TWL_Log_20260714_120005_2.csv")));

    Readings readings{};
    readings[channel_position("GLB")] = 31.5;
    first->append(noon, readings);
    // Read while `first` is still open, so append() must have brought the row to the file by the
    // time it returns.
    QFile file(first->path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.startsWith(byte_order_mark + header_row(data_config)));
    QVERIFY(text.endsWith("12:00:05,31.5,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0\r\n"));

    // A missing folder is not created: the result is null and the error opens with the full path
    // of the file that was wanted.
    QVERIFY(!RunLog::create(folder.filePath(QStringLiteral("absent")), noon, data_config, error));
    QVERIFY2(error.startsWith(folder.filePath(QStringLiteral("absent/TWL_Log_20260714_120005.csv: "))),
             qPrintable(error));
}

QTEST_GUILESS_MAIN(TestCycle)
#include "tst_cycle.moc"
