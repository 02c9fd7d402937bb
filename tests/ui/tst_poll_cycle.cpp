#include "link/frame.h"
#include "link/serial.h"
#include "poll/run_log.h"
#include "tests/support/channel_position.h"
#include "tests/support/modbus_server.h"
#include "tests/support/pty_pair.h"
#include "tests/support/reply_frame.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/window_probe.h"
#include "ui/monitor_window.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

namespace {
const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

// Readings that each show differently, in table order, and how the labels and the row must show them. The
// largest float's 41 characters do not fit its label: it shows in exponent form, the full text in its tooltip.
const float readings[13] = {25.0f,  23.45f, 1013.25f, -0.04f, nan_f,
                            -inf_f, inf_f,  0.25f,    100.0f, 3.4028234663852886e+38f,
                            55.55f, 0.0f,   359.9f};
const QStringList shown = {"25.0", "23.5",  "1013.2",    "-0.0", "nan", "-inf", "inf",
                           "0.2",  "100.0", "3.403e+38", "55.5", "0.0", "359.9"};
const QByteArray logged = "25.0,23.45,1013.25,-0.04,nan,-inf,inf,0.25,100.0,3.4028234663852886e+38,55.55,0.0,359.9\r\n";

// A later set of readings, so that new texts can be told from the ones they replace.
const float later_readings[13] = {26.0f, 24.0f, 20.0f, 210.0f,  30.0f, 27.0f, 26.5f,
                                  29.0f, 60.0f, 31.0f, 1012.0f, 2.0f,  180.0f};
const QStringList later_shown = {"26.0", "24.0", "20.0", "210.0",  "30.0", "27.0", "26.5",
                                 "29.0", "60.0", "31.0", "1012.0", "2.0",  "180.0"};

const QRegularExpression one_error_line(QStringLiteral("^Comm Error: [^\n]+\n$"));

// Whether any of the label's drawn pixels is the live green.
bool drawn_in_green(QLabel *label)
{
    const QImage image = label->grab().toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.green() > c.red() + 64 && c.green() > c.blue() + 64)
                return true;
        }
    return false;
}

// Whether the label is drawn in greys only (black, the border and the text), with some text. A little colour
// is let through for subpixel smoothing of the strokes.
bool drawn_in_grey(QLabel *label)
{
    const QImage image = label->grab().toImage();
    bool text = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int high = std::max({c.red(), c.green(), c.blue()});
            if (high - std::min({c.red(), c.green(), c.blue()}) > 0x30)
                return false;
            // Brighter than the #333 border: a stroke of the text.
            text = text || high > 0x60;
        }
    return text;
}

} // namespace

class TestPollCycle : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void accepted_reply_sets_labels_and_appends_row();
    void unanswered_poll_dims_the_readings_until_the_next_reply_data();
    void unanswered_poll_dims_the_readings_until_the_next_reply();
    void link_failure_is_one_line_and_polling_goes_on();
    void append_failure_keeps_new_labels();
    void closing_the_window_hangs_up_the_line();
    void status_bar_dates_a_reading_by_the_day_of_the_poll();
    void closing_during_a_poll_ends_it_and_releases_the_port();

private:
    void open_window(int n_seconds);
    // One poll cycle, as the timer would run it; what it writes to standard output is added to `printed`.
    void poll();
    // A poll that the instrument answers with `reply` (nothing when empty) once it has read the request.
    void poll_answered_with(const QByteArray &reply);
    QStringList label_texts() const { return value_label_texts(*window); }
    QList<QByteArray> log_rows() const { return log_data_rows(folder->path()); }
    QString status() const { return window->statusBar()->currentMessage(); }
    // The first value label that does not carry the live style sheet or is not drawn in green; empty when
    // all 13 look live.
    QString not_live() const;
    // The first value label that is not drawn in grey text on black; empty when all 13 look dimmed.
    QString not_dimmed() const;

    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<TWLMonitorRaw> window;
    QString live_sheet;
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
    window = monitor_on(pty->slave_path(), folder->path(), n_seconds);
    QVERIFY(window);
    QVERIFY2(pty->read_master(1, 200).isEmpty(), "no request during construction");
    // The window's own test holds this sheet to its declarations; here it is the live look to come back to.
    live_sheet = value_labels(*window).first()->styleSheet();
}

void TestPollCycle::poll()
{
    bool invoked = false;
    {
        // Only around the poll: a failing check must still reach the test log.
        StdoutCapture out;
        invoked = poll_now(*window).has_value();
        printed += out.text();
    }
    QVERIFY(invoked);
}

