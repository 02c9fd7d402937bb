#include "tests/support/log_fixture.h"
#include "tests/trend/figures_match.h"
#include "trend/log_follower.h"
#include "trend/trend_window.h"

#include <QApplication>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

QByteArray row(const char *time, double twl)
{
    return log_row(QString::fromLatin1(time), {{"TWL", twl}});
}

bool append(const QString &path, const QByteArray &bytes)
{
    return append_file(path, bytes);
}

// Each event's time, state and level, to compare the events of two runs by.
QStringList event_lines(const std::vector<AlarmEvent> &events)
{
    QStringList lines;
    for (const AlarmEvent &event : events)
        lines << QStringLiteral("%1 %2 %3")
                     .arg(QString::number(event.time, 'f', 0), alarm_state_name(event.state),
                          alarm_level_name(event.level));
    return lines;
}

std::vector<float> twl_of(const LogFollower &follower)
{
    return follower.reader().rows().values[twl_channel];
}

} // namespace

class TestFollow : public QObject {
    Q_OBJECT
private slots:
    void follows_appends_and_replacement();
    void window_shows_the_last_row();
    void timer_alone_brings_rows();
    void recovery_is_signalled();
    void status_says_what_was_inferred();
    void fast_rows_are_drawn_together();
    void followed_figures_are_those_of_a_fresh_read();
    void other_channel_is_read_when_ticked();
    void window_moves_on_to_the_next_day_data();
    void window_moves_on_to_the_next_day();
    void window_keeps_one_shift();
    void window_fits_small_screens_data();
    void window_fits_small_screens();
    void quiet_log_is_noted_data();
    void quiet_log_is_noted();
    void window_names_alarms_in_force();
};

void TestFollow::follows_appends_and_replacement()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QVERIFY(write_file(path, log_header() + row("06:00:05", 200) + row("06:00:10", 190)));
    LogFollower follower(path);
    follower.start();
    QCOMPARE(twl_of(follower), (std::vector<float>{200, 190}));

    QVERIFY(append(path, row("06:00:15", 180)));
    QTRY_COMPARE(twl_of(follower), (std::vector<float>{200, 190, 180}));

    // Half a row waits for the rest of it.
    const QByteArray next = row("06:00:20", 170);
    QVERIFY(append(path, next.left(15)));
    QTest::qWait(700);
    QCOMPARE(twl_of(follower).size(), std::size_t(3));
    QVERIFY(append(path, next.mid(15)));
    QTRY_COMPARE(twl_of(follower), (std::vector<float>{200, 190, 180, 170}));

    // A new file put in its place, as a rename over it does: read from its start.
    const QString other = dir.filePath(QStringLiteral("next.csv"));
    QVERIFY(write_file(other, log_header() + row("07:00:00", 150)));
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::rename(other, path));
    QTRY_COMPARE(twl_of(follower), (std::vector<float>{150}));

    // Emptied and written again, shorter: the same file, read from its start.
    QVERIFY(write_file(path, log_header()));
    QTRY_COMPARE(twl_of(follower).size(), std::size_t(0));
    QVERIFY(append(path, row("08:00:00", 125)));
    QTRY_COMPARE(twl_of(follower), (std::vector<float>{125}));

    // Rewritten in place to the very same size, as an editor saving over it does: read again all the same.
    QVERIFY(write_file(path, log_header() + row("08:00:00", 126)));
    QTRY_COMPARE(twl_of(follower), (std::vector<float>{126}));

    // Gone for a while, as when the monitor re-creates a deleted log: said, and then read again.
    QSignalSpy failed(&follower, &LogFollower::failed);
    QVERIFY(QFile::remove(path));
    QTRY_COMPARE(failed.count(), 1);
    QVERIFY(follower.problem().contains(QStringLiteral("TWL_Log_20260714_060000.csv")));
    QVERIFY(write_file(path, log_header() + row("09:00:00", 110)));
    QTRY_COMPARE(twl_of(follower), (std::vector<float>{110}));
    QVERIFY(follower.problem().isEmpty());
}

