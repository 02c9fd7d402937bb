#include "trend/trend_plot.h"

#include "trend/trend_text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QColor twl_colour(20, 20, 20);
const QColor wbgt_colour(200, 60, 40);
const QColor outdoor_colour(40, 90, 200);

// Each other channel keeps its own colour whichever others are shown with it, apart from each other and from the
// charted lines.
QColor extra_colour(std::size_t channel)
{
    static const std::array<QColor, channel_count> colours{{
        QColor(0, 128, 96),    // GLB
        QColor(20, 150, 190),  // WET
        QColor(110, 70, 170),  // DEW
        {},                    // TWL, charted
        QColor(230, 120, 0),   // HI
        {},                    // WBGT, charted
        {},                    // OWBGT, charted
        QColor(110, 110, 110), // WCI
        QColor(190, 40, 140),  // HUMI
        QColor(150, 95, 40),   // DRY
        QColor(100, 135, 10),  // ATM
        QColor(160, 130, 90),  // WS
        QColor(30, 30, 130),   // WD
    }};
    return colours[channel];
}

// The least height a chart's data area keeps, in lines of text: the TWL's four zones each with room for its name,
// and room enough for the others' ticks. Below it, the charts scroll rather than shrink.
constexpr double twl_lines = 11;
constexpr double wbgt_lines = 7;
constexpr double extra_lines = 5;

// Keeps a title and a legend off the picture's edges.
constexpr int header_margin = 6;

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

// Where the chart's width is not known yet (never shown nor sized), the lines are thinned for a wide screen;
// the first drawing thins them again for the real width.
constexpr long long unknown_columns = 1920;

constexpr std::size_t dense_rows_per_column = 64;
// Where each pixel column spans an hour or more, a day's rise and fall of an hourly average takes a few dozen
// columns: its line is steep strokes up and down, which smoothing does not improve, only slows.
constexpr double dense_hourly_column_seconds = 3600;

// The points as the graph draws them.
QVector<QCPGraphData> graph_points(const std::vector<EnvelopePoint> &points)
{
    QVector<QCPGraphData> out;
    out.reserve(qsizetype(points.size()));
    for (const EnvelopePoint &p : points)
        out.append(QCPGraphData(p.key, p.value));
    return out;
}

// Labels the time line with the clock time of the rows at each tick: after a clock set back the time line runs
// ahead of the clock, and the axis should read what the clock read.
class WallClockTicker : public QCPAxisTickerDateTime {
public:
    // Takes where the clock was set back.
    void follow(const std::vector<ClockSetBack> &set_backs)
    {
        ahead_from.clear();
        for (const ClockSetBack &back : set_backs)
            ahead_from.push_back({back.time, back.total});
    }

protected:
    QString getTickLabel(double tick, const QLocale &locale, QChar formatChar, int precision) override
    {
        const auto after = std::upper_bound(ahead_from.begin(), ahead_from.end(), tick,
                                            [](double t, const std::pair<double, double> &p) { return t < p.first; });
        const double ahead = after == ahead_from.begin() ? 0 : std::prev(after)->second;
        return QCPAxisTickerDateTime::getTickLabel(tick - ahead, locale, formatChar, precision);
    }

private:
    // From each time on the time line, how far it runs ahead of the clock.
    std::vector<std::pair<double, double>> ahead_from;
};

// The rows after which a direction's line breaks, from row `from` to the last of the first `count`: the silences,
// and each pass through north.
std::vector<std::size_t> with_north_crossings(const std::vector<std::size_t> &silences, const PlausibleValues &values,
                                              std::size_t from, std::size_t count)
{
    std::vector<std::size_t> out(std::lower_bound(silences.begin(), silences.end(), from), silences.end());
    for (std::size_t i = from + 1; i < count; ++i)
        if (std::abs(values[i] - values[i - 1]) > 180)
            out.push_back(i - 1);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A direction's thinned line with each stroke that would cross the chart (where the rows of one pixel column lie on
// both sides of north and are drawn as one stroke from lowest to highest) taken the short way round instead: up
// or down to the chart's edge, and on from the other edge.
std::vector<EnvelopePoint> wrapped_at_north(const std::vector<EnvelopePoint> &points)
{
    const PlausibleRange &compass = plausible_ranges[wind_direction_channel];
    std::vector<EnvelopePoint> out;
    out.reserve(points.size());
    for (const EnvelopePoint &p : points) {
        if (!out.empty() && std::abs(p.value - out.back().value) > (compass.high - compass.low) / 2) {
            const double key = (out.back().key + p.key) / 2;
            const bool rising = p.value > out.back().value;
            out.push_back({key, rising ? compass.low : compass.high});
            out.push_back({key, std::numeric_limits<double>::quiet_NaN()});
            out.push_back({key, rising ? compass.high : compass.low});
        }
        out.push_back(p);
    }
    return out;
}

} // namespace

