#include "trend/trend_plot.h"

#include <algorithm>
#include <cmath>
#include <future>

namespace {

const QColor twl_colour(20, 20, 20);
const QColor wbgt_colour(200, 60, 40);
const QColor outdoor_colour(40, 90, 200);
const QColor extra_colour(0, 120, 90);

struct Band {
    double from;
    double to;
    TwlZone zone;
    QColor colour;
};

// Beyond any Thermal Work Limit, so a band reaches past the chart's edge; not so far that a PDF page, which keeps
// coordinates in single precision, loses the band.
constexpr double far = 1e5;

// Light and opaque: a see-through band would be blended afresh over the whole chart at every row that comes.
const Band bands[] = {
    {-far, twl_buffer_from, TwlZone::withdrawal, QColor(248, 208, 204)},
    {twl_buffer_from, twl_acclimatisation_from, TwlZone::buffer, QColor(251, 229, 204)},
    {twl_acclimatisation_from, twl_unrestricted_from, TwlZone::acclimatisation, QColor(251, 246, 210)},
    {twl_unrestricted_from, far, TwlZone::unrestricted, QColor(220, 239, 220)},
};

QString channel_label(std::size_t channel)
{
    const Channel &c = data_config[channel];
    return c.short_name + QLatin1Char(' ') + c.full + QStringLiteral(" (") + c.unit + QLatin1Char(')');
}

bool sorted(const std::vector<double> &times)
{
    return std::is_sorted(times.begin(), times.end());
}

// The line of one series; a nan point after each silence and in place of nan/inf and out-of-range values
// breaks it there. A direction (`circular`) also breaks where it passes north, rather than drawing a stroke
// across the whole chart.
template <typename Values>
QSharedPointer<QCPGraphDataContainer> line_points(const std::vector<double> &times, const Values &values,
                                                  const std::vector<Silence> &silences,
                                                  const PlausibleRange &range = any_finite, bool circular = false)
{
    QVector<QCPGraphData> points;
    points.reserve(qsizetype(times.size() + silences.size()));
    auto silence = silences.begin();
    double previous = qQNaN();
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double value = range.holds(values[i]) ? double(values[i]) : qQNaN();
        if (circular && std::abs(value - previous) > 180)
            points.append(QCPGraphData(times[i], qQNaN()));
        previous = value;
        points.append(QCPGraphData(times[i], value));
        if (silence != silences.end() && silence->before == i) {
            points.append(QCPGraphData((times[i] + times[i + 1]) / 2, qQNaN()));
            ++silence;
        }
    }
    auto container = QSharedPointer<QCPGraphDataContainer>::create();
    container->set(points, sorted(times));
    return container;
}

QCPGraph *add_graph(QCustomPlot *plot, QCPAxisRect *rect, const QString &name, const QColor &colour, double width,
                    Qt::PenStyle style = Qt::SolidLine)
{
    QCPGraph *graph = plot->addGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
    graph->setName(name);
    graph->setPen(QPen(colour, width, style));
    return graph;
}

QString value_in(float value, const QString &unit)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    return QString::number(double(value), 'f', 2) + QLatin1Char(' ') + unit;
}

// Labels the time line with the clock time of the rows at each tick: after a clock set back the time line runs
// ahead of the clock, and the axis should read what the clock read.
class WallClockTicker : public QCPAxisTickerDateTime {
public:
    const LogRows *rows = nullptr;

protected:
    QString getTickLabel(double tick, const QLocale &locale, QChar formatChar, int precision) override
    {
        double ahead = 0;
        if (rows && rows->size() > 0 && !rows->set_backs.empty()) {
            const std::vector<double> &times = rows->times;
            const auto after = std::upper_bound(times.begin(), times.end(), tick);
            const std::size_t row = after == times.begin() ? 0 : std::size_t(after - times.begin()) - 1;
            ahead = times[row] - rows->wall_time(row);
        }
        return QCPAxisTickerDateTime::getTickLabel(tick - ahead, locale, formatChar, precision);
    }
};

} // namespace