void TestFollow::window_shows_the_last_row()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QVERIFY(write_file(path, log_header() + row("06:00:05", 200)));
    TrendWindow window(path, std::nullopt);
    window.start();
    QVERIFY2(window.status_text().contains(QStringLiteral("Last row 06:00:05")), qPrintable(window.status_text()));
    QVERIFY(window.status_text().contains(QStringLiteral("1 row ")));
    QVERIFY2(window.readout_text().startsWith(QStringLiteral("Last row: 06:00:05")), qPrintable(window.readout_text()));

    // The pointer comes to rest on the chart without moving, as when the window opens under it: the readout,
    // which says "Last row", goes on giving the last row.
    window.plot().setAttribute(Qt::WA_UnderMouse);
    QVERIFY(append(path, row("06:00:10", 190) + "06:00:15,x\r\n"));
    QTRY_VERIFY2(window.status_text().contains(QStringLiteral("Last row 06:00:10")), qPrintable(window.status_text()));
    QVERIFY2(window.readout_text().startsWith(QStringLiteral("Last row: 06:00:10")), qPrintable(window.readout_text()));
    QVERIFY(window.status_text().contains(QStringLiteral("2 rows")));
    QVERIFY(window.status_text().contains(QStringLiteral("1 line skipped")));
    QVERIFY(window.readout_at(QDateTime(QDate(2026, 7, 14), QTime(6, 0, 9), Qt::UTC).toSecsSinceEpoch())
                .contains(QStringLiteral("06:00:10   TWL 190.00")));
}

void TestFollow::timer_alone_brings_rows()
{
    // Appends the file watch never reports, as on a network share or past the watch limit.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QVERIFY(write_file(path, log_header() + row("06:00:05", 200)));
    LogFollower follower(path);
    follower.start();
    auto *watcher = follower.findChild<QFileSystemWatcher *>();
    QVERIFY(watcher);
    watcher->blockSignals(true);
    // A row the watch missed is on screen within a second: the timer looks at least twice a second. Its interval
    // is checked rather than timed, which a loaded machine would make flaky.
    auto *timer = follower.findChild<QTimer *>();
    QVERIFY(timer && timer->isActive());
    QVERIFY2(timer->interval() <= 500, qPrintable(QString::number(timer->interval())));
    QVERIFY(append(path, row("06:00:10", 190)));
    // The margin is for a loaded machine.
    QTRY_COMPARE_WITH_TIMEOUT(twl_of(follower), (std::vector<float>{200, 190}), 5000);
}

void TestFollow::recovery_is_signalled()
{
    // A log that comes back exactly as it was after a look that failed: nothing new to read, but the window
    // must hear that the failure is over.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    const QString away = dir.filePath(QStringLiteral("away.csv"));
    QVERIFY(write_file(path, log_header() + row("06:00:05", 200)));
    LogFollower follower(path);
    follower.start();
    QSignalSpy failed(&follower, &LogFollower::failed);
    QSignalSpy changed(&follower, &LogFollower::changed);
    QVERIFY(QFile::rename(path, away));
    QTRY_COMPARE(failed.count(), 1);
    QVERIFY(!follower.problem().isEmpty());
    QVERIFY(QFile::rename(away, path));
    QTRY_VERIFY(follower.problem().isEmpty());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(twl_of(follower), (std::vector<float>{200}));
}

void TestFollow::status_says_what_was_inferred()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_220000.csv"));
    // Over midnight at a row a minute, the clock set back 26 minutes, and two of the six lines unreadable.
    QVERIFY(write_file(path, log_header() + row("23:59:00", 200) + row("00:00:00", 190) + row("00:01:00", 180) +
                                 row("23:35:00", 170) + "x\r\n" + "y\r\n"));
    TrendWindow window(path, std::nullopt);
    window.start();
    const QString status = window.status_text();
    for (const QString &part : {QStringLiteral("4 rows"), QStringLiteral("2 lines skipped"),
                                QStringLiteral("more than a tenth of the lines skipped"),
                                QStringLiteral("2 dates inferred from the times of day"),
                                QStringLiteral("clock set back once"), QStringLiteral("Last row 23:35:00")})
        QVERIFY2(status.contains(part), qPrintable(status));
    QVERIFY2(!status.contains(QStringLiteral("silence")), qPrintable(status));
}