DottedGraph::DottedGraph(QCPAxis *time_axis, QCPAxis *value_axis) : QCPGraph(time_axis, value_axis) {}

void DottedGraph::draw(QCPPainter *painter)
{
    QCPGraph::draw(painter);
    if (dot_points.empty())
        return;
    QVector<QPointF> at;
    at.reserve(qsizetype(dot_points.size()));
    for (const EnvelopePoint &p : dot_points)
        at.append(coordsToPixels(p.key, p.value));
    // A disc a little wider than the line, so that a reading alone reads as a point of that line.
    const double size = std::max(3.0, 2.5 * pen().widthF());
    drawScatterPlot(painter, at, QCPScatterStyle(QCPScatterStyle::ssDisc, pen().color(), pen().color(), size));
}

AlarmShading::AlarmShading(QCPAxisRect *rect)
    : QCPLayerable(rect->parentPlot(), QStringLiteral("background")), rect(rect)
{
    // Its edges as smooth as an item's.
    setAntialiased(true);
}

void AlarmShading::set(const std::vector<AlarmEpisode> &shaded)
{
    episodes = shaded;
    pieces.clear();
    std::vector<double> edges;
    for (const AlarmEpisode &episode : episodes) {
        edges.push_back(episode.from);
        edges.push_back(episode.to);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    // Between two edges the same episodes are in force everywhere: over each zone, one colour.
    for (std::size_t e = 0; e + 1 < edges.size(); ++e) {
        std::vector<QColor> over;
        for (const AlarmEpisode &episode : episodes) {
            if (episode.from <= edges[e] && episode.to >= edges[e + 1])
                over.push_back(alarm_colour(episode.level));
        }
        if (over.empty())
            continue;
        for (const Band &band : bands) {
            // The colour the painter itself makes of the light ones over the zone's.
            QImage pixel(1, 1, QImage::Format_RGB32);
            pixel.fill(band.colour);
            {
                QPainter painter(&pixel);
                for (const QColor &colour : over)
                    painter.fillRect(0, 0, 1, 1, colour);
            }
            pieces.push_back({edges[e], edges[e + 1], band.from, band.to, pixel.pixelColor(0, 0)});
        }
    }
}

void AlarmShading::applyDefaultAntialiasingHint(QCPPainter *painter) const
{
    applyAntialiasingHint(painter, mAntialiased, QCP::aeItems);
}

QRect AlarmShading::clipRect() const
{
    return rect->rect();
}

void AlarmShading::draw(QCPPainter *painter)
{
    const QCPAxis *times = rect->axis(QCPAxis::atBottom);
    const QCPAxis *twl = rect->axis(QCPAxis::atLeft);
    painter->setPen(Qt::NoPen);
    if (painter->modes().testFlag(QCPPainter::pmVectorized)) {
        for (const AlarmEpisode &episode : episodes) {
            painter->setBrush(alarm_colour(episode.level));
            painter->drawRect(QRectF(QPointF(times->coordToPixel(episode.from), rect->top()),
                                     QPointF(times->coordToPixel(episode.to), rect->bottom() + 1)));
        }
        return;
    }
    for (const Piece &piece : pieces) {
        painter->setBrush(piece.colour);
        painter->drawRect(QRectF(QPointF(times->coordToPixel(piece.from), twl->coordToPixel(piece.high)),
                                 QPointF(times->coordToPixel(piece.to), twl->coordToPixel(piece.low))));
    }
}

QColor alarm_colour(AlarmLevel level)
{
    switch (level) {
    case AlarmLevel::buffer:
        return QColor(230, 130, 0, 60);
    case AlarmLevel::withdrawal:
        return QColor(200, 0, 0, 60);
    case AlarmLevel::wbgt:
        return QColor(120, 0, 160, 45);
    case AlarmLevel::silent:
        return QColor(90, 90, 90, 45);
    }
    return {};
}

TrendPlot::TrendPlot(QWidget *parent)
    : QCustomPlot(parent), ticker(new WallClockTicker), margins(new QCPMarginGroup(this))
{
    // Times are the log's own wall clock, kept as UTC so that no time zone of this machine shifts them.
    ticker->setDateTimeSpec(Qt::UTC);
    ticker->setDateTimeFormat(QStringLiteral("HH:mm"));
    plotLayout()->clear();
    // Each line goes into the legend of its own chart, never into one that every chart shares.
    setAutoAddPlottableToLegend(false);
    twl_rect = add_chart(data_config[twl_channel].short_name + QLatin1Char(' ') + data_config[twl_channel].full,
                         data_config[twl_channel].unit, twl_lines)
                   .rect;
    const Chart wbgt_chart =
        add_chart(QStringLiteral("Indoor and outdoor WBGT"), data_config[wbgt_channel].unit, wbgt_lines);
    wbgt_rect = wbgt_chart.rect;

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
        zone_names.push_back({label, band.from, band.to});
    }
    // Over the zones, which it must come after.
    alarm_shading = new AlarmShading(twl_rect);

    add_series(twl_rect, QStringLiteral("TWL"), twl_colour, 1.2, twl_channel, false);
    add_series(wbgt_rect, data_config[wbgt_channel].full, wbgt_colour.lighter(150), 1, wbgt_channel, false);
    add_series(wbgt_rect, data_config[outdoor_wbgt_channel].full, outdoor_colour.lighter(150), 1, outdoor_wbgt_channel,
               false);
    add_series(wbgt_rect, QStringLiteral("Indoor WBGT, 60-min average"), wbgt_colour, 2.2, wbgt_channel, true);
    add_series(wbgt_rect, QStringLiteral("Outdoor WBGT, 60-min average"), outdoor_colour, 2.2, outdoor_wbgt_channel,
               true);

    // Beside the chart's title rather than over its lines: the readings and their averages, indoor above outdoor.
    wbgt_header = wbgt_chart.header;
    wbgt_legend = new QCPLegend;
    wbgt_header->addElement(0, 1, wbgt_legend);
    wbgt_legend->setLayer(QStringLiteral("legend"));
    wbgt_legend->setBorderPen(Qt::NoPen);
    wbgt_legend->setBrush(Qt::NoBrush);
    wbgt_legend->setMargins(QMargins(0, 0, 0, 0));
    wbgt_legend->setRowSpacing(0);
    wbgt_legend->setFillOrder(QCPLayoutGrid::foColumnsFirst, false);
    wbgt_legend->setWrap(2);
    for (const std::size_t i : {1, 3, 2, 4})
        series[i].graph->addToLegend(wbgt_legend);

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
    // A drag or a wheel turn leaves the whole run; show_whole_run() comes back to it.
    connect(this, &QCustomPlot::mouseMove, this, [this](QMouseEvent *event) {
        if (event->buttons() != Qt::NoButton)
            whole_run = false;
    });
    connect(this, &QCustomPlot::mouseWheel, this, [this] { whole_run = false; });
    connect(this, &QCustomPlot::beforeReplot, this, &TrendPlot::check_view);
    fit_width(width());
}