void TestPollCycle::poll_answered_with(const QByteArray &reply)
{
    std::thread peer([&] {
        if (pty->read_master(8, 5000).size() == 8 && !reply.isEmpty())
            pty->write_master(reply);
    });
    poll();
    peer.join();
}

QString TestPollCycle::not_live() const
{
    for (QLabel *label : value_labels(*window))
        if (label->styleSheet() != live_sheet || !drawn_in_green(label))
            return label->text() + " drawn with " + label->styleSheet();
    return {};
}

QString TestPollCycle::not_dimmed() const
{
    for (QLabel *label : value_labels(*window))
        if (!drawn_in_grey(label))
            return label->text() + " drawn with " + label->styleSheet();
    return {};
}

void TestPollCycle::accepted_reply_sets_labels_and_appends_row()
{
    open_window(3600);
    const ModbusServer instrument(pty->master_fd(), readings);
    poll();
    QCOMPARE(label_texts(), shown);
    QCOMPARE(value_labels(*window)[channel_position("DRY")]->toolTip(),
             QStringLiteral("340282346638528859811704183484516925440.0"));
    const QList<QByteArray> rows = log_rows();
    QCOMPARE(rows.size(), 1);
    QVERIFY2(
        QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d,")).match(QString::fromLatin1(rows[0])).hasMatch(),
        rows[0].constData());
    QCOMPARE(rows[0].mid(9), logged);
    QCOMPARE(printed, QByteArray());
}

void TestPollCycle::unanswered_poll_dims_the_readings_until_the_next_reply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("hang_up");
    // What the status bar says after "No reply since HH:MM:SS — ".
    QTest::addColumn<QString>("why");
    const QByteArray sound = reply_frame(readings);
    QByteArray wrong_function = sound;
    wrong_function[1] = 0x04;
    QByteArray bad_crc = sound;
    bad_crc[reply_size - 1] = char(bad_crc[reply_size - 1] ^ 0x01);
    QByteArray other_slave = sound.first(reply_size - 2);
    other_slave[0] = 0x07;
    const std::uint16_t crc = crc16_modbus(other_slave);
    other_slave += char(crc & 0xFF);
    other_slave += char(crc >> 8);
    QTest::newRow("function byte not 3") << wrong_function << false
                                         << "reply failed its function check \\(function 4, not 3\\)";
    QTest::newRow("bad CRC") << bad_crc << false << "reply failed its CRC check";
    QTest::newRow("reply from another slave") << other_slave << false << "reply from slave 7, not slave 1";
    QTest::newRow("exception reply") << QByteArray::fromHex("018302C0F1") << false
                                     << "exception 2, illegal data address";
    QTest::newRow("silence") << QByteArray() << false << "no answer";
    // As the "Comm Error: " line words it: the failing step and the port.
    QTest::newRow("line hung up") << QByteArray() << true << "(write to|read from|reopen) \\S+ failed: .+";
}

void TestPollCycle::unanswered_poll_dims_the_readings_until_the_next_reply()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, hang_up);
    QFETCH(QString, why);
    open_window(3600);
    QCOMPARE(status(), QStringLiteral("Waiting for the first reading"));
    QCOMPARE(not_live(), QString());
    {
        const ModbusServer instrument(pty->master_fd(), readings);
        poll();
    }
    QCOMPARE(label_texts(), shown);
    QCOMPARE(log_rows().size(), 1);
    const QString taken = QString::fromLatin1(log_rows()[0].left(8));
    QCOMPARE(status(), "Last reading " + taken);
    QCOMPARE(not_live(), QString());

    // Past the reading's second, so that the time of a poll without a reply cannot pass for it.
    QTRY_VERIFY(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) != taken);
    if (hang_up)
        pty->close_master();
    for (int unanswered = 1; unanswered <= 2; ++unanswered) {
        printed.clear();
        QElapsedTimer clock;
        clock.start();
        poll_answered_with(reply);
        // Only silence waits out the read's 2 s: an exception reply is the slave's whole answer.
        if (!reply.isEmpty())
            QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(label_texts(), shown);
        QCOMPARE(log_rows().size(), 1);
        const QRegularExpression said(QRegularExpression::anchoredPattern(
            QRegularExpression::escape("No reply since " + taken + " \u2014 ") + why));
        QVERIFY2(said.match(status()).hasMatch(), qPrintable(status()));
        QCOMPARE(not_dimmed(), QString());
        if (hang_up)
            QVERIFY2(one_error_line.match(QString::fromUtf8(printed)).hasMatch(), printed.constData());
        else
            QCOMPARE(printed, QByteArray());
    }
    if (hang_up)
        return; // this port is gone for good

    printed.clear();
    {
        const ModbusServer instrument(pty->master_fd(), later_readings);
        poll();
    }
    QCOMPARE(label_texts(), later_shown);
    QCOMPARE(log_rows().size(), 2);
    QCOMPARE(status(), "Last reading " + QString::fromLatin1(log_rows()[1].left(8)));
    QCOMPARE(not_live(), QString());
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
    // "---" is no reading, so there is nothing to show as old; but why nothing came is worth saying.
    const QString waiting = QStringLiteral("Waiting for the first reading \u2014 ");
    QVERIFY2(status().startsWith(waiting) && printed.contains(status().sliced(waiting.size()).toUtf8()),
             qPrintable(status()));
    QCOMPARE(not_live(), QString());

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
    const QTime before = QTime::currentTime();
    poll();
    const QTime after = QTime::currentTime();
    QCOMPARE(label_texts(), shown);
    QVERIFY2(one_error_line.match(QString::fromUtf8(printed)).hasMatch(), printed.constData());
    // Only the row is lost: the readings on screen are this poll's.
    const QStringList now = {"Last reading " + before.toString(QStringLiteral("HH:mm:ss")),
                             "Last reading " + after.toString(QStringLiteral("HH:mm:ss"))};
    QVERIFY2(now.contains(status()), qPrintable(status()));
    QCOMPARE(not_live(), QString());
}