void TestFollow::fast_rows_are_drawn_together()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QVERIFY(write_file(path, log_header() + row("06:00:00", 200)));
    TrendWindow window(path, std::nullopt);
    window.start();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);

    // Forty rows 5 ms apart, each seen on its own: the chart is drawn at most once per 100 ms, and the last row
    // is not left out.
    QSignalSpy drawn(&window.plot(), &QCustomPlot::afterReplot);
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= 40; ++i) {
        const QByteArray time = QTime(6, 0).addSecs(i).toString(QStringLiteral("HH:mm:ss")).toLatin1();
        QVERIFY(append(path, row(time.constData(), 200 - i)));
        QTest::qWait(5);
    }
    QTRY_VERIFY2(window.status_text().contains(QStringLiteral("Last row 06:00:40")), qPrintable(window.status_text()));
    QTest::qWait(150);
    QVERIFY2(drawn.count() <= clock.elapsed() / 100 + 2,
             qPrintable(QStringLiteral("%1 drawings in %2 ms").arg(drawn.count()).arg(clock.elapsed())));
}

void TestFollow::followed_figures_are_those_of_a_fresh_read()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    // Rows at `step` seconds from `seconds` past 06:00, WBGT and TWL moving, every 17th WBGT failed.
    int seconds = 0;
    int written = 0;
    const auto rows = [&](int count, int step) {
        QByteArray out;
        for (int i = 0; i < count; ++i, ++written) {
            seconds += step;
            const double wbgt = written % 17 == 0 ? 3.4e38 : 24 + (written * 7 % 13) * 0.25;
            out += log_row(QTime(6, 0).addSecs(seconds).toString(QStringLiteral("HH:mm:ss")),
                           {{"TWL", 100 + written * 11 % 150}, {"WBGT", wbgt}, {"OWBGT", wbgt - 1}}, 20);
        }
        return out;
    };
    // Steps of 30 s and 70 s: at a usual interval of 30 s, a gap of 70 s is no silence.
    QByteArray first;
    for (int i = 0; i < 200; ++i)
        first += rows(1, 30) + rows(1, 70);
    QVERIFY(write_file(path, log_header() + first));
    TrendWindow window(path, std::nullopt);
    window.start();

    const auto fresh = [&path] {
        LogReader reader(path);
        reader.read_more();
        return reader.rows();
    };
    // As the monitor appends: one row, a few, one after a silence, half a row and its rest, then long enough at
    // 3 s that the usual interval moves and each gap of 70 s before is a silence; then another log put in the
    // file's place, which is followed in turn.
    const QByteArray half = rows(1, 30);
    const std::vector<std::pair<const char *, QByteArray>> steps{
        {"one row", rows(1, 30)},           {"a few rows", rows(5, 30)},      {"a row after a silence", rows(1, 600)},
        {"half a row", half.left(20)},      {"the rest of it", half.mid(20)}, {"rows at 3 s", rows(300, 3)},
        {"more rows at 3 s", rows(300, 3)},
    };
    const double first_at_3_s =
        QDateTime(QDate(2026, 7, 14), QTime(6, 0).addSecs(seconds - 599 * 3), Qt::UTC).toSecsSinceEpoch();
    for (const auto &[what, bytes] : steps) {
        QVERIFY(append(path, bytes));
        const LogRows now = fresh();
        QTRY_COMPARE(window.figures().rows(), now.size());
        const QString wrong = figures_differ(window.figures(), now, false);
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(what), wrong)));
        // The alarms too, though the silence threshold they hang on moved.
        LogAlarms alarms;
        alarms.extend(now, usual_interval(now.times));
        QCOMPARE(event_lines(window.alarm_events().events()), event_lines(alarms.events()));
    }
    QCOMPARE(window.figures().trend().usual, 3.0);
    // The chart was drawn again with them: the line breaks at the gaps of 70 s.
    int breaks = 0;
    const QCPGraph *twl_line = window.plot().graph(0);
    for (auto point = twl_line->data()->constBegin(); point != twl_line->data()->constEnd(); ++point)
        breaks += point->key < first_at_3_s && std::isnan(point->value);
    QVERIFY2(breaks > 150, qPrintable(QString::number(breaks)));

    const QString other = dir.filePath(QStringLiteral("other.csv"));
    seconds = 3600;
    QVERIFY(write_file(other, log_header() + rows(50, 30)));
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::rename(other, path));
    QTRY_COMPARE(window.figures().rows(), std::size_t(50));
    QVERIFY(append(path, rows(20, 30)));
    QTRY_COMPARE(window.figures().rows(), std::size_t(70));
    const QString wrong = figures_differ(window.figures(), fresh(), false);
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("after the replacement: ") + wrong));
}

