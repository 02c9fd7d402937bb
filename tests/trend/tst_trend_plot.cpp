#include "tests/support/log_fixture.h"
#include "tests/trend/figures_match.h"
#include "trend/trend_plot.h"
#include "trend/trend_text.h"

#include <QApplication>
#include <QPainter>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <tuple>

class TestTrendPlot : public QObject {
    Q_OBJECT
private slots:
    void alarm_episodes_are_shaded();
    void line_breaks_at_silences_and_odd_values();
    void other_channels_come_and_go();
    void out_of_range_breaks_the_line();
    void wbgt_limit_always_in_view_data();
    void wbgt_limit_always_in_view();
    void wind_direction_not_drawn_across_north();
    void wind_direction_thinned_not_drawn_across_north_data();
    void wind_direction_thinned_not_drawn_across_north();
    void axis_reads_the_clock_after_a_set_back();
    void lines_are_thinned_to_the_chart_width();
    void lone_readings_are_drawn_at_every_zoom();
    void lines_are_smoothed_where_it_shows_data();
    void lines_are_smoothed_where_it_shows();
    void wheel_zooms_every_chart_alike();
    void growing_run_is_drawn_as_at_once();
    void readout_marks_values_out_of_range_data();
    void readout_marks_values_out_of_range();
    void one_row_is_drawn_data();
    void one_row_is_drawn();
    void legend_stays_clear_of_the_lines_data();
    void legend_stays_clear_of_the_lines();
    void other_channels_have_their_own_colours();
    void labels_never_overprint_data();
    void labels_never_overprint();
    void time_labels_stand_apart_data();
    void time_labels_stand_apart();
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

// `count` rows `step` seconds apart from 06:00, TWL and WBGT zigzagging so that no two neighbours agree.
// The digest of `rows` as a reader that keeps none hands them on, with the lines for `columns` pixels.
RunDigest digest_of(const LogRows &rows, long long columns)
{
    RunDigester digester(std::nullopt, false, 0, {}, {columns});
    std::array<float, channel_count> values;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t c = 0; c < channel_count; ++c)
            values[c] = rows.values[c][i];
        digester.add({i, rows.times[i], rows.wall_time(i), values});
    }
    return digester.finish();
}

LogRows zigzag_rows(std::size_t count, double step)
{
    LogRows rows;
    const double start = QDateTime(QDate(2026, 7, 14), QTime(6, 0)).toSecsSinceEpoch();
    for (std::size_t i = 0; i < count; ++i) {
        rows.times.push_back(start + double(i) * step);
        for (std::size_t c = 0; c < channel_count; ++c)
            rows.values[c].push_back(float(c == twl_channel ? 150 + double(i % 13) * 10 : 25 + double(i % 5)));
    }
    return rows;
}

} // namespace

void TestTrendPlot::line_breaks_at_silences_and_odd_values()
{
    // Rows every 10 s with a 90 s silence after the fourth, and an infinite TWL in the second.
    LogRows rows;
    const double times[] = {1000, 1010, 1020, 1030, 1120, 1130};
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
             QStringLiteral("1000:200 1010:break 1020:190 1030:185 1075:break 1120:180 1130:175"));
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
    QCOMPARE(plot.chart_title(3), QStringLiteral("HUMI Humidity"));
    QCOMPARE(plot.axisRect(3)->axis(QCPAxis::atLeft)->label(), QStringLiteral("%RH"));
    QCOMPARE(labelled(), QList<int>{3});
    plot.set_extra_channels({});
    QCOMPARE(plot.axisRectCount(), 2);
    // The times are still labelled, under what is now the lowest chart.
    QCOMPARE(labelled(), QList<int>{1});

    // A chart taken away takes its line with it, whichever charts come after; no legend grows with the charts.
    const auto legend_entries = [&plot] {
        int entries = 0;
        for (const QCPLegend *legend : plot.findChildren<QCPLegend *>())
            entries += legend->itemCount();
        return entries;
    };
    const int charted_lines = plot.graphCount();
    const int charted_entries = legend_entries();
    plot.set_extra_channels({8});
    plot.set_extra_channels({8, 12});
    plot.set_extra_channels({12});
    QCOMPARE(plot.graphCount(), charted_lines + 1);
    QCOMPARE(legend_entries(), charted_entries);
    for (int g = 0; g < plot.graphCount(); ++g)
        QVERIFY2(plot.graph(g)->keyAxis() && plot.graph(g)->valueAxis(), qPrintable(plot.graph(g)->name()));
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
             QStringLiteral("1000:340 1010:355 1015:break 1020:5 1030:20 1040:10 1045:break 1050:350"));
}