TrendPlot::TrendPlot(QWidget *parent)
    : QCustomPlot(parent), ticker(new WallClockTicker), margins(new QCPMarginGroup(this))
{
    // Times are the log's own wall clock, kept as UTC so that no time zone of this machine shifts them.
    ticker->setDateTimeSpec(Qt::UTC);
    ticker->setDateTimeFormat(QStringLiteral("HH:mm"));
    plotLayout()->clear();
    twl_rect = add_chart(channel_label(twl_channel));
    wbgt_rect = add_chart(QStringLiteral("WBGT (") + data_config[wbgt_channel].unit + QLatin1Char(')'));

    for (const Band &band : bands) {
        auto *rect = new QCPItemRect(this);
        rect->setClipAxisRect(twl_rect);
        for (QCPItemPosition *corner : {rect->topLeft, rect->bottomRight}) {
            corner->setAxisRect(twl_rect);
            corner->setAxes(twl_rect->axis(QCPAxis::atBottom), twl_rect->axis(QCPAxis::atLeft));
            corner->setTypeX(QCPItemPosition::ptAxisRectRatio);
        }
        rect->topLeft->setCoords(0, band.to);
        rect->bottomRight->setCoords(1, band.from);
        rect->setPen(Qt::NoPen);
        rect->setBrush(band.colour);
        rect->setLayer(QStringLiteral("background"));

        auto *label = new QCPItemText(this);
        label->setClipAxisRect(twl_rect);
        label->position->setAxisRect(twl_rect);
        label->position->setAxes(twl_rect->axis(QCPAxis::atBottom), twl_rect->axis(QCPAxis::atLeft));
        label->position->setTypeX(QCPItemPosition::ptAxisRectRatio);
        // Each name sits just above its band's lower boundary; the lowest band's at the foot of the chart, which
        // always shows some of it.
        const bool lowest = band.zone == TwlZone::withdrawal;
        if (lowest)
            label->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
        label->position->setCoords(0.005, lowest ? 1.0 : band.from);
        label->setPositionAlignment(Qt::AlignLeft | Qt::AlignBottom);
        label->setText(twl_zone_name(band.zone) + (lowest ? QStringLiteral(" (below %1)").arg(band.to)
                                                          : QStringLiteral(" (from %1)").arg(band.from)));
        label->setColor(QColor(90, 90, 90));
        label->setPadding(QMargins(2, 1, 2, 3));
    }

    twl_graph = add_graph(this, twl_rect, QStringLiteral("TWL"), twl_colour, 1.2);
    wbgt_graph = add_graph(this, wbgt_rect, data_config[wbgt_channel].full, wbgt_colour.lighter(150), 1);
    outdoor_graph = add_graph(this, wbgt_rect, data_config[outdoor_wbgt_channel].full, outdoor_colour.lighter(150), 1);
    wbgt_hour_graph = add_graph(this, wbgt_rect, QStringLiteral("Indoor WBGT, 60-min average"), wbgt_colour, 2.2);
    outdoor_hour_graph =
        add_graph(this, wbgt_rect, QStringLiteral("Outdoor WBGT, 60-min average"), outdoor_colour, 2.2);

    auto *legend = new QCPLegend;
    wbgt_rect->insetLayout()->addElement(legend, Qt::AlignTop | Qt::AlignLeft);
    legend->setLayer(QStringLiteral("legend"));
    legend->setBrush(QColor(255, 255, 255, 200));
    for (QCPGraph *graph : {wbgt_graph, wbgt_hour_graph, outdoor_graph, outdoor_hour_graph})
        graph->addToLegend(legend);

    limit_line = new QCPItemStraightLine(this);
    limit_line->setClipAxisRect(wbgt_rect);
    for (QCPItemPosition *end : {limit_line->point1, limit_line->point2}) {
        end->setAxisRect(wbgt_rect);
        end->setAxes(wbgt_rect->axis(QCPAxis::atBottom), wbgt_rect->axis(QCPAxis::atLeft));
        end->setTypeX(QCPItemPosition::ptAxisRectRatio);
    }
    limit_line->setPen(QPen(Qt::black, 1.5, Qt::DashLine));
    limit_label = new QCPItemText(this);
    limit_label->setClipAxisRect(wbgt_rect);
    limit_label->position->setAxisRect(wbgt_rect);
    limit_label->position->setAxes(wbgt_rect->axis(QCPAxis::atBottom), wbgt_rect->axis(QCPAxis::atLeft));
    limit_label->position->setTypeX(QCPItemPosition::ptAxisRectRatio);
    limit_label->setPositionAlignment(Qt::AlignLeft | Qt::AlignBottom);
    set_wbgt_limit(std::nullopt);

    setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    setNoAntialiasingOnDrag(true);
    setPlottingHint(QCP::phFastPolylines);
    setMouseTracking(true);
}

