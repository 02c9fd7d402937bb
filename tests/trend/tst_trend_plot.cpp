#include "tests/support/log_fixture.h"
#include "trend/trend_plot.h"

#include <QTest>

#include <cmath>

class TestTrendPlot : public QObject {
    Q_OBJECT
private slots:
    void line_breaks_at_silences_and_odd_values();
    void other_channels_come_and_go();
    void out_of_range_breaks_the_line();
    void wbgt_limit_always_in_view_data();
    void wbgt_limit_always_in_view();
    void wind_direction_not_drawn_across_north();
    void axis_reads_the_clock_after_a_set_back();
};

namespace {

QString points_of(const QCPGraph *line)
{
    QStringList points;
    for (auto point = line->data()->constBegin(); point != line->data()->constEnd(); ++point)
        points << QStringLiteral("%1:%2")
                      .arg(point->key)
                      .arg(std::isnan(point->value) ? QStringLiteral("break") : QString::number(point->value));
    return points.join(QLatin1Char(' '));
}

// Rows every 10 s from 1000, each channel 25 except the one given.
LogRows rows_of(const char *channel, const std::vector<float> &values)
{
    LogRows rows;
    for (std::size_t i = 0; i < values.size(); ++i) {
        rows.times.push_back(1000 + 10.0 * double(i));
        for (std::size_t c = 0; c < channel_count; ++c)
            rows.values[c].push_back(c == channel_index(channel) ? values[i] : 25.0f);
    }
    return rows;
}

} // namespace

void TestTrendPlot::line_breaks_at_silences_and_odd_values()
{
    // Rows every 10 s with a 40 s silence after the fourth, and an infinite TWL in the second.
    LogRows rows;
    const double times[] = {1000, 1010, 1020, 1030, 1070, 1080};
    const float twl[] = {200, INFINITY, 190, 185, 180, 175};
    for (std::size_t i = 0; i < 6; ++i) {
        rows.times.push_back(times[i]);
        for (std::size_t c = 0; c < channel_count; ++c)
            rows.values[c].push_back(c == twl_channel ? twl[i] : 25.0f);
    }
    const TrendFigures figures = trend_figures(rows);
    TrendPlot plot;
    plot.show_data(rows, figures);

    QCPGraph *line = plot.graph(0);
    QCOMPARE(line->name(), QStringLiteral("TWL"));
    QStringList points;
    for (auto point = line->data()->constBegin(); point != line->data()->constEnd(); ++point)
        points << QStringLiteral("%1:%2")
                      .arg(point->key)
                      .arg(std::isnan(point->value) ? QStringLiteral("break") : QString::number(point->value));
    QCOMPARE(points.join(QLatin1Char(' ')),
             QStringLiteral("1000:200 1010:break 1020:190 1030:185 1050:break 1070:180 1080:175"));
}

void TestTrendPlot::other_channels_come_and_go()
{
    TrendPlot plot;
    const auto labelled = [&plot] {
        QList<int> rows;
        for (int i = 0; i < plot.axisRectCount(); ++i)
            if (plot.axisRect(i)->axis(QCPAxis::atBottom)->tickLabels())
                rows << i;
        return rows;
    };
    QCOMPARE(plot.axisRectCount(), 2);
    plot.set_extra_channels({0, 8});
    QCOMPARE(plot.axisRectCount(), 4);
    QCOMPARE(plot.axisRect(3)->axis(QCPAxis::atLeft)->label(), QStringLiteral("HUMI Humidity (%RH)"));
    QCOMPARE(labelled(), QList<int>{3});
    plot.set_extra_channels({});
    QCOMPARE(plot.axisRectCount(), 2);
    // The times are still labelled, under what is now the lowest chart.
    QCOMPARE(labelled(), QList<int>{1});
}

void TestTrendPlot::out_of_range_breaks_the_line()
{
    const LogRows rows = rows_of("TWL", {200, 3.4e38f, 190, -1, 185});
    const TrendFigures figures = trend_figures(rows);
    TrendPlot plot;
    plot.show_data(rows, figures);
    QCOMPARE(points_of(plot.graph(0)), QStringLiteral("1000:200 1010:break 1020:190 1030:break 1040:185"));
}

void TestTrendPlot::wbgt_limit_always_in_view_data()
{
    QTest::addColumn<double>("limit");
    QTest::newRow("above every reading") << 33.0;
    QTest::newRow("below every reading") << 10.0;
    QTest::newRow("among the readings") << 26.0;
}

void TestTrendPlot::wbgt_limit_always_in_view()
{
    QFETCH(double, limit);
    const LogRows rows = rows_of("WBGT", {22, 24, 26, 28, 30});
    const TrendFigures figures = trend_figures(rows);
    TrendPlot plot;
    plot.set_wbgt_limit(limit);
    plot.show_data(rows, figures);
    const QCPRange shown = plot.axisRect(1)->axis(QCPAxis::atLeft)->range();
    QVERIFY2(shown.lower < limit && limit < shown.upper,
             qPrintable(QStringLiteral("%1 to %2").arg(shown.lower).arg(shown.upper)));
    QVERIFY(shown.lower < 22 && 30 < shown.upper);
}

void TestTrendPlot::wind_direction_not_drawn_across_north()
{
    const LogRows rows = rows_of("WD", {340, 355, 5, 20, 10, 350});
    const TrendFigures figures = trend_figures(rows);
    TrendPlot plot;
    plot.set_extra_channels({channel_index("WD")});
    plot.show_data(rows, figures);
    const QCPGraph *line = plot.graph(plot.graphCount() - 1);
    QCOMPARE(line->name(), QStringLiteral("Wind Direction"));
    QCOMPARE(points_of(line),
             QStringLiteral("1000:340 1010:355 1020:break 1020:5 1030:20 1040:10 1050:break 1050:350"));
}

void TestTrendPlot::axis_reads_the_clock_after_a_set_back()
{
    // 02:00 to 02:59 at 1 min, then the clock set back to 02:00 and on to 02:59 again: on the time line the
    // second hour follows the first, and the axis under it reads 02:xx once more.
    LogRows rows;
    for (int i = 0; i < 120; ++i) {
        rows.times.push_back(7200 + 60.0 * i);
        for (std::size_t c = 0; c < channel_count; ++c)
            rows.values[c].push_back(25);
    }
    rows.set_backs.push_back({60, 3540, 3600});
    const TrendFigures figures = trend_figures(rows);
    TrendPlot plot;
    plot.resize(800, 600);
    plot.show_data(rows, figures);
    plot.replot();
    const QCPAxis *axis = plot.axisRect(1)->axis(QCPAxis::atBottom);
    const QVector<double> ticks = axis->tickVector();
    const QVector<QString> labels = axis->tickVectorLabels();
    QVERIFY(ticks.size() >= 4);
    for (int i = 0; i < ticks.size(); ++i) {
        if (ticks[i] < rows.times.front() || ticks[i] > rows.times.back())
            continue;
        QVERIFY2(labels[i].startsWith(QStringLiteral("02:")), qPrintable(labels.toList().join(QLatin1Char(' '))));
    }
}

QTEST_MAIN(TestTrendPlot)
#include "tst_trend_plot.moc"