void TestTrendPlot::wind_direction_thinned_not_drawn_across_north_data()
{
    QTest::addColumn<QString>("view");
    QTest::addColumn<int>("turn_every");
    for (const char *view : {"whole run", "zoomed", "grown row by row", "back to the whole run"}) {
        // Every other row or two crosses north: several pieces share each pixel column.
        QTest::addRow("%s, north every 2nd row", view) << QString::fromLatin1(view) << 2;
        QTest::addRow("%s, north every 3rd row", view) << QString::fromLatin1(view) << 3;
    }
}

void TestTrendPlot::wind_direction_thinned_not_drawn_across_north()
{
    QFETCH(QString, view);
    QFETCH(int, turn_every);
    // 2,000 rows at 5 s on a chart 400 pixels wide: the wind swings between north-west and north-east of north.
    LogRows rows;
    for (std::size_t i = 0; i < 2000; ++i) {
        rows.times.push_back(1000 + 5.0 * double(i));
        const double degrees = std::fmod(350 + 20.0 * double(i / std::size_t(turn_every) % 2) + double(i % 3), 360.0);
        for (std::size_t c = 0; c < channel_count; ++c)
            rows.values[c].push_back(c == wind_direction_channel ? float(degrees) : 25.0f);
    }
    const TrendFigures figures = trend_figures(rows);
    TrendPlot plot;
    plot.set_output_size(400, 600);
    plot.set_extra_channels({wind_direction_channel});
    if (view == QLatin1String("grown row by row")) {
        const LogRows start = first_rows(rows, 1000);
        plot.show_data(start, trend_figures(start));
        plot.show_more(rows, figures);
    } else {
        plot.show_data(rows, figures);
    }
    if (view == QLatin1String("zoomed") || view == QLatin1String("back to the whole run")) {
        plot.axisRect(0)->axis(QCPAxis::atBottom)->setRange(1000 + 5 * 500, 1000 + 5 * 900);
        plot.refine_view(rows, figures);
    }
    if (view == QLatin1String("back to the whole run"))
        plot.show_whole_run();

    const QCPGraph *line = plot.graph(plot.graphCount() - 1);
    QCOMPARE(line->name(), QStringLiteral("Wind Direction"));
    double before = qQNaN();
    double before_key = 0;
    int near_north = 0;
    for (auto point = line->data()->constBegin(); point != line->data()->constEnd(); ++point) {
        QVERIFY2(!(std::abs(point->value - before) > 180),
                 qPrintable(QStringLiteral("a stroke from %1 at %2 to %3 at %4")
                                .arg(before)
                                .arg(before_key)
                                .arg(point->value)
                                .arg(point->key)));
        near_north += point->value < 25 || point->value > 345;
        before = point->value;
        before_key = point->key;
    }
    // The wind is still drawn, on both sides of north.
    QVERIFY2(near_north > 400, qPrintable(QString::number(near_north)));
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
    rows.set_backs.push_back({60, 3540, 3600, rows.times[60], 7200 + 60.0 * 59});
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

void TestTrendPlot::lines_are_thinned_to_the_chart_width()
{
    // A day at 1 s on a picture 1400 pixels wide: no line hands the painter more than four points per column.
    const LogRows rows = zigzag_rows(86400, 1);
    const TrendFigures figures = trend_figures(rows);
    TrendPlot plot;
    plot.set_output_size(1400, 900);
    plot.show_data(rows, figures);
    const int width = plot.axisRect(0)->width();
    QVERIFY(width > 1000);
    for (int g = 0; g < plot.graphCount(); ++g)
        QVERIFY2(plot.graph(g)->dataCount() <= 4 * (width + 2) + 8, qPrintable(plot.graph(g)->name()));
    // Each column's extremes are still there, so the value axis spans the readings.
    QCOMPARE(plot.axisRect(0)->axis(QCPAxis::atLeft)->range().upper, 150 + 12 * 10 + 10.0);

    // Zoomed to one minute, every row of that minute is drawn as it is.
    const double from = rows.times[40000];
    plot.axisRect(0)->axis(QCPAxis::atBottom)->setRange(from, from + 60);
    plot.axisRect(1)->axis(QCPAxis::atBottom)->setRange(from, from + 60);
    QSignalSpy asked(&plot, &TrendPlot::view_changed);
    plot.replot();
    QCOMPARE(asked.count(), 1);
    plot.refine_view(rows, figures);
    const QSharedPointer<QCPGraphDataContainer> twl = plot.graph(0)->data();
    for (std::size_t i = 40000; i <= 40060; ++i) {
        const auto point = twl->findBegin(rows.times[i], false);
        QVERIFY(point != twl->constEnd());
        QCOMPARE(point->key, rows.times[i]);
        QCOMPARE(point->value, double(rows.values[twl_channel][i]));
    }
    // Nothing left to refine until the view moves again.
    plot.replot();
    QCOMPARE(asked.count(), 1);
}

void TestTrendPlot::lone_readings_are_drawn_at_every_zoom()
{
    // Eight hours at 1 s from 06:00 at TWL 200, but from 06:15 to 06:45 a TWL of 95 on every other row with nan
    // between: no line joins those readings, and each must still show, in the picture and zoomed in.
    LogRows rows = zigzag_rows(8 * 3600, 1);
    const double flaky_from = rows.times[900];
    const double flaky_last = rows.times[2698];
    std::vector<float> &twl = rows.values[twl_channel];
    for (std::size_t i = 0; i < rows.size(); ++i)
        twl[i] = i < 900 || i >= 2700 ? 200.0f : i % 2 ? std::nanf("") : 95.0f;
    const TrendFigures figures = trend_figures(rows);
    TrendPlot plot;
    plot.set_output_size(1400, 900);
    plot.show_data(rows, figures);
    // Drawn once, the axes have their labels and the charts their width: thinned again for it, as the window does.
    plot.picture();
    plot.show_data(rows, figures);
    const auto *line = dynamic_cast<const DottedGraph *>(plot.graph(0));
    QVERIFY(line);
    QCPAxis *time = plot.axisRect(0)->axis(QCPAxis::atBottom);
    const double column = time->range().size() / plot.axisRect(0)->width();

    // The whole run: dots of 95 from the first such reading to the last, none far from a reading, and the picture
    // dark under each.
    std::vector<double> dotted;
    for (const EnvelopePoint &p : line->dots())
        if (p.value == 95)
            dotted.push_back(p.key);
    QVERIFY(!dotted.empty());
    QVERIFY2(dotted.front() - flaky_from < column, qPrintable(QString::number(dotted.front() - flaky_from)));
    QVERIFY2(flaky_last - dotted.back() < column, qPrintable(QString::number(flaky_last - dotted.back())));
    for (std::size_t i = 1; i < dotted.size(); ++i)
        QVERIFY2(dotted[i] - dotted[i - 1] < 3 * column, qPrintable(QString::number(dotted[i] - dotted[i - 1])));
    const QImage picture = plot.picture();
    for (const double key : dotted) {
        const QPoint at = line->coordsToPixels(key, 95).toPoint();
        QVERIFY2(picture.pixelColor(at).lightness() < 100,
                 qPrintable(QStringLiteral("%1 at %2").arg(picture.pixelColor(at).name()).arg(key)));
    }

    // Zoomed to ten minutes, a column is under a second: each reading of 95 is a dot of its own.
    const double from = flaky_from + 300;
    for (int r = 0; r < plot.axisRectCount(); ++r)
        plot.axisRect(r)->axis(QCPAxis::atBottom)->setRange(from, from + 600);
    plot.refine_view(rows, figures);
    std::vector<double> zoomed;
    for (const EnvelopePoint &p : line->dots())
        if (p.value == 95 && p.key >= from && p.key <= from + 600)
            zoomed.push_back(p.key);
    std::vector<double> readings;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (twl[i] == 95 && rows.times[i] >= from && rows.times[i] <= from + 600)
            readings.push_back(rows.times[i]);
    QCOMPARE(zoomed, readings);

    // A picture as wide as a report page's chart, where many points share a pixel: no stroke joins the last reading
    // of 95 to the readings of 200 across the break after it.
    {
        TrendPlot page;
        page.set_output_size(700, 900);
        page.show_data(rows, figures);
        page.picture();
        page.show_data(rows, figures);
        const QImage drawn = page.picture();
        const QCPGraph *twl_line = page.graph(0);
        const QPointF at = twl_line->coordsToPixels(flaky_last + 5, 150);
        for (int dx = -3; dx <= 3; ++dx) {
            const QColor seen = drawn.pixelColor(int(at.x()) + dx, int(at.y()));
            QVERIFY2(seen.lightness() > 150, qPrintable(QStringLiteral("%1 at %2").arg(seen.name()).arg(dx)));
        }
    }

    // Back to the whole run: the same dots as before, a few a column.
    plot.show_whole_run();
    std::vector<double> again;
    for (const EnvelopePoint &p : line->dots())
        if (p.value == 95)
            again.push_back(p.key);
    QCOMPARE(again, dotted);

    // The picture drawn from the rows' digest, as --png and the report draw it, with no rows kept: a dot of 95
    // wherever the rows' own picture has one, dark in the picture.
    TrendPlot from_digest;
    from_digest.set_output_size(1400, 900);
    from_digest.show_digest(digest_of(rows, from_digest.columns()), rows.set_backs);
    const auto *digest_line = dynamic_cast<const DottedGraph *>(from_digest.graph(0));
    QVERIFY(digest_line);
    std::vector<double> digest_dotted;
    for (const EnvelopePoint &p : digest_line->dots())
        if (p.value == 95)
            digest_dotted.push_back(p.key);
    QVERIFY(!digest_dotted.empty());
    for (const double key : dotted) {
        const auto near = std::lower_bound(digest_dotted.begin(), digest_dotted.end(), key - column);
        QVERIFY2(near != digest_dotted.end() && *near - key < column, qPrintable(QString::number(key)));
    }
    const QImage digest_picture = from_digest.picture();
    for (const double key : digest_dotted) {
        const QPoint at = digest_line->coordsToPixels(key, 95).toPoint();
        QVERIFY2(digest_picture.pixelColor(at).lightness() < 100,
                 qPrintable(QStringLiteral("%1 at %2").arg(digest_picture.pixelColor(at).name()).arg(key)));
    }
}

void TestTrendPlot::lines_are_smoothed_where_it_shows_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<double>("step");
    QTest::addColumn<bool>("readings_smoothed");
    QTest::addColumn<bool>("averages_smoothed");
    // On a picture some 1,300 columns wide.
    QTest::newRow("three days at 1 min: a few rows a column") << 4320 << 60.0 << true << true;
    QTest::newRow("12 hours at 1 s: 33 rows a column") << 43200 << 1.0 << true << true;
    QTest::newRow("a day at 1 s: 66 rows, a minute a column") << 86400 << 1.0 << false << true;
    QTest::newRow("two months at 1 min: over an hour a column") << 86400 << 60.0 << false << false;
}