QCPAxisRect *TrendPlot::add_chart(const QString &label)
{
    auto *rect = new QCPAxisRect(this);
    plotLayout()->addElement(plotLayout()->rowCount(), 0, rect);
    rect->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
    rect->setRangeDrag(Qt::Horizontal);
    rect->setRangeZoom(Qt::Horizontal);
    QCPAxis *time = rect->axis(QCPAxis::atBottom);
    time->setTicker(ticker);
    rect->axis(QCPAxis::atLeft)->setLabel(label);
    connect(time, qOverload<const QCPRange &>(&QCPAxis::rangeChanged), this, &TrendPlot::sync_time_axes);
    label_lowest_time_axis();
    if (axisRects().size() > 1) {
        moving_axes = true;
        time->setRange(axisRects().front()->axis(QCPAxis::atBottom)->range());
        moving_axes = false;
    }
    return rect;
}

void TrendPlot::label_lowest_time_axis()
{
    // Only the lowest chart labels the times; the others share its axis.
    const QList<QCPAxisRect *> rects = axisRects();
    for (QCPAxisRect *rect : rects)
        rect->axis(QCPAxis::atBottom)->setTickLabels(rect == rects.back());
}

void TrendPlot::sync_time_axes(const QCPRange &range)
{
    if (moving_axes)
        return;
    moving_axes = true;
    for (QCPAxisRect *rect : axisRects())
        rect->axis(QCPAxis::atBottom)->setRange(range);
    moving_axes = false;
    // A drag or wheel turn leaves the whole run; show_whole_run() sets it again.
    whole_run = false;
}

void TrendPlot::set_wbgt_limit(std::optional<double> degrees)
{
    limit_line->setVisible(degrees.has_value());
    limit_label->setVisible(degrees.has_value());
    if (!degrees)
        return;
    limit_line->point1->setCoords(0, *degrees);
    limit_line->point2->setCoords(1, *degrees);
    limit_label->position->setCoords(0.005, *degrees);
    limit_label->setText(
        QStringLiteral("WBGT limit %1 %2 (as given)").arg(*degrees).arg(data_config[wbgt_channel].unit));
}

void TrendPlot::set_extra_channels(const std::vector<std::size_t> &channels)
{
    for (const Extra &extra : extras) {
        removeGraph(extra.graph);
        plotLayout()->remove(extra.rect);
    }
    extras.clear();
    plotLayout()->simplify();
    label_lowest_time_axis();
    for (const std::size_t channel : channels) {
        QCPAxisRect *rect = add_chart(channel_label(channel));
        extras.push_back({channel, rect, add_graph(this, rect, data_config[channel].full, extra_colour, 1.2)});
    }
    if (shown_rows)
        show_data(*shown_rows, *shown_figures);
}

void TrendPlot::show_data(const LogRows &rows, const TrendFigures &figures)
{
    shown_rows = &rows;
    shown_figures = &figures;
    static_cast<WallClockTicker *>(ticker.data())->rows = &rows;
    const std::vector<double> &times = rows.times;
    // A long log's lines take a while to lay out; half of them are laid out on a second core meanwhile.
    auto hourly = std::async(std::launch::async, [&] {
        return std::make_pair(line_points(times, figures.wbgt_hour, figures.silences),
                              line_points(times, figures.outdoor_wbgt_hour, figures.silences));
    });
    for (const auto &[graph, channel] : {std::pair{twl_graph, twl_channel}, std::pair{wbgt_graph, wbgt_channel},
                                         std::pair{outdoor_graph, outdoor_wbgt_channel}})
        graph->setData(line_points(times, rows.values[channel], figures.silences, plausible_ranges[channel]));
    for (const Extra &extra : extras)
        extra.graph->setData(line_points(times, rows.values[extra.channel], figures.silences,
                                         plausible_ranges[extra.channel], extra.channel == wind_direction_channel));
    const auto [wbgt_hour_points, outdoor_hour_points] = hourly.get();
    wbgt_hour_graph->setData(wbgt_hour_points);
    outdoor_hour_graph->setData(outdoor_hour_points);

    const bool several_days =
        rows.size() > 0 && wall_clock(times.front()).date() != wall_clock(rows.wall_time(rows.size() - 1)).date();
    ticker->setDateTimeFormat(several_days ? QStringLiteral("HH:mm\nd MMM") : QStringLiteral("HH:mm"));
    if (whole_run)
        show_whole_run();
    else
        fit_value_axes();
}