void TrendPlot::add_series(QCPAxisRect *rect, const QString &name, const QColor &colour, double width,
                           std::size_t channel, bool hourly)
{
    auto *graph = new DottedGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
    graph->setName(name);
    graph->setPen(QPen(colour, width));
    // The lines come thinned to the chart's pixel columns with their breaks kept; the plot's own sampling would
    // fold a break into the values beside it and draw a stroke across it.
    graph->setAdaptiveSampling(false);
    series.push_back({graph, channel, hourly, {}, {}});
}

TrendPlot::Chart TrendPlot::add_chart(const QString &title, const QString &unit, double lines)
{
    // A row for the title and any legend, above the chart's own row: neither covers a line. The charts are rows
    // of the plot's own layout, so axisRects() lists them top to bottom.
    auto *header = new QCPLayoutGrid;
    header->setMargins(QMargins(header_margin, 2, header_margin, 0));
    const int row = plotLayout()->rowCount();
    plotLayout()->addElement(row, 0, header);
    auto *name = new QCPTextElement(this, title);
    QFont bold = font();
    bold.setBold(true);
    name->setFont(bold);
    name->setTextFlags(Qt::AlignLeft | Qt::AlignBottom);
    name->setMargins(QMargins(0, 4, 8, 0));
    header->addElement(0, 0, name);

    auto *rect = new QCPAxisRect(this);
    plotLayout()->addElement(row + 1, 0, rect);
    rect->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
    rect->setRangeDrag(Qt::Horizontal);
    rect->setRangeZoom(Qt::Horizontal);
    rect->setMinimumSize(0, int(std::ceil(lines * QFontMetricsF(font()).height())));
    QCPAxis *time = rect->axis(QCPAxis::atBottom);
    time->setTicker(ticker);
    // The title names the chart; the value axis needs only the unit, short enough to fit beside the least height.
    rect->axis(QCPAxis::atLeft)->setLabel(unit);
    if (axisRects().size() > 1)
        time->setRange(axisRects().front()->axis(QCPAxis::atBottom)->range());
    share_time_axis();
    return {header, rect};
}