void TestTrendPlot::lines_are_smoothed_where_it_shows()
{
    // Where scores of rows share a column the readings are a solid band, and where each column spans an hour the
    // averages rise and fall within a few columns: smoothing their edges would only cost time.
    QFETCH(int, rows);
    QFETCH(double, step);
    QFETCH(bool, readings_smoothed);
    QFETCH(bool, averages_smoothed);
    const LogRows run = zigzag_rows(std::size_t(rows), step);
    TrendPlot plot;
    plot.set_output_size(1400, 900);
    plot.show_data(run, trend_figures(run));
    for (int g = 0; g < plot.graphCount(); ++g) {
        const bool average = plot.graph(g)->name().contains(QStringLiteral("average"));
        QVERIFY2(plot.graph(g)->antialiased() == (average ? averages_smoothed : readings_smoothed),
                 qPrintable(plot.graph(g)->name()));
    }
}

void TestTrendPlot::wheel_zooms_every_chart_alike()
{
    const LogRows rows = zigzag_rows(3600, 1);
    TrendPlot plot;
    plot.resize(800, 700);
    plot.set_extra_channels({8});
    plot.show_data(rows, trend_figures(rows));
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    const QCPRange before = plot.axisRect(0)->axis(QCPAxis::atBottom)->range();

    // A wheel turn over the lowest chart, one added after the first two.
    const QPointF at = plot.axisRect(2)->center();
    QWheelEvent wheel(at, plot.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&plot, &wheel);
    const QCPRange after = plot.axisRect(0)->axis(QCPAxis::atBottom)->range();
    QVERIFY(after.size() < before.size() * 0.95);
    for (int i = 1; i < plot.axisRectCount(); ++i)
        QCOMPARE(plot.axisRect(i)->axis(QCPAxis::atBottom)->range(), after);
}

