#include "alarm/alarm_rules.h"

#include <QStringList>
#include <QTest>

#include <cmath>

namespace {

struct Reading {
    double time;
    float twl;
};

// Readings every `step` seconds from time 0 out of "130*5 nan 146*3 gap:600 @-3000 150": a TWL (or nan), `*N`
// for N readings of it, `gap:S` for S seconds more before the next reading, `@T` for the next reading at time T.
std::vector<Reading> sequence(const QString &text, double step)
{
    std::vector<Reading> readings;
    double next = 0;
    for (const QString &token : text.split(u' ', Qt::SkipEmptyParts)) {
        if (token.startsWith(u'@')) {
            next = token.mid(1).toDouble();
            continue;
        }
        if (token.startsWith(QStringLiteral("gap:"))) {
            next += token.mid(4).toDouble();
            continue;
        }
        const QStringList parts = token.split(u'*');
        const float twl = parts[0] == QStringLiteral("nan") ? std::nanf("") : parts[0].toFloat();
        for (int i = 0; i < (parts.size() > 1 ? parts[1].toInt() : 1); ++i) {
            readings.push_back({next, twl});
            next += step;
        }
    }
    return readings;
}

QString event_text(const AlarmEvent &event)
{
    return QStringLiteral("%1 %2 %3 since %4 value %5")
        .arg(event.time)
        .arg(alarm_state_name(event.state), alarm_level_name(event.level))
        .arg(event.since)
        .arg(event.value);
}

QStringList feed(AlarmMonitor &monitor, const std::vector<Reading> &readings)
{
    QStringList events;
    for (const Reading &reading : readings) {
        for (const AlarmEvent &event : monitor.reading(reading.time, reading.twl, 25, 25))
            events << event_text(event);
    }
    return events;
}

} // namespace

class TestAlarmRules : public QObject {
    Q_OBJECT

private slots:
    void zone_and_silence_data();
    void zone_and_silence();
    void rules_as_set();
    void rule_text();
    void silence_by_tick();
    void restart_keeps_alarm();
    void hourly_wbgt_data();
    void hourly_wbgt();
    void hourly_wbgt_over_a_long_run();
};

void TestAlarmRules::zone_and_silence_data()
{
    QTest::addColumn<QString>("twl");
    QTest::addColumn<QStringList>("events");
    // Readings every 30 s, so that a gap over 90 s is a silence and covers nothing.
    QTest::newRow("above buffer") << "150*40" << QStringList();
    QTest::newRow("hold completes at its reading")
        << "150 130*5" << QStringList{"150 raised buffer since 30 value 130"};
    QTest::newRow("a reading out of the zone starts the hold again") << "130*4 150 130*4" << QStringList();
    QTest::newRow("acclimatisation is no alarm") << "150 141*20" << QStringList();
    QTest::newRow("buffer, then withdrawal, then back and clear")
        << "130*5 100*5 130*11 150*11"
        << QStringList{"120 raised buffer since 0 value 130", "270 raised withdrawal since 150 value 100",
                       "600 raised buffer since 300 value 130", "930 cleared buffer since 630 value 150"};
    QTest::newRow("straight into withdrawal is one event")
        << "100*5" << QStringList{"120 raised withdrawal since 0 value 100"};
    QTest::newRow("withdrawal clears at once when TWL jumps past both margins")
        << "100*5 200*11"
        << QStringList{"120 raised withdrawal since 0 value 100", "450 cleared withdrawal since 150 value 200"};
    QTest::newRow("within the margin never clears")
        << "130*5 144*40" << QStringList{"120 raised buffer since 0 value 130"};
    QTest::newRow("clearing time must be whole")
        << "130*5 146*10 130 146*10" << QStringList{"120 raised buffer since 0 value 130"};
    QTest::newRow("clears after the margin's clearing time")
        << "130*5 145*11"
        << QStringList{"120 raised buffer since 0 value 130", "450 cleared buffer since 150 value 145"};
    // The reading before a nan covers its time; the nan covers none and cannot complete a hold.
    QTest::newRow("nan neither ends nor completes a hold")
        << "130*4 nan 130" << QStringList{"150 raised buffer since 0 value 130"};
    QTest::newRow("nan covers no time of a hold")
        << "130*3 nan*10 130*2" << QStringList{"420 raised buffer since 0 value 130"};
    QTest::newRow("nan does not clear") << "130*5 nan*40" << QStringList{"120 raised buffer since 0 value 130"};
    QTest::newRow("nan neither ends nor completes a clearing time")
        << "130*5 146*10 nan 146"
        << QStringList{"120 raised buffer since 0 value 130", "480 cleared buffer since 150 value 146"};
    QTest::newRow("out of range is no reading of TWL")
        << "130*4 600 -5 130" << QStringList{"180 raised buffer since 0 value 130"};
    QTest::newRow("out of range does not clear")
        << "130*5 501*40" << QStringList{"120 raised buffer since 0 value 130"};
    QTest::newRow("a silence covers nothing of a hold")
        << "130*3 gap:600 130*3"
        << QStringList{"360 raised silent since 60 value 300", "690 cleared silent since 60 value 630",
                       "750 raised buffer since 0 value 130"};
    QTest::newRow("a silence just under the time") << "150 gap:270 150" << QStringList();
    // The time line holds still until the clock is past where it was: the readings of the repeated minutes add none.
    QTest::newRow("clock set back adds no time") << "130*3 @-600 130*6" << QStringList();
    QTest::newRow("clock set back adds no clearing time")
        << "130*5 146*4 @-3000 146*20" << QStringList{"120 raised buffer since 0 value 130"};
}