void TrendPlot::arrange_legend(int width)
{
    // Two columns beside the title where they fit, under it where they do not, one column on the narrowest chart.
    const auto item_width = [this](int i) { return wbgt_legend->item(i)->minimumOuterSizeHint().width(); };
    const int spacing = wbgt_legend->columnSpacing();
    const int one_column = std::max({item_width(0), item_width(1), item_width(2), item_width(3)});
    const int two_columns = std::max(item_width(0), item_width(2)) + spacing + std::max(item_width(1), item_width(3));
    const int title = wbgt_header->element(0, 0)->minimumOuterSizeHint().width();
    const int room = width - 2 * header_margin;
    const bool beside = title + two_columns <= room;
    narrowest = one_column + 2 * header_margin;
    wbgt_legend->setWrap(two_columns <= room ? 2 : 1);
    // A new wrap moves no entry by itself.
    wbgt_legend->setFillOrder(QCPLayoutGrid::foColumnsFirst, true);
    wbgt_header->take(wbgt_legend);
    wbgt_header->simplify();
    wbgt_header->addElement(beside ? 0 : 1, beside ? 1 : 0, wbgt_legend);
    if (beside)
        wbgt_header->setColumnStretchFactor(1, 0.001);
}

QSize TrendPlot::minimumSizeHint() const
{
    // As narrow as the legend in one column: wider, it goes beside its title again.
    return {narrowest, minimumHeight()};
}

void TrendPlot::resizeEvent(QResizeEvent *event)
{
    if (event->size().width() != event->oldSize().width())
        fit_width(event->size().width());
    QCustomPlot::resizeEvent(event);
}

void TrendPlot::fit_width(int width)
{
    arrange_legend(width);
    // Time labels a few of their widths apart, at most the ticker's usual five: on a narrow chart five would print
    // over each other.
    const int label = QFontMetrics(time_axis().tickLabelFont()).horizontalAdvance(QStringLiteral("00:00 "));
    ticker->setTickCount(std::clamp(width / (3 * std::max(1, label)), 2, 5));
    fit_rows();
}

void TrendPlot::fit_rows()
{
    // The titles keep their height, and the charts share what is left.
    for (int row = 0; row < plotLayout()->rowCount(); ++row)
        plotLayout()->setRowStretchFactor(row, qobject_cast<QCPAxisRect *>(plotLayout()->element(row, 0)) ? 1 : 0.001);
    updateLayout();
    // Below this height the charts would overprint their ticks and zone names: a window scrolls them instead.
    setMinimumHeight(plotLayout()->minimumOuterSizeHint().height());
}

void TrendPlot::label_times(bool shown)
{
    times_labelled = shown;
    share_time_axis();
    fit_rows();
}

QString TrendPlot::chart_title(int chart) const
{
    const auto *header = qobject_cast<QCPLayoutGrid *>(plotLayout()->element(2 * chart, 0));
    const auto *name = header ? qobject_cast<QCPTextElement *>(header->element(0, 0)) : nullptr;
    return name ? name->text() : QString();
}