void TestPollCycle::closing_the_window_hangs_up_the_line()
{
    open_window(1);
    window->show();
    QVERIFY(!pty->slave_closed(0));
    QVERIFY(window->close());
    // The window still exists: the port closed because it was closed, not because it was destroyed.
    QVERIFY(pty->slave_closed(1000));
    // Two intervals later no poll has come: one would open the port again by its name and send a request.
    QTest::qWait(2500);
    QCOMPARE(pty->read_master(1, 0), QByteArray());
    QVERIFY(pty->slave_closed(0));
}

void TestPollCycle::status_bar_dates_a_reading_by_the_day_of_the_poll()
{
    // A reading six seconds before midnight, then a poll just after it that brings nothing, then a reply.
    QList<QDateTime> times = {QDateTime(QDate(2026, 6, 14), QTime(23, 59, 54)),
                              QDateTime(QDate(2026, 6, 15), QTime(0, 0, 2)),
                              QDateTime(QDate(2026, 6, 15), QTime(0, 0, 4))};
    QString error;
    std::unique_ptr<RunLog> log = RunLog::create(folder->path(), times[0].addSecs(-60), data_config, error);
    QVERIFY2(log, qPrintable(error));
    // Asked in the poll thread, one poll at a time.
    window = std::make_unique<TWLMonitorRaw>(3600, std::move(log), [&times] { return times.takeFirst(); });
    std::unique_ptr<QSerialPort> port = open_port(pty->slave_path(), error);
    QVERIFY2(port, qPrintable(error));
    window->start(std::move(port));
    {
        const ModbusServer instrument(pty->master_fd(), readings);
        poll();
    }
    QCOMPARE(status(), QStringLiteral("Last reading 23:59:54"));
    QCOMPARE(log_rows().size(), 1);
    QVERIFY(log_rows()[0].startsWith("23:59:54,"));

    poll_answered_with(QByteArray::fromHex("018302C0F1"));
    // The morning after, a bare time would pass for today's.
    QCOMPARE(status(), QStringLiteral("No reply since 2026-06-14 23:59:54 \u2014 exception 2, illegal data address"));
    {
        const ModbusServer instrument(pty->master_fd(), later_readings);
        poll();
    }
    QCOMPARE(status(), QStringLiteral("Last reading 00:00:04"));
    QVERIFY(times.isEmpty());
}

void TestPollCycle::closing_during_a_poll_ends_it_and_releases_the_port()
{
    open_window(1);
    window->show();
    // The instrument is silent: the first tick's poll waits out the read's 2 s.
    QCOMPARE(pty->read_master(8, 5000).size(), 8);
    QElapsedTimer waited;
    waited.start();
    QVERIFY(window->close());
    // The poll in progress has ended and the port, with its lock, is released once close returns.
    QVERIFY(pty->slave_closed(0));
    QVERIFY2(waited.elapsed() < 2500, qPrintable(QString::number(waited.elapsed())));
    QVERIFY(!QFile::exists(QStringLiteral("/run/lock/LCK..") + QFileInfo(pty->slave_path()).fileName()));
    // No poll after close: one would open the port again by its name and send a request.
    QTest::qWait(2500);
    QCOMPARE(pty->read_master(1, 0), QByteArray());
    QVERIFY(pty->slave_closed(0));
    QCOMPARE(log_rows().size(), 0);
}

QTEST_MAIN(TestPollCycle)
#include "tst_poll_cycle.moc"