void TestTrendPlot::growing_run_is_drawn_as_at_once()
{
    // 5,000 rows at 5 s with silences after rows 2600 and 3001, wind turning through north every few rows, failed
    // readings every 53rd row, and WBGT moving so the hourly averages do.
    LogRows run;
    double t = 1.7e9;
    for (std::size_t i = 0; i < 5000; ++i) {
        t += i == 2601 || i == 3002 ? 60 : 5;
        run.times.push_back(t);
        for (std::size_t c = 0; c < channel_count; ++c) {
            float value = float(c == twl_channel ? 120 + double(i % 29) * 5 : 25 + double((i * 7) % 11) * 0.3);
            if (c == wind_direction_channel)
                value = float((i * 23) % 360);
            if ((i + c) % 53 == 0)
                value = std::nanf("");
            run.values[c].push_back(value);
        }
    }
    const auto add_row = [&run](LogRows &rows) {
        const std::size_t i = rows.size();
        rows.times.push_back(run.times[i]);
        for (std::size_t c = 0; c < channel_count; ++c)
            rows.values[c].push_back(run.values[c][i]);
    };

    // The same first 3,000 rows drawn in both; then one chart takes the rest row by row, the other all at once. Both
    // stay within twice the span they began with, so they keep their columns.
    TrendPlot one_by_one;
    TrendPlot at_once;
    LogRows rows_one = first_rows(run, 3000);
    LogRows rows_all = first_rows(run, 3000);
    GrowingFigures figures_one;
    GrowingFigures figures_all;
    for (auto [plot, rows, figures] :
         {std::tuple{&one_by_one, &rows_one, &figures_one}, std::tuple{&at_once, &rows_all, &figures_all}}) {
        plot->set_output_size(800, 600);
        plot->set_extra_channels({wind_direction_channel});
        figures->extend(*rows);
        plot->show_data(*rows, figures->trend());
    }
    while (rows_one.size() < run.size()) {
        add_row(rows_one);
        QVERIFY(!figures_one.extend(rows_one));
        one_by_one.show_more(rows_one, figures_one.trend());
    }
    rows_all = run;
    QVERIFY(!figures_all.extend(rows_all));
    at_once.show_more(rows_all, figures_all.trend());

    QCOMPARE(one_by_one.graphCount(), 6);
    for (int g = 0; g < one_by_one.graphCount(); ++g)
        QCOMPARE(points_of(one_by_one.graph(g)), points_of(at_once.graph(g)));
    // The silences and north break the lines, the last row is drawn, and the lines stay thinned.
    const QString direction = points_of(one_by_one.graph(5));
    QVERIFY(direction.count(QStringLiteral("break")) > 100);
    QVERIFY(one_by_one.graph(0)->data()->size() < 4 * 800);
    QCOMPARE(one_by_one.graph(0)->data()->at(one_by_one.graph(0)->data()->size() - 1)->key, run.times.back());
}