void TrendPlot::share_time_axis()
{
    const QList<QCPAxisRect *> rects = axisRects();
    QList<QCPAxis *> times;
    for (QCPAxisRect *rect : rects)
        times << rect->axis(QCPAxis::atBottom);
    for (QCPAxisRect *rect : rects) {
        // A drag or a wheel turn over any chart moves every chart's times alike.
        rect->setRangeDragAxes(times, {});
        rect->setRangeZoomAxes(times, {});
        // Only the lowest chart labels the times, unless a strip below the charts does; the others share its axis.
        rect->axis(QCPAxis::atBottom)->setTickLabels(times_labelled && rect == rects.back());
    }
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
    // A chart's lines outlive it, left without axes and still in the legend: they go first.
    const auto extra_series = series.begin() + std::ptrdiff_t(series.size() - extras.size());
    for (auto s = extra_series; s != series.end(); ++s)
        removeGraph(s->graph);
    series.erase(extra_series, series.end());
    for (const Extra &extra : extras) {
        plotLayout()->remove(extra.chart.header);
        plotLayout()->remove(extra.chart.rect);
    }
    extras.clear();
    plotLayout()->simplify();
    share_time_axis();
    for (const std::size_t channel : channels) {
        const Chart chart = add_chart(data_config[channel].short_name + QLatin1Char(' ') + data_config[channel].full,
                                      data_config[channel].unit, extra_lines);
        extras.push_back({channel, chart});
        add_series(chart.rect, data_config[channel].full, extra_colour(channel), 1.2, channel, false);
    }
    fit_rows();
}

std::vector<std::size_t> TrendPlot::shown_channels() const
{
    std::vector<std::size_t> channels(charted_channels.begin(), charted_channels.end());
    for (const Extra &extra : extras)
        channels.push_back(extra.channel);
    return channels;
}

void TrendPlot::show_data(const LogRows &rows, const TrendFigures &figures)
{
    draw_run(rows, figures, true);
}

void TrendPlot::show_alarms(const std::vector<AlarmEpisode> &episodes)
{
    shown_alarms = episodes;
    alarm_shading->set(episodes);
}

void TrendPlot::show_more(const LogRows &rows, const TrendFigures &figures)
{
    draw_run(rows, figures, false);
}

void TrendPlot::draw_run(const LogRows &rows, const TrendFigures &figures, bool again)
{
    const std::size_t count = std::min(figures.rows, rows.size());
    show_span(rows.set_backs, count, count > 0 ? rows.times.front() : 0, count > 0 ? rows.times[count - 1] : 0,
              spans_days(rows));
    draw_lines(rows, figures, again);
    fit_value_axes();
}

void TrendPlot::show_span(const std::vector<ClockSetBack> &set_backs, std::size_t count, double first, double last,
                          bool days)
{
    has_rows = count > 0;
    static_cast<WallClockTicker *>(ticker.data())->follow(set_backs);
    const QString format = days ? QStringLiteral("HH:mm\nd MMM") : QStringLiteral("HH:mm");
    if (format != ticker->dateTimeFormat()) {
        ticker->setDateTimeFormat(format);
        // Dates under the times take another line.
        fit_rows();
    }
    if (has_rows) {
        // The time line never runs backwards.
        const double margin = std::max(1.0, (last - first) * 0.01);
        run_range = QCPRange(first - margin, last + margin);
    }
    if (whole_run && has_rows) {
        for (QCPAxisRect *rect : axisRects())
            rect->axis(QCPAxis::atBottom)->setRange(run_range);
    }
}

void TrendPlot::show_digest(const RunDigest &digest, const std::vector<ClockSetBack> &set_backs)
{
    show_span(set_backs, digest.rows, digest.first_time, digest.last_time,
              digest.rows > 0 && spans_days(digest.first_time, digest.last_wall));
    // The lines thinned for this chart's width, or for the nearest.
    const long long width = columns();
    const ChartLines *chart = nullptr;
    for (const ChartLines &lines : digest.charts) {
        if (!chart || std::abs(lines.columns - width) < std::abs(chart->columns - width))
            chart = &lines;
    }
    const QCPRange view = twl_rect->axis(QCPAxis::atBottom)->range();
    for (Series &s : series) {
        s.line.reset();
        s.whole.clear();
        if (chart) {
            for (const ChartLine &line : chart->lines) {
                if (line.channel == s.channel && line.hourly == s.hourly)
                    s.whole = line.points;
            }
        }
        show_points(s, s.whole, view, width, digest.rows);
    }
    thinned_range = view;
    thinned_columns = width;
    fit_value_axes();
}