void TestFollow::other_channel_is_read_when_ticked()
{
    // The window keeps the charted channels' readings alone. A channel ticked in the list is read from the log
    // then, drawn and given in the readout, and follows the rows that come after; unticked, it is let go.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QVERIFY(write_file(path, log_header() + log_row(QStringLiteral("06:00:05"), {{"HUMI", 40.5}}) +
                                 log_row(QStringLiteral("06:00:10"), {{"HUMI", 41.5}})));
    TrendWindow window(path, std::nullopt);
    window.start();
    const std::size_t humidity = channel_index("HUMI");
    const LogRows &rows = window.follower().reader().rows();
    QCOMPARE(rows.size(), std::size_t(2));
    QVERIFY(rows.values[humidity].empty());
    QVERIFY(rows.values[channel_index("DRY")].empty());
    QCOMPARE(rows.values[twl_channel].size(), std::size_t(2));

    auto *list = window.findChild<QListWidget *>();
    QVERIFY(list);
    QListWidgetItem *item = nullptr;
    for (int i = 0; i < list->count(); ++i) {
        if (std::size_t(list->item(i)->data(Qt::UserRole).toInt()) == humidity)
            item = list->item(i);
    }
    QVERIFY(item);
    item->setCheckState(Qt::Checked);
    QCOMPARE(rows.values[humidity], std::vector<float>({40.5f, 41.5f}));
    QCOMPARE(window.plot().shown_channels().back(), humidity);
    const QCPGraph *line = window.plot().graph(window.plot().graphCount() - 1);
    QCOMPARE(line->dataCount(), 2);
    QCOMPARE((line->data()->constEnd() - 1)->value, 41.5);
    const double second = QDateTime(QDate(2026, 7, 14), QTime(6, 0, 10), Qt::UTC).toSecsSinceEpoch();
    QVERIFY2(window.readout_at(second).contains(QStringLiteral("HUMI 41.50")), qPrintable(window.readout_at(second)));

    QVERIFY(append(path, log_row(QStringLiteral("06:00:15"), {{"HUMI", 42.5}})));
    QTRY_COMPARE(rows.values[humidity].size(), std::size_t(3));
    QTRY_COMPARE((line->data()->constEnd() - 1)->value, 42.5);
    QCOMPARE(rows.values[humidity].back(), 42.5f);

    item->setCheckState(Qt::Unchecked);
    QVERIFY(rows.values[humidity].empty());
    QCOMPARE(window.plot().shown_channels().size(), charted_channels.size());
    QCOMPARE(rows.size(), std::size_t(3));
}

void TestFollow::window_moves_on_to_the_next_day_data()
{
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("last_row");
    QTest::addColumn<bool>("moves_on");
    QTest::newRow("today's file") << QStringLiteral("TWL_Log_20260714_000000.csv") << QStringLiteral("23:59:58")
                                  << true;
    QTest::newRow("the folder") << QString() << QStringLiteral("23:59:58") << true;
    QTest::newRow("an older file") << QStringLiteral("TWL_Log_20260713_000000.csv") << QStringLiteral("22:00:00")
                                   << false;
}