void TestTrendPlot::readout_marks_values_out_of_range_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<float>("value");
    QTest::addColumn<QString>("read_out");
    QTest::newRow("TWL in range") << QStringLiteral("TWL") << 182.5f << QStringLiteral("TWL 182.50 W/\u33A1");
    QTest::newRow("TWL at the top of its range")
        << QStringLiteral("TWL") << 500.0f << QStringLiteral("TWL 500.00 W/\u33A1");
    QTest::newRow("failed sensor's code")
        << QStringLiteral("WBGT") << 3.4e38f << QStringLiteral("WBGT out of range (3.4e+38)");
    QTest::newRow("below the range") << QStringLiteral("TWL") << -5.0f << QStringLiteral("TWL out of range (-5)");
    QTest::newRow("just above the range")
        << QStringLiteral("OWBGT") << 150.5f << QStringLiteral("OWBGT out of range (150.5)");
    QTest::newRow("infinite") << QStringLiteral("TWL") << float(qInf()) << QStringLiteral("TWL out of range (inf)");
    QTest::newRow("no reading") << QStringLiteral("TWL") << float(qQNaN()) << QStringLiteral("TWL nan");
}

void TestTrendPlot::readout_marks_values_out_of_range()
{
    QFETCH(QString, channel);
    QFETCH(float, value);
    QFETCH(QString, read_out);
    const LogRows rows = rows_of(channel.toLatin1().constData(), {20, value, 20});
    const TrendFigures figures = trend_figures(rows);
    const std::vector<std::size_t> shown(charted_channels.begin(), charted_channels.end());
    const QString text = row_readout(rows, figures, shown, rows.times[1]);
    QVERIFY2(text.contains(read_out), qPrintable(text));
    QVERIFY2(!text.contains(QStringLiteral("34028")), qPrintable(text));
}