void TrendPlot::show_points(Series &s, const std::vector<EnvelopePoint> &points, const QCPRange &view, long long width,
                            std::size_t in_view)
{
    s.graph->data()->set(graph_points(points), true);
    s.graph->set_dots(dots(points, view.size() / double(width)));
    // Where scores of rows share each pixel column a thin line is a solid band, and smoothing its edges only
    // costs time; a ripple of a few rows per column still looks smoother with it, and so do the hourly averages
    // until each column spans an hour.
    s.graph->setAntialiased(s.hourly ? view.size() <= dense_hourly_column_seconds * double(width)
                                     : in_view <= dense_rows_per_column * std::size_t(width));
}

void TrendPlot::refine_view(const LogRows &rows, const TrendFigures &figures)
{
    draw_lines(rows, figures, false);
    fit_value_axes();
}

void TrendPlot::draw_lines(const LogRows &rows, const TrendFigures &figures, bool whole_again)
{
    const long long width = columns();
    // The figures may lag behind rows read since: the lines draw the rows they have figures for.
    const std::size_t count = std::min(figures.rows, rows.size());
    const QCPRange view = twl_rect->axis(QCPAxis::atBottom)->range();
    std::vector<std::size_t> silences;
    silences.reserve(figures.silences.size());
    for (const Silence &silence : figures.silences)
        silences.push_back(silence.before);
    // The whole run's lines serve as they are wherever the view is the whole run, zoomed or not by hand.
    const bool whole_view = view == run_range;
    const auto times_end = rows.times.begin() + std::ptrdiff_t(count);
    const std::size_t view_begin =
        std::size_t(std::lower_bound(rows.times.begin(), times_end, view.lower) - rows.times.begin());
    const std::size_t in_view =
        whole_view ? count
                   : std::size_t(std::upper_bound(rows.times.begin(), times_end, view.upper) - rows.times.begin()) -
                         view_begin;
    for (Series &s : series) {
        // `breaks(from)` names the rows after which the line breaks, from row `from` on.
        const auto thinned = [&](const auto &values, const auto &breaks) {
            if (whole_again || width != thinned_columns || !s.line || !s.line->fits(run_range.upper, width))
                s.line.emplace(run_range.lower, run_range.upper, width);
            s.line->extend(rows.times, values, breaks(s.line->rows() > 0 ? s.line->rows() - 1 : 0), count);
            s.whole = s.line->points();
            if (whole_view)
                return s.whole;
            return envelope_view(s.whole, rows.times, values, breaks(view_begin > 1 ? view_begin - 2 : 0), view.lower,
                                 view.upper, width, count);
        };
        const auto at_silences = [&](std::size_t) -> const std::vector<std::size_t> & { return silences; };
        std::vector<EnvelopePoint> points;
        if (s.hourly) {
            points = thinned(s.channel == wbgt_channel ? figures.wbgt_hour : figures.outdoor_wbgt_hour, at_silences);
        } else {
            const PlausibleValues values{rows.values[s.channel], plausible_ranges[s.channel]};
            // A direction passing north breaks its line there rather than drawing a stroke across the chart.
            if (s.channel == wind_direction_channel) {
                points = wrapped_at_north(thinned(
                    values, [&](std::size_t from) { return with_north_crossings(silences, values, from, count); }));
                s.whole = wrapped_at_north(s.whole);
            } else
                points = thinned(values, at_silences);
        }
        show_points(s, points, view, width, in_view);
    }
    thinned_range = view;
    thinned_columns = width;
}

