#include "tests/support/modbus_server.h"
#include "tests/support/pty_pair.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/window_probe.h"
#include "ui/monitor_window.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <limits>
#include <memory>
#include <thread>

namespace {
const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

// Readings that each show differently, in table order, and how the labels and the row must show them.
const float readings[13] = {25.0f,  23.45f, 1013.25f, -0.04f, nan_f,
                            -inf_f, inf_f,  0.25f,    100.0f, 3.4028234663852886e+38f,
                            55.55f, 0.0f,   359.9f};
const QStringList shown = {"25.0", "23.5", "1013.2", "-0.0",  "nan",
                           "-inf", "inf",  "0.2",    "100.0", "340282346638528859811704183484516925440.0",
                           "55.5", "0.0",  "359.9"};
const QByteArray logged = "25.0,23.45,1013.25,-0.04,nan,-inf,inf,0.25,100.0,3.4028234663852886e+38,55.55,0.0,359.9\r\n";

const QRegularExpression one_error_line(QStringLiteral("^Comm Error: [^\n]+\n$"));

} // namespace

class TestPollCycle : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void accepted_reply_sets_labels_and_appends_row();
    void rejected_reply_changes_nothing_data();
    void rejected_reply_changes_nothing();
    void link_failure_is_one_line_and_polling_goes_on();
    void append_failure_keeps_new_labels();
    void closing_the_window_hangs_up_the_line();

private:
    void open_window(int n_seconds);
    // One poll cycle, as the timer would run it; what it writes to standard output is added to `printed`.
    void poll();
    QStringList label_texts() const { return value_label_texts(*window); }
    QList<QByteArray> log_rows() const { return log_data_rows(folder->path()); }

    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<TWLMonitorRaw> window;
    QByteArray printed;
};

void TestPollCycle::init()
{
    pty = std::make_unique<PtyPair>();
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    printed.clear();
}

void TestPollCycle::cleanup()
{
    window.reset();
    pty.reset();
    folder.reset();
}

void TestPollCycle::open_window(int n_seconds)
{
    window = std::make_unique<TWLMonitorRaw>(n_seconds, pty->slave_path(), folder->path());
    QVERIFY2(pty->read_master(1, 200).isEmpty(), "no request during construction");
}

void TestPollCycle::poll()
{
    bool invoked = false;
    {
        // Only around the poll: a failing check must still reach the test log.
        StdoutCapture out;
        invoked = QMetaObject::invokeMethod(window.get(), "update_data", Qt::DirectConnection);
        printed += out.text();
    }
    QVERIFY(invoked);
}

void TestPollCycle::accepted_reply_sets_labels_and_appends_row()
{
    open_window(3600);
    const ModbusServer instrument(pty->master_fd(), readings);
    poll();
    QCOMPARE(label_texts(), shown);
    const QList<QByteArray> rows = log_rows();
    QCOMPARE(rows.size(), 1);
    QVERIFY2(
        QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d,")).match(QString::fromLatin1(rows[0])).hasMatch(),
        rows[0].constData());
    QCOMPARE(rows[0].mid(9), logged);
    QCOMPARE(printed, QByteArray());
}

void TestPollCycle::rejected_reply_changes_nothing_data()
{
    QTest::addColumn<QByteArray>("reply");
    QByteArray wrong_function = reply_frame(readings);
    wrong_function[1] = 0x04;
    QTest::newRow("function byte not 3") << wrong_function;
    QTest::newRow("exception reply") << QByteArray::fromHex("018302C0F1");
    QTest::newRow("silence") << QByteArray();
}

void TestPollCycle::rejected_reply_changes_nothing()
{
    QFETCH(QByteArray, reply);
    open_window(3600);
    {
        const ModbusServer instrument(pty->master_fd(), readings);
        poll();
    }
    QCOMPARE(label_texts(), shown);

    std::thread peer([&] {
        if (pty->read_master(8, 5000).size() == 8 && !reply.isEmpty())
            pty->write_master(reply);
    });
    poll();
    peer.join();
    QCOMPARE(label_texts(), shown);
    QCOMPARE(log_rows().size(), 1);
    QCOMPARE(printed, QByteArray());
}

void TestPollCycle::link_failure_is_one_line_and_polling_goes_on()
{
    QElapsedTimer since_start;
    since_start.start();
    open_window(1);
    pty->close_master();
    poll();
    QVERIFY2(one_error_line.match(QString::fromUtf8(printed)).hasMatch(), printed.constData());
    QCOMPARE(label_texts(), QStringList(13, QStringLiteral("---")));
    QCOMPARE(log_rows().size(), 0);

    // The timer's first tick, one period after the start, polls the same port again and fails the same way.
    bool ticked = false;
    {
        // The tick runs inside the wait; the checks come after the capture.
        StdoutCapture out;
        ticked = QTest::qWaitFor([&] { return out.text().count("Comm Error: ") >= 1; }, 5000);
        printed += out.text();
    }
    QVERIFY(ticked);
    QCOMPARE(printed.count("Comm Error: "), 2);
    QCOMPARE(printed.count('\n'), 2);
    QVERIFY2(since_start.elapsed() >= 950, qPrintable(QString::number(since_start.elapsed())));
}

void TestPollCycle::append_failure_keeps_new_labels()
{
    open_window(3600);
    const ModbusServer instrument(pty->master_fd(), readings);
    QVERIFY(QDir(folder->path()).removeRecursively());
    poll();
    QCOMPARE(label_texts(), shown);
    QVERIFY2(one_error_line.match(QString::fromUtf8(printed)).hasMatch(), printed.constData());
}

void TestPollCycle::closing_the_window_hangs_up_the_line()
{
    open_window(1);
    window->show();
    QVERIFY(!pty->slave_closed(0));
    QVERIFY(window->close());
    // The window still exists: the port closed because it was closed, not because it was destroyed.
    QVERIFY(pty->slave_closed(1000));
}

QTEST_MAIN(TestPollCycle)
#include "tst_poll_cycle.moc"
