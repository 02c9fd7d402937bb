#include "trend/shift_figures.h"

#include <QTest>

#include <cmath>

namespace {

// One row a minute from 0 to 119 minutes, with no row from 70 to 79 (a silence) and a nan at 60; each row's
// value is its minute.
struct MinuteRun {
    std::vector<double> times;
    std::vector<float> values;
    MinuteRun()
    {
        for (int i = 0; i < 120; ++i) {
            if (i >= 70 && i < 80)
                continue;
            times.push_back(60.0 * i);
            values.push_back(i == 60 ? std::nanf("") : float(i));
        }
    }
    std::size_t index_of_minute(int minute) const
    {
        return std::size_t(std::find(times.begin(), times.end(), 60.0 * minute) - times.begin());
    }
};

} // namespace

class TestShiftFigures : public QObject {
    Q_OBJECT
private slots:
    void zone_data();
    void zone();
    void hour_average_data();
    void hour_average();
    void gaps_data();
    void gaps();
    void shift_figures_of_a_run();
};

void TestShiftFigures::zone_data()
{
    QTest::addColumn<double>("twl");
    QTest::addColumn<int>("zone");
    const int none = -1;
    QTest::newRow("114.99") << 114.99 << int(TwlZone::withdrawal);
    QTest::newRow("115") << 115.0 << int(TwlZone::buffer);
    QTest::newRow("139.99") << 139.99 << int(TwlZone::buffer);
    QTest::newRow("140") << 140.0 << int(TwlZone::acclimatisation);
    QTest::newRow("219.99") << 219.99 << int(TwlZone::acclimatisation);
    QTest::newRow("220") << 220.0 << int(TwlZone::unrestricted);
    QTest::newRow("-inf") << -qInf() << none;
    QTest::newRow("nan") << qQNaN() << none;
}

void TestShiftFigures::zone()
{
    QFETCH(double, twl);
    QFETCH(int, zone);
    const std::optional<TwlZone> got = twl_zone(twl);
    QCOMPARE(got ? int(*got) : -1, zone);
}

void TestShiftFigures::hour_average_data()
{
    QTest::addColumn<int>("minute");
    QTest::addColumn<double>("average");
    // By hand: the finite values in (t − 60 min, t], given once they are at least 45.
    QTest::newRow("44 values: none yet") << 43 << qQNaN();
    QTest::newRow("45 values") << 44 << 22.0;
    QTest::newRow("the first full hour") << 59 << 29.5;
    QTest::newRow("nan and silence in the window") << 85 << 2525.0 / 49;
    QTest::newRow("minute 100") << 100 << 3425.0 / 49;
    QTest::newRow("minute 119") << 119 << 4565.0 / 49;
}

void TestShiftFigures::hour_average()
{
    QFETCH(int, minute);
    QFETCH(double, average);
    const MinuteRun run;
    QCOMPARE(usual_interval(run.times), 60.0);
    const std::vector<double> averages = rolling_hour_average(run.times, run.values, 60);
    const double got = averages[run.index_of_minute(minute)];
    if (std::isnan(average))
        QVERIFY2(std::isnan(got), qPrintable(QString::number(got)));
    else
        QCOMPARE(got, average);
}

void TestShiftFigures::gaps_data()
{
    QTest::addColumn<std::vector<double>>("times");
    QTest::addColumn<double>("usual");
    QTest::addColumn<std::vector<std::size_t>>("before");
    QTest::newRow("twice the interval is no gap")
        << std::vector<double>{0, 5, 10, 15, 25, 30, 41} << 5.0 << std::vector<std::size_t>{5};
    QTest::newRow("even count: median between the middle two")
        << std::vector<double>{0, 5, 15, 19, 40} << 7.5 << std::vector<std::size_t>{3};
    QTest::newRow("clock set back: no gap, not in the median")
        << std::vector<double>{0, 5, 10, -3590, -3585, -3580} << 5.0 << std::vector<std::size_t>{};
}

void TestShiftFigures::gaps()
{
    QFETCH(std::vector<double>, times);
    QFETCH(double, usual);
    QFETCH(std::vector<std::size_t>, before);
    QCOMPARE(usual_interval(times), usual);
    std::vector<std::size_t> got;
    for (const Gap &gap : find_gaps(times, usual)) {
        got.push_back(gap.before);
        QCOMPARE(gap.seconds, times[gap.before + 1] - times[gap.before]);
    }
    QCOMPARE(got, before);
}

void TestShiftFigures::shift_figures_of_a_run()
{
    LogRows rows;
    // Ten rows at 10 s, a 40 s silence after the sixth; TWL through every zone, a nan and an inf.
    const double times[] = {0, 10, 20, 30, 40, 50, 90, 100, 110, 120};
    const float twl[] = {250, 220, 219.5f, 140, 139, 115, 114.5f, std::nanf(""), INFINITY, 300};
    for (std::size_t i = 0; i < 10; ++i) {
        rows.times.push_back(1e9 + times[i]);
        for (std::size_t c = 0; c < channel_count; ++c)
            rows.values[c].push_back(c == twl_channel ? twl[i] : float(i));
    }
    const std::vector<double> none(10, std::nan(""));
    std::vector<double> hour = none;
    hour[4] = 31.5;
    hour[8] = 31.25;
    const ShiftFigures figures = shift_figures(rows, 10, hour, none);
    QCOMPARE(figures.rows, std::size_t(10));
    QCOMPARE(figures.gaps.size(), std::size_t(1));
    QCOMPARE(figures.gap_total, 40.0);
    QCOMPARE(figures.gap_longest, 40.0);
    const double minute = 10.0 / 60;
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::withdrawal)], 1 * minute);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::buffer)], 2 * minute);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::acclimatisation)], 2 * minute);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::unrestricted)], 3 * minute);
    QVERIFY(figures.lowest_twl.found);
    QCOMPARE(figures.lowest_twl.value, 114.5);
    QCOMPARE(figures.lowest_twl.time, 1e9 + 90);
    QCOMPARE(figures.highest_wbgt_hour.value, 31.5);
    QCOMPARE(figures.highest_wbgt_hour.time, 1e9 + 40);
    QVERIFY(!figures.highest_outdoor_wbgt_hour.found);

    const ChannelFigures &t = figures.channels[twl_channel];
    QCOMPARE(t.finite, std::size_t(8));
    QCOMPARE(t.nan, std::size_t(1));
    QCOMPARE(t.infinite, std::size_t(1));
    QCOMPARE(t.min, 114.5);
    QCOMPARE(t.max, 300.0);
    QCOMPARE(t.mean, (250 + 220 + 219.5 + 140 + 139 + 115 + 114.5 + 300) / 8);
    QCOMPARE(figures.channels[0].mean, 4.5);
}

QTEST_GUILESS_MAIN(TestShiftFigures)
#include "tst_shift_figures.moc"