void TrendPlot::show_whole_run()
{
    if (has_rows) {
        for (QCPAxisRect *rect : axisRects())
            rect->axis(QCPAxis::atBottom)->setRange(run_range);
        // The whole run's lines are kept: nothing to thin again unless the width changed.
        for (Series &s : series) {
            s.graph->data()->set(graph_points(s.whole), true);
            s.graph->set_dots(dots(s.whole, run_range.size() / double(thinned_columns)));
        }
        thinned_range = run_range;
    }
    whole_run = true;
    fit_value_axes();
}

long long TrendPlot::columns() const
{
    const int width = twl_rect->width();
    return width >= 2 ? width : unknown_columns;
}

void TrendPlot::fit_zone_names()
{
    // A zone's name where its band leaves room for it: on a low chart over a wide range the thinnest bands go
    // without, rather than names printed over each other.
    const QCPAxis *values = twl_rect->axis(QCPAxis::atLeft);
    const QCPRange range = values->range();
    for (const ZoneName &name : zone_names) {
        const double low = std::max(name.from, range.lower);
        const double high = std::min(name.to, range.upper);
        const double room = high > low ? values->coordToPixel(low) - values->coordToPixel(high) : 0;
        const QMargins padding = name.label->padding();
        name.label->setVisible(room >= QFontMetricsF(name.label->font()).height() + padding.top() + padding.bottom());
    }
}

void TrendPlot::check_view()
{
    // The layout is brought up to date before the drawing does it, so the lines and names fit the size they are
    // drawn at.
    updateLayout();
    fit_zone_names();
    if (!has_rows)
        return;
    if (columns() != thinned_columns || twl_rect->axis(QCPAxis::atBottom)->range() != thinned_range)
        emit view_changed();
}

void TrendPlot::set_output_size(int width, int height)
{
    setViewport(QRect(0, 0, width, height));
    fit_width(width);
}

QImage TrendPlot::picture()
{
    QImage image(viewport().size(), QImage::Format_RGB32);
    image.fill(mBackgroundBrush.color());
    // QCustomPlot's own toPixmap() draws without its fast lines, as for a vector page: the same picture at a
    // fraction of the cost is drawn the way the screen draws it.
    QCPPainter painter(&image);
    fit_zone_names();
    draw(&painter);
    return image;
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

std::optional<double> TrendPlot::time_under(QPointF position) const
{
    if (QCPAxisRect *rect = axisRectAt(position))
        return rect->axis(QCPAxis::atBottom)->pixelToCoord(position.x());
    return std::nullopt;
}

TimeStrip::TimeStrip(TrendPlot &plot, QWidget *parent) : QCustomPlot(parent), charts(&plot), rect(new QCPAxisRect(this))
{
    plotLayout()->clear();
    plotLayout()->addElement(0, 0, rect);
    rect->setMinimumSize(0, 0);
    rect->setMinimumMargins(QMargins(0, 0, 0, 0));
    rect->setAutoMargins(QCP::msBottom);
    rect->axis(QCPAxis::atLeft)->setVisible(false);
    QCPAxis *times = rect->axis(QCPAxis::atBottom);
    times->setTicker(plot.time_ticker());
    // The lowest chart draws the axis and its ticks just above: the strip adds only their labels.
    times->setBasePen(Qt::NoPen);
    times->setTickPen(Qt::NoPen);
    times->setSubTickPen(Qt::NoPen);
    times->grid()->setVisible(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    plot.label_times(false);
    connect(&plot, &QCustomPlot::afterReplot, this, &TimeStrip::follow);
    follow();
}

void TimeStrip::resizeEvent(QResizeEvent *event)
{
    QCustomPlot::resizeEvent(event);
    follow();
}

void TimeStrip::follow()
{
    if (!charts)
        return;
    rect->axis(QCPAxis::atBottom)->setRange(charts->time_axis().range());
    // Lined up with the charts' data area, wherever the window put the strip and whether a scroll bar shows.
    const QCPAxisRect *data = charts->axisRect(0);
    const int left = mapFromGlobal(charts->mapToGlobal(QPoint(data->left(), 0))).x();
    const int right = width() - mapFromGlobal(charts->mapToGlobal(QPoint(data->left() + data->width(), 0))).x();
    rect->setMargins(QMargins(std::max(0, left), 0, std::max(0, right), 0));
    updateLayout();
    const int height = rect->margins().bottom();
    if (height != this->height())
        setFixedHeight(height);
    replot(rpQueuedReplot);
}