void TestTrendPlot::one_row_is_drawn_data()
{
    QTest::addColumn<int>("rows");
    QTest::newRow("a run of one row") << 1;
    QTest::newRow("one reading between failed ones") << 3;
}

void TestTrendPlot::one_row_is_drawn()
{
    QFETCH(int, rows);
    LogRows run;
    for (int i = 0; i < rows; ++i) {
        run.times.push_back(1.7e9 + 5.0 * i);
        const bool failed = i != rows / 2;
        for (std::size_t c = 0; c < channel_count; ++c)
            run.values[c].push_back(failed              ? std::nanf("")
                                    : c == twl_channel  ? 180.0f
                                    : c == wbgt_channel ? 28.0f
                                                        : 25.0f);
    }
    TrendPlot plot;
    plot.set_output_size(1000, 700);
    plot.show_data(run, trend_figures(run));
    const QImage picture = plot.picture();
    // The TWL and the indoor WBGT readings: the pixels their lines change.
    for (const int g : {0, 1}) {
        QCPGraph *line = plot.graph(g);
        line->setVisible(false);
        const QImage without = plot.picture();
        line->setVisible(true);
        int drawn = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x)
                drawn += picture.pixel(x, y) != without.pixel(x, y);
        }
        QVERIFY2(drawn >= 4, qPrintable(QStringLiteral("%1: %2 pixels").arg(line->name()).arg(drawn)));
    }
}

namespace {

// Every channel other than TWL and the two WBGTs.
std::vector<std::size_t> all_other_channels()
{
    std::vector<std::size_t> channels;
    for (std::size_t c = 0; c < channel_count; ++c)
        if (std::find(charted_channels.begin(), charted_channels.end(), c) == charted_channels.end())
            channels.push_back(c);
    return channels;
}

} // namespace

void TestTrendPlot::legend_stays_clear_of_the_lines_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("a wide window: beside the title") << 1400;
    QTest::newRow("800 wide beside the list: under the title") << 540;
    QTest::newRow("400 wide at 200 %, the list put away: one column") << 300;
}

void TestTrendPlot::legend_stays_clear_of_the_lines()
{
    QFETCH(int, width);
    const LogRows rows = zigzag_rows(600, 5);
    TrendPlot plot;
    plot.set_extra_channels({channel_index("GLB"), channel_index("HUMI"), channel_index("WD")});
    plot.set_output_size(width, 2000);
    plot.show_data(rows, trend_figures(rows));
    plot.picture();

    QCOMPARE(plot.chart_title(0), QStringLiteral("TWL Thermal Work Limit"));
    QCOMPARE(plot.chart_title(1), QStringLiteral("Indoor and outdoor WBGT"));
    QCOMPARE(plot.chart_title(4), QStringLiteral("WD Wind Direction"));
    const QList<QCPLegend *> legends = plot.findChildren<QCPLegend *>();
    QCOMPARE(legends.size(), 1);
    const QCPLegend *legend = legends.front();
    // The WBGT chart's own lines, whatever other charts there are.
    QCOMPARE(legend->itemCount(), 4);
    for (int i = 0; i < legend->itemCount(); ++i) {
        auto *item = qobject_cast<QCPPlottableLegendItem *>(legend->item(i));
        QVERIFY(item && item->plottable()->valueAxis()->axisRect() == plot.axisRect(1));
        // Whole: no entry runs past the picture's edge or into another.
        QVERIFY2(item->outerRect().right() < width, qPrintable(item->plottable()->name()));
        const QFontMetrics metrics(item->font());
        QVERIFY2(item->outerRect().width() > metrics.horizontalAdvance(item->plottable()->name()),
                 qPrintable(item->plottable()->name()));
        for (int other = 0; other < i; ++other)
            QVERIFY2(!legend->item(other)->outerRect().intersects(item->outerRect()),
                     qPrintable(item->plottable()->name()));
    }
    for (int i = 0; i < plot.axisRectCount(); ++i)
        QVERIFY2(!legend->outerRect().intersects(plot.axisRect(i)->rect()),
                 qPrintable(QStringLiteral("chart %1").arg(i)));
    // Just above the chart it belongs to.
    QVERIFY(legend->outerRect().bottom() <= plot.axisRect(1)->top());
    QVERIFY(legend->outerRect().top() >= plot.axisRect(0)->bottom());
}