void TrendPlot::show_whole_run()
{
    if (shown_rows && shown_rows->size() > 0) {
        const std::vector<double> &times = shown_rows->times;
        const auto [first, last] = std::minmax_element(times.begin(), times.end());
        const double margin = std::max(1.0, (*last - *first) * 0.01);
        moving_axes = true;
        for (QCPAxisRect *rect : axisRects())
            rect->axis(QCPAxis::atBottom)->setRange(*first - margin, *last + margin);
        moving_axes = false;
    }
    whole_run = true;
    fit_value_axes();
}

void TrendPlot::fit_value_axes()
{
    for (QCPAxisRect *rect : axisRects()) {
        QCPAxis *value_axis = rect->axis(QCPAxis::atLeft);
        value_axis->rescale(true);
        QCPRange range = value_axis->range();
        if (rect == twl_rect) {
            // The zones stay in sight whatever the readings.
            range.lower = std::min(range.lower - 10, twl_buffer_from - 25);
            range.upper = std::max(range.upper + 10, twl_unrestricted_from + 25);
        } else {
            // A WBGT limit above or below every reading is still drawn: the reader sees how far away it is.
            if (rect == wbgt_rect && limit_line->visible()) {
                const double limit = limit_line->point1->coords().y();
                range.lower = std::min(range.lower, limit);
                range.upper = std::max(range.upper, limit);
            }
            const double pad = std::max(0.5, range.size() * 0.05);
            range.lower -= pad;
            range.upper += pad;
        }
        value_axis->setRange(range);
    }
}

QString TrendPlot::readout(double x) const
{
    if (!shown_rows || shown_rows->size() == 0)
        return {};
    const std::vector<double> &times = shown_rows->times;
    // Of rows at the same time (a clock set back holds the time line still), the last written.
    const auto after = std::upper_bound(times.begin(), times.end(), x);
    std::size_t i = after == times.begin() ? 0 : std::size_t(after - times.begin()) - 1;
    if (after != times.end() && (after == times.begin() || *after - x < x - times[i]))
        i = std::size_t(after - times.begin());
    const QDateTime when = wall_clock(shown_rows->wall_time(i));
    const bool several_days =
        wall_clock(times.front()).date() != wall_clock(shown_rows->wall_time(times.size() - 1)).date();
    QStringList parts{when.toString(several_days ? QStringLiteral("d MMM HH:mm:ss") : QStringLiteral("HH:mm:ss"))};
    std::vector<std::size_t> channels{twl_channel, wbgt_channel, outdoor_wbgt_channel};
    for (const Extra &extra : extras)
        channels.push_back(extra.channel);
    for (const std::size_t c : channels) {
        QString part =
            data_config[c].short_name + QLatin1Char(' ') + value_in(shown_rows->values[c][i], data_config[c].unit);
        const std::vector<double> *hour = c == wbgt_channel           ? &shown_figures->wbgt_hour
                                          : c == outdoor_wbgt_channel ? &shown_figures->outdoor_wbgt_hour
                                                                      : nullptr;
        if (hour && i < hour->size() && std::isfinite((*hour)[i]))
            part += QStringLiteral(" (60 min %1)").arg((*hour)[i], 0, 'f', 2);
        parts << part;
    }
    return parts.join(QStringLiteral("   "));
}

void TrendPlot::mouseMoveEvent(QMouseEvent *event)
{
    QCustomPlot::mouseMoveEvent(event);
    if (QCPAxisRect *rect = axisRectAt(event->position()))
        emit pointer_at(rect->axis(QCPAxis::atBottom)->pixelToCoord(event->position().x()));
}