void TestAlarmRules::zone_and_silence()
{
    QFETCH(QString, twl);
    QFETCH(QStringList, events);
    AlarmMonitor monitor(AlarmRules{}, 30);
    QCOMPARE(feed(monitor, sequence(twl, 30)), events);
}

void TestAlarmRules::rules_as_set()
{
    AlarmRules rules;
    rules.hold = 60;
    rules.clearing = 90;
    rules.margin = 10;
    rules.silence = 100;
    AlarmMonitor monitor(rules, 30);
    QCOMPARE(feed(monitor, sequence("130*3 145*5 150*4 gap:100 150", 30)),
             (QStringList{"60 raised buffer since 0 value 130", "330 cleared buffer since 240 value 150",
                          "430 raised silent since 330 value 100", "460 cleared silent since 330 value 130"}));
}

void TestAlarmRules::rule_text()
{
    AlarmRules rules;
    rules.margin = 2.5;
    rules.hold = 90;
    AlarmMonitor monitor(rules, 30);
    QStringList texts;
    for (const Reading &reading : sequence("100*4 150*11", 30)) {
        for (const AlarmEvent &event : monitor.reading(reading.time, reading.twl, 25, 25))
            texts << event.rule;
    }
    QCOMPARE(texts, (QStringList{"TWL below 115 W/㎡ for 90 s", "TWL at or above 142.5 W/㎡ for 5 min"}));
}

void TestAlarmRules::silence_by_tick()
{
    // A logger ticks between readings; the alarm's time is when the silence reached five minutes, as a trend that
    // only sees the rows would have it.
    AlarmMonitor monitor;
    QVERIFY(monitor.tick(1000).empty());
    QVERIFY(monitor.tick(1300).empty());
    const std::vector<AlarmEvent> raised = monitor.tick(1301.5);
    QCOMPARE(raised.size(), std::size_t(1));
    QCOMPARE(event_text(raised[0]), QStringLiteral("1300 raised silent since 1000 value 300"));
    QCOMPARE(raised[0].rule, QStringLiteral("no reading for 5 min"));
    QVERIFY(monitor.tick(2000).empty());
    QCOMPARE(monitor.active().size(), std::size_t(1));
    const std::vector<AlarmEvent> cleared = monitor.reading(2010, 150, 25, 25);
    QCOMPARE(cleared.size(), std::size_t(1));
    QCOMPARE(event_text(cleared[0]), QStringLiteral("2010 cleared silent since 1000 value 1010"));
    QVERIFY(monitor.active().empty());
    // A clock set back: the silence runs from the last reading's time, not from the earlier one now shown.
    QVERIFY(monitor.tick(100).empty());
    QVERIFY(monitor.tick(2300).empty());
    QVERIFY(monitor.reading(100, 150, 25, 25).empty());
    QVERIFY(monitor.tick(500).empty());
}