void TestFollow::window_moves_on_to_the_next_day()
{
    QFETCH(QString, opened);
    QFETCH(QString, last_row);
    QFETCH(bool, moves_on);
    QTemporaryDir dir;
    QVERIFY(write_file(dir.filePath(QStringLiteral("TWL_Log_20260713_000000.csv")),
                       log_header() + row("21:59:58", 200) + row("22:00:00", 200)));
    QVERIFY(write_file(dir.filePath(QStringLiteral("TWL_Log_20260714_000000.csv")),
                       log_header() + row("23:59:56", 180) + row("23:59:58", 180)));
    TrendWindow window(opened.isEmpty() ? dir.path() : dir.filePath(opened), std::nullopt);
    window.start();
    QVERIFY2(window.status_text().contains(QStringLiteral("Last row ") + last_row), qPrintable(window.status_text()));

    // Midnight: the logger begins the next day's file.
    const QString next = dir.filePath(QStringLiteral("TWL_Log_20260715_000000.csv"));
    QVERIFY(write_file(next, log_header() + row("00:00:00", 160)));
    if (!moves_on) {
        QTest::qWait(1500);
        QVERIFY2(window.status_text().contains(QStringLiteral("Last row ") + last_row),
                 qPrintable(window.status_text()));
        return;
    }
    QTRY_VERIFY2(window.status_text().contains(QStringLiteral("Last row 00:00:00")), qPrintable(window.status_text()));
    QVERIFY(append(next, row("00:00:02", 150)));
    QTRY_VERIFY2(window.readout_text().startsWith(QStringLiteral("Last row: 15 Jul 00:00:02")),
                 qPrintable(window.readout_text()));
    const LogRows &rows = window.follower().reader().rows();
    QCOMPARE(rows.values[twl_channel].back(), 150.0f);
    QCOMPARE(wall_clock(rows.times.back()), QDateTime(QDate(2026, 7, 15), QTime(0, 0, 2), Qt::UTC));
    QCOMPARE(window.figures().trend().silences.size(), std::size_t(opened.isEmpty() ? 1 : 0));
}

void TestFollow::window_keeps_one_shift()
{
    QTemporaryDir dir;
    QVERIFY(write_file(dir.filePath(QStringLiteral("TWL_Log_20260713_000000.csv")),
                       log_header() + row("17:59:00", 200) + row("18:00:00", 190) + row("23:59:00", 180)));
    QVERIFY(write_file(dir.filePath(QStringLiteral("TWL_Log_20260714_000000.csv")),
                       log_header() + row("05:59:59", 170) + row("06:00:00", 160)));
    TrendWindow window(QStringList{dir.path()}, std::nullopt,
                       {QDateTime(QDate(2026, 7, 13), QTime(18, 0), Qt::UTC),
                        QDateTime(QDate(2026, 7, 14), QTime(5, 59, 59), Qt::UTC)});
    window.start();
    QCOMPARE(twl_of(window.follower()), (std::vector<float>{190, 180, 170}));
    QVERIFY2(window.status_text().contains(QStringLiteral("Last row 05:59:59")), qPrintable(window.status_text()));
}

void TestFollow::window_fits_small_screens_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("with_list");
    QTest::newRow("800 x 600") << QSize(800, 600) << true;
    QTest::newRow("800 x 600 at 200 %, the list put away") << QSize(400, 300) << false;
    QTest::newRow("1920 x 1080 at 200 %") << QSize(960, 540) << true;
    QTest::newRow("as made for this screen") << QSize() << true;
}