void TestTrendPlot::other_channels_have_their_own_colours()
{
    TrendPlot plot;
    const std::vector<std::size_t> others = all_other_channels();
    plot.set_extra_channels(others);
    const auto colour_of = [&plot](std::size_t channel) {
        for (int g = 0; g < plot.graphCount(); ++g)
            if (plot.graph(g)->name() == data_config[channel].full)
                return plot.graph(g)->pen().color();
        return QColor();
    };
    QList<QColor> colours;
    for (int g = 0; g < plot.graphCount(); ++g)
        colours << plot.graph(g)->pen().color();
    QCOMPARE(colours.size(), int(others.size()) + 5);
    // Each other channel's line apart from every other line, by more than a shade.
    for (int a = 5; a < colours.size(); ++a)
        for (int b = 0; b < a; ++b) {
            const int apart = std::abs(colours[a].red() - colours[b].red()) +
                              std::abs(colours[a].green() - colours[b].green()) +
                              std::abs(colours[a].blue() - colours[b].blue());
            QVERIFY2(apart >= 80, qPrintable(plot.graph(a)->name() + QStringLiteral(" and ") + plot.graph(b)->name()));
        }
    // A channel keeps its colour whichever others are shown with it.
    const QColor humidity = colour_of(channel_index("HUMI"));
    plot.set_extra_channels({channel_index("HUMI")});
    QCOMPARE(colour_of(channel_index("HUMI")), humidity);
}

void TestTrendPlot::labels_never_overprint_data()
{
    QTest::addColumn<float>("highest");
    QTest::addColumn<int>("zones_named");
    QTest::newRow("TWL 150 to 270: every zone named") << 270.0f << 4;
    QTest::newRow("TWL up to 480: the thin bands may go unnamed") << 480.0f << 2;
}

void TestTrendPlot::labels_never_overprint()
{
    QFETCH(float, highest);
    QFETCH(int, zones_named);
    // Every other channel shown, at the least height the charts keep (a window scrolls them below it).
    LogRows rows = zigzag_rows(600, 5);
    rows.values[twl_channel][300] = highest;
    TrendPlot plot;
    plot.set_extra_channels(all_other_channels());
    plot.set_output_size(800, 4000);
    plot.show_data(rows, trend_figures(rows));
    plot.set_output_size(800, plot.minimumHeight());
    plot.picture();
    for (int i = 0; i < plot.axisRectCount(); ++i) {
        // A value axis's title stands on end, centred on its chart: within the chart's height it stays clear of
        // the charts above and below.
        const QCPAxisRect *rect = plot.axisRect(i);
        const QCPAxis *values = rect->axis(QCPAxis::atLeft);
        const int length = QFontMetrics(values->labelFont()).horizontalAdvance(values->label());
        QVERIFY2(length > 0 && length <= rect->height(),
                 qPrintable(QStringLiteral("%1: %2 px in %3").arg(values->label()).arg(length).arg(rect->height())));
        if (i > 0)
            QVERIFY(plot.axisRect(i - 1)->outerRect().bottom() <= rect->outerRect().top());
    }
    // The TWL zones' names stand apart, each within the chart.
    QList<QRectF> names;
    for (int i = 0; i < plot.itemCount(); ++i)
        if (const auto *text = qobject_cast<QCPItemText *>(plot.item(i));
            text && text->visible() && text->clipAxisRect() == plot.axisRect(0))
            names << QRectF(text->topLeft->pixelPosition(), text->bottomRight->pixelPosition());
    QVERIFY2(names.size() >= zones_named, qPrintable(QString::number(names.size())));
    for (int a = 0; a < names.size(); ++a) {
        QVERIFY(QRectF(plot.axisRect(0)->rect()).adjusted(-1, -1, 1, 1).contains(names[a]));
        for (int b = 0; b < a; ++b)
            QVERIFY2(!names[a].intersects(names[b]), qPrintable(QStringLiteral("zone names %1 and %2").arg(a).arg(b)));
    }
}

void TestTrendPlot::time_labels_stand_apart_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("days");
    QTest::newRow("a picture") << 1400 << false;
    QTest::newRow("a picture over midnight") << 1400 << true;
    QTest::newRow("a window beside the list") << 540 << false;
    QTest::newRow("the narrowest window") << 200 << false;
    QTest::newRow("the narrowest window over midnight") << 200 << true;
}