void TestAlarmRules::restart_keeps_alarm()
{
    AlarmMonitor before(AlarmRules{}, 30);
    feed(before, sequence("100*5", 30));
    QCOMPARE(before.active().size(), std::size_t(1));
    AlarmMonitor after(AlarmRules{}, 30);
    after.resume(before.active().front());
    QCOMPARE(after.active().front().level, AlarmLevel::withdrawal);
    // Still in Withdrawal after the restart: not raised again; then it clears by its own rule.
    QCOMPARE(feed(after, sequence("@1000 100*10 130*11 150*11", 30)),
             (QStringList{"1600 raised buffer since 1300 value 130", "1930 cleared buffer since 1630 value 150"}));
}

void TestAlarmRules::hourly_wbgt_data()
{
    QTest::addColumn<std::optional<double>>("limit");
    QTest::addColumn<float>("indoor");
    QTest::addColumn<float>("outdoor");
    QTest::addColumn<int>("out_of_range_minute");
    QTest::addColumn<QStringList>("events");
    // A reading a minute, at the value given for the first 90 minutes and 20 °C after. An hourly average needs
    // 45 minutes of readings; with 48 hot minutes left in it the hour is 28 °C, which is not above 28.
    const QStringList indoor_events{"2700 raised wbgt since 2700 value 30", "6060 cleared wbgt since 6060 value 28"};
    QTest::newRow("off unless set") << std::optional<double>() << 30.0f << 30.0f << -1 << QStringList();
    QTest::newRow("indoor") << std::optional<double>(28) << 30.0f << 25.0f << -1 << indoor_events;
    QTest::newRow("outdoor") << std::optional<double>(28) << 25.0f << 30.0f << -1 << indoor_events;
    QTest::newRow("at the limit is not above") << std::optional<double>(30) << 30.0f << 30.0f << -1 << QStringList();
    QTest::newRow("an out-of-range reading raises nothing")
        << std::optional<double>(28) << 30.0f << 25.0f << 45
        << QStringList{"2760 raised wbgt since 2760 value 30", "6060 cleared wbgt since 6060 value 27.9661"};
    QTest::newRow("out of range counts nothing")
        << std::optional<double>(28) << 300.0f << 300.0f << -1 << QStringList();
}

void TestAlarmRules::hourly_wbgt()
{
    QFETCH(std::optional<double>, limit);
    QFETCH(float, indoor);
    QFETCH(float, outdoor);
    QFETCH(int, out_of_range_minute);
    QFETCH(QStringList, events);
    AlarmRules rules;
    rules.wbgt_limit = limit;
    AlarmMonitor monitor(rules, 60);
    QStringList got;
    for (int minute = 0; minute < 180; ++minute) {
        const bool hot = minute < 90;
        const bool odd = minute == out_of_range_minute;
        for (const AlarmEvent &event : monitor.reading(60.0 * minute, 150,
                                                       odd   ? 300
                                                       : hot ? indoor
                                                             : 20,
                                                       odd   ? 300
                                                       : hot ? outdoor
                                                             : 20))
            got << event_text(event);
    }
    QCOMPARE(got, events);
}

void TestAlarmRules::hourly_wbgt_over_a_long_run()
{
    // Readings a second apart for six hours with a nan now and then: the alarm keeps only the last hours, and its
    // hourly WBGT must still be the one worked out over the whole run.
    std::vector<double> times;
    std::vector<float> values;
    for (int i = 0; i < 6 * 3600; ++i) {
        times.push_back(i);
        values.push_back(i % 97 == 0 ? std::nanf("") : float(28 + 3 * std::sin(i / 2000.0)));
    }
    const std::vector<double> hours = rolling_hour_average(times, values, Coverage(1), plausible_ranges[wbgt_channel]);
    AlarmRules rules;
    rules.wbgt_limit = 29;
    QStringList expected;
    bool above = false;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (std::isnan(values[i]) || std::isnan(hours[i]) || (hours[i] > 29) == above)
            continue;
        above = !above;
        expected << QStringLiteral("%1 %2").arg(times[i]).arg(above ? "raised" : "cleared");
    }
    QVERIFY(expected.size() >= 3);
    AlarmMonitor monitor(rules, 1);
    QStringList events;
    for (std::size_t i = 0; i < times.size(); ++i) {
        for (const AlarmEvent &event : monitor.reading(times[i], 150, values[i], std::nanf("")))
            events << QStringLiteral("%1 %2").arg(event.time).arg(alarm_state_name(event.state));
    }
    QCOMPARE(events, expected);
}

QTEST_APPLESS_MAIN(TestAlarmRules)
#include "tst_alarm_rules.moc"
