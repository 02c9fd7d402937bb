#include "trend/trend_plot.h"

#include <QTest>

#include <cmath>

class TestTrendPlot : public QObject {
    Q_OBJECT
private slots:
    void line_breaks_at_silences_and_odd_values();
    void other_channels_come_and_go();
};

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

QTEST_MAIN(TestTrendPlot)
#include "tst_trend_plot.moc"
