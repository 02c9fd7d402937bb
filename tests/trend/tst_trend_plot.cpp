#include "trend/trend_plot.h"

#include <QTest>

#include <cmath>

class TestTrendPlot : public QObject {
    Q_OBJECT
private slots:
    void line_breaks_at_silences_and_odd_values();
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

QTEST_MAIN(TestTrendPlot)
#include "tst_trend_plot.moc"