void TestFollow::window_fits_small_screens()
{
    QFETCH(QSize, size);
    QFETCH(bool, with_list);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QByteArray log = log_header();
    for (int i = 0; i < 200; ++i)
        log += log_row(QTime(6, 0).addSecs(5 * i).toString(QStringLiteral("HH:mm:ss")), {{"TWL", 150 + i % 40}}, 25);
    QVERIFY(write_file(path, log));
    TrendWindow window(path, std::nullopt);
    window.start();
    // Six other channels ticked: more charts than any of these screens holds.
    auto *list = window.findChild<QListWidget *>();
    QVERIFY(list);
    for (int i = 0; i < 6; ++i)
        list->item(i)->setCheckState(Qt::Checked);
    auto *panel = window.findChild<QDockWidget *>();
    QVERIFY(panel);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Put away or brought back as the user does, by its button.
    if (size.isValid() && panel->isVisible() != with_list) {
        panel->toggleViewAction()->trigger();
        QTest::qWait(50);
    }
    if (size.isValid())
        window.resize(size);
    QTest::qWait(100);
    // The window as small as the screen: nothing in it holds it wider or higher.
    if (size.isValid())
        QCOMPARE(window.size(), size);
    else
        QVERIFY2(window.screen()->availableGeometry().size().expandedTo(window.size()) ==
                     window.screen()->availableGeometry().size(),
                 qPrintable(QStringLiteral("%1 x %2").arg(window.width()).arg(window.height())));

    const auto in_window = [&window](const QWidget *widget) {
        return widget->isVisible() && widget->height() > 0 &&
               window.rect().contains(QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size()));
    };
    // The status line whole and in sight, however many lines it takes at this width.
    auto *status = window.statusBar()->findChildren<QLabel *>().value(0);
    QVERIFY(status && status->text() == window.status_text());
    QVERIFY(in_window(window.statusBar()));
    QLabel measure(status->text());
    measure.setFont(status->font());
    measure.setWordWrap(true);
    QVERIFY2(measure.heightForWidth(status->width()) <= status->height(),
             qPrintable(
                 QStringLiteral("%1 px for %2 px").arg(status->height()).arg(measure.heightForWidth(status->width()))));
    // The status line and the readout as wide as the window leaves them, neither cut short.
    QVERIFY2(status->width() > window.statusBar()->width() / 2,
             qPrintable(QStringLiteral("%1 px of %2 px").arg(status->width()).arg(window.statusBar()->width())));
    QLabel *readout = nullptr;
    for (QLabel *label : window.centralWidget()->findChildren<QLabel *>()) {
        if (label->text() == window.readout_text())
            readout = label;
    }
    QVERIFY(readout && in_window(readout));
    QCOMPARE(readout->width(), window.findChild<QScrollArea *>()->width());
    QVERIFY2(
        readout->heightForWidth(readout->width()) <= readout->height(),
        qPrintable(
            QStringLiteral("%1 px for %2 px").arg(readout->height()).arg(readout->heightForWidth(readout->width()))));

    // The charts scroll rather than shrink, and the times stay below them, under their ticks.
    auto *charts = window.findChild<QScrollArea *>();
    QVERIFY(charts && charts->widget() == &window.plot());
    QVERIFY(window.plot().height() >= window.plot().minimumHeight());
    QVERIFY(charts->verticalScrollBar()->maximum() > 0);
    auto *times = window.findChild<TimeStrip *>();
    QVERIFY(times && in_window(times));
    // The times are labelled, each label clear of the next.
    const QCPAxis *time_axis = times->axisRect(0)->axis(QCPAxis::atBottom);
    const QVector<double> ticks = time_axis->tickVector();
    const QVector<QString> labels = time_axis->tickVectorLabels();
    QVERIFY(ticks.size() >= 2);
    const QFontMetrics metrics(time_axis->tickLabelFont());
    for (int i = 1; i < ticks.size(); ++i) {
        const double apart = time_axis->coordToPixel(ticks[i]) - time_axis->coordToPixel(ticks[i - 1]);
        const double needed = (metrics.horizontalAdvance(labels[i]) + metrics.horizontalAdvance(labels[i - 1])) / 2.0;
        QVERIFY2(apart > needed, qPrintable(labels[i - 1] + QStringLiteral(" and ") + labels[i]));
    }
    const QCPAxisRect *strip = times->axisRect(0);
    const QCPAxisRect *lowest = window.plot().axisRect(window.plot().axisRectCount() - 1);
    QVERIFY(!lowest->axis(QCPAxis::atBottom)->tickLabels());
    QCOMPARE(times->mapTo(&window, strip->topLeft()).x(), window.plot().mapTo(&window, lowest->topLeft()).x());
    QCOMPARE(times->mapTo(&window, strip->topRight()).x(), window.plot().mapTo(&window, lowest->topRight()).x());

    // The list of other channels, where shown, with every name whole; where put away, one click brings it.
    if (!panel->isVisible()) {
        panel->toggleViewAction()->trigger();
        QTest::qWait(100);
    }
    QVERIFY(in_window(panel));
    for (int i = 0; i < list->count(); ++i)
        QVERIFY2(list->viewport()->rect().contains(list->visualItemRect(list->item(i))),
                 qPrintable(list->item(i)->text()));
    QVERIFY(list->viewport()->width() >= list->sizeHintForColumn(0));
}