void TestTrendPlot::time_labels_stand_apart()
{
    QFETCH(int, width);
    QFETCH(bool, days);
    // Ten hours at 5 s, or two days at 1 min.
    const LogRows rows = days ? zigzag_rows(2880, 60) : zigzag_rows(7200, 5);
    TrendPlot plot;
    plot.set_output_size(width, 600);
    plot.show_data(rows, trend_figures(rows));
    plot.picture();
    const QCPAxis *times = plot.axisRect(1)->axis(QCPAxis::atBottom);
    const QVector<double> ticks = times->tickVector();
    const QVector<QString> labels = times->tickVectorLabels();
    QVERIFY(ticks.size() >= 2);
    const QFontMetrics metrics(times->tickLabelFont());
    const auto label_width = [&metrics](const QString &label) {
        int widest = 0;
        for (const QString &line : label.split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        return widest;
    };
    for (int i = 1; i < ticks.size(); ++i) {
        const double apart = times->coordToPixel(ticks[i]) - times->coordToPixel(ticks[i - 1]);
        QVERIFY2(apart > (label_width(labels[i]) + label_width(labels[i - 1])) / 2.0,
                 qPrintable(labels[i - 1] + QStringLiteral(" and ") + labels[i]));
    }
}

void TestTrendPlot::alarm_episodes_are_shaded()
{
    // Two hours at TWL 250: an episode of each level over its own quarter of an hour, none after, and the WBGT alarm
    // over the second half of the first.
    LogRows rows = zigzag_rows(720, 10);
    std::fill(rows.values[twl_channel].begin(), rows.values[twl_channel].end(), 250.0f);
    const TrendFigures figures = trend_figures(rows);
    const double start = rows.times.front();
    const std::vector<AlarmEpisode> episodes{{AlarmLevel::buffer, start + 900, start + 1800, false},
                                             {AlarmLevel::withdrawal, start + 1800, start + 2700, false},
                                             {AlarmLevel::silent, start + 3600, start + 4500, false},
                                             {AlarmLevel::wbgt, start + 1350, start + 1800, false}};
    TrendPlot plain;
    TrendPlot shaded;
    for (TrendPlot *plot : {&plain, &shaded}) {
        plot->set_output_size(1400, 900);
        plot->show_data(rows, figures);
        plot->picture();
        plot->show_data(rows, figures);
    }
    shaded.show_alarms(episodes);
    const QImage without = plain.picture();
    const QImage with = shaded.picture();
    const QCPAxisRect *twl_rect = shaded.axisRect(0);
    const QCPAxis *time = twl_rect->axis(QCPAxis::atBottom);
    const int y = twl_rect->top() + 5;
    const auto x_at = [&](double seconds) { return int(time->coordToPixel(start + seconds)); };
    QSet<QRgb> colours;
    for (const double at : {1100.0, 2250.0, 4050.0, 5400.0}) {
        const bool in_episode = at < 5000;
        QCOMPARE(with.pixel(x_at(at), y) != without.pixel(x_at(at), y), in_episode);
        if (in_episode)
            colours.insert(with.pixel(x_at(at), y));
    }
    // Each level its own shade.
    QCOMPARE(colours.size(), 3);
    // Light: the zone's colour still reads through, as it would through the light colour itself, and where two
    // episodes overlap through both, one over the other.
    const QColor zone = without.pixelColor(x_at(1100), y);
    const QColor band = with.pixelColor(x_at(1100), y);
    QVERIFY2(band.lightness() > 180, qPrintable(band.name()));
    for (const auto &[at, levels] : {std::pair{1100.0, std::vector<AlarmLevel>{AlarmLevel::buffer}},
                                     std::pair{1600.0, std::vector<AlarmLevel>{AlarmLevel::buffer, AlarmLevel::wbgt}},
                                     std::pair{4050.0, std::vector<AlarmLevel>{AlarmLevel::silent}}}) {
        QImage light(1, 1, QImage::Format_RGB32);
        light.fill(zone);
        {
            QPainter painter(&light);
            for (const AlarmLevel level : levels)
                painter.fillRect(QRectF(0, 0, 1, 1), alarm_colour(level));
        }
        const QColor want = light.pixelColor(0, 0);
        const QColor got = with.pixelColor(x_at(at), y);
        QVERIFY2(std::abs(got.red() - want.red()) <= 1 && std::abs(got.green() - want.green()) <= 1 &&
                     std::abs(got.blue() - want.blue()) <= 1,
                 qPrintable(QStringLiteral("at %1: %2, not %3").arg(at).arg(got.name(), want.name())));
    }
    QVERIFY(with.pixelColor(x_at(1600), y).lightness() < band.lightness());
}

QTEST_MAIN(TestTrendPlot)
#include "tst_trend_plot.moc"