void TestFollow::quiet_log_is_noted_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("quiet");
    QTest::addColumn<QString>("note");
    QTest::newRow("5 s log, quiet 50 s") << 5 << 50 << QString();
    QTest::newRow("5 s log, quiet just over a minute") << 5 << 61 << QStringLiteral("last row 1 min ago");
    QTest::newRow("5 s log, quiet 12 min") << 5 << 725 << QStringLiteral("last row 12 min ago");
    QTest::newRow("60 s log, quiet 2.5 min: not three polls") << 60 << 150 << QString();
    QTest::newRow("60 s log, quiet 3 min 10 s") << 60 << 190 << QStringLiteral("last row 3 min ago");
}

void TestFollow::quiet_log_is_noted()
{
    QFETCH(int, step);
    QFETCH(int, quiet);
    QFETCH(QString, note);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QByteArray log = log_header();
    for (int i = 0; i < 20; ++i)
        log += row(QTime(6, 0).addSecs(step * i).toString(QStringLiteral("HH:mm:ss")).toLatin1().constData(), 200);
    QVERIFY(write_file(path, log));
    TrendWindow window(path, std::nullopt);
    window.start();
    QCOMPARE(window.quiet_text(), QString());
    // The clock stands `quiet` seconds after the file was written with its last row.
    const QDateTime now = QFileInfo(path).lastModified().addSecs(quiet);
    window.set_clock([now] { return now; });
    QCOMPARE(window.quiet_text(), note);

    // A row written now ends the quiet.
    QVERIFY(append(path, row("07:00:00", 190)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(now, QFileDevice::FileModificationTime));
    file.close();
    QTRY_COMPARE(window.figures().rows(), std::size_t(21));
    QTRY_COMPARE(window.quiet_text(), QString());
}

void TestFollow::window_names_alarms_in_force()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    const auto minutes = [](int from, int count, double twl) {
        QByteArray out;
        for (int i = from; i < from + count; ++i)
            out += log_row(QTime(6, 0).addSecs(60 * i).toString(QStringLiteral("HH:mm:ss")), {{"TWL", twl}}, 20);
        return out;
    };
    QVERIFY(write_file(path, log_header() + minutes(0, 10, 150)));
    TrendWindow window(path, std::nullopt);
    AlarmRules rules;
    rules.hold = 180;
    window.set_alarm_rules(rules);
    window.start();
    QVERIFY2(!window.status_text().contains(QStringLiteral("alarm")), qPrintable(window.status_text()));
    // Buffer from 06:10: after three minutes of it the newest row is under an alarm, and the chart shades it.
    QVERIFY(append(path, minutes(10, 4, 130)));
    QTRY_VERIFY2(window.status_text().contains(QStringLiteral("alarm: buffer since 06:10:00")),
                 qPrintable(window.status_text()));
    const double raised = QDateTime(QDate(2026, 7, 14), QTime(6, 13), Qt::UTC).toSecsSinceEpoch();
    QCOMPARE(window.plot().alarms_shown().size(), std::size_t(1));
    QCOMPARE(window.plot().alarms_shown().front().from, raised);
    QVERIFY(window.plot().alarms_shown().front().open);
    // Back above 145 for five minutes: cleared, and the shading ends there.
    QVERIFY(append(path, minutes(14, 6, 150)));
    QTRY_VERIFY2(!window.status_text().contains(QStringLiteral("alarm")), qPrintable(window.status_text()));
    QCOMPARE(window.plot().alarms_shown().size(), std::size_t(1));
    QCOMPARE(window.plot().alarms_shown().front().to, raised + 6 * 60);
    QVERIFY(!window.plot().alarms_shown().front().open);
}

QTEST_MAIN(TestFollow)
#include "tst_follow.moc"
