#pragma once

#include "alarm/log_alarms.h"
#include "trend/envelope.h"
#include "trend/run_digest.h"
#include "trend/shift_figures.h"

#include <QPointer>
#include <qcustomplot.h>

#include <array>
#include <bitset>
#include <optional>
#include <vector>

// The channels every trend chart draws: TWL and the indoor and outdoor WBGT.
constexpr std::array<std::size_t, 3> charted_channels{twl_channel, wbgt_channel, outdoor_wbgt_channel};

// The channels whose readings a chart needs: the charted ones and the other channels `extra`.
inline std::bitset<channel_count> drawn_channels(const std::vector<std::size_t> &extra = {})
{
    std::bitset<channel_count> drawn;
    for (const std::size_t c : charted_channels)
        drawn.set(c);
    for (const std::size_t c : extra)
        drawn.set(c);
    return drawn;
}

// The light, see-through colour an alarm episode of `level` is shaded in.
QColor alarm_colour(AlarmLevel level);

// The alarm episodes over the TWL chart, each a light colour over the zones and one over the other where they overlap.
// On a picture they are painted as opaque rectangles in the colours the light ones make over each zone: the painter
// blends a see-through fill on threads of its own, which for a band the chart's height costs more than the rest of
// the picture. A page (a vector painter) gets the light rectangles themselves.
class AlarmShading : public QCPLayerable {
public:
    explicit AlarmShading(QCPAxisRect *rect);

    // Shades these episodes, in place of those shaded before; later ones over earlier ones.
    void set(const std::vector<AlarmEpisode> &episodes);

protected:
    void applyDefaultAntialiasingHint(QCPPainter *painter) const override;
    void draw(QCPPainter *painter) override;
    QRect clipRect() const override;

private:
    // An opaque rectangle: times `from` to `to` over TWL `low` to `high`.
    struct Piece {
        double from;
        double to;
        double low;
        double high;
        QColor colour;
    };
    QCPAxisRect *rect;
    std::vector<AlarmEpisode> episodes;
    std::vector<Piece> pieces;
};

// A chart line that also draws dots where the line alone shows nothing: a reading between two breaks, or a few
// within one pixel column (see dots()).
class DottedGraph : public QCPGraph {
public:
    DottedGraph(QCPAxis *time_axis, QCPAxis *value_axis);

    // Draws these points as dots beside the line's own data.
    void set_dots(std::vector<EnvelopePoint> points) { dot_points = std::move(points); }
    const std::vector<EnvelopePoint> &dots() const { return dot_points; }

protected:
    void draw(QCPPainter *painter) override;

private:
    std::vector<EnvelopePoint> dot_points;
};

// The run's charts, one above the other on a shared time axis in local wall-clock time: the Thermal Work Limit
// over its zones, indoor and outdoor WBGT with their hourly averages, and any other channels chosen. Lines
// break at silences and at nan/inf values. Drag pans and the wheel zooms the time axis of every chart at once.
// Each line is thinned to the chart's width (see Envelope), so a long log draws as fast as a short one; the chart
// keeps only the thinned lines, never the rows.
class TrendPlot : public QCustomPlot {
    Q_OBJECT
public:
    // An empty chart.
    explicit TrendPlot(QWidget *parent = nullptr);

    // Draws a dashed WBGT limit at `degrees`, or none.
    void set_wbgt_limit(std::optional<double> degrees);

    // Shows these channels (table indexes, other than TWL and the two WBGTs) in charts of their own; their lines
    // come with the next show_data().
    void set_extra_channels(const std::vector<std::size_t> &channels);

    // The channels drawn, in chart order: TWL, indoor and outdoor WBGT, then the others chosen.
    std::vector<std::size_t> shown_channels() const;

    // Draws `rows` with their figures; the time axis keeps a zoomed view and otherwise shows the whole run.
    void show_data(const LogRows &rows, const TrendFigures &figures);

    // Draws a run from its digest, with the lines thinned for this chart's width (those for the nearest width
    // where it has none for this one); `set_backs` are the run's, which the time axis reads the clock by.
    void show_digest(const RunDigest &digest, const std::vector<ClockSetBack> &set_backs);

    // The pixel columns the lines are thinned to: the width of the charts' data area.
    long long columns() const;

    // Shades each alarm episode (times of the rows' time line) in a light band over the TWL chart, in place of those
    // shaded before.
    void show_alarms(const std::vector<AlarmEpisode> &episodes);

    // The episodes shaded.
    const std::vector<AlarmEpisode> &alarms_shown() const { return shown_alarms; }

    // As show_data(), for a run that only grew since the last show_data() or show_more(): the figures of the rows
    // drawn before are as they were, and the whole run's lines take in the new rows alone.
    void show_more(const LogRows &rows, const TrendFigures &figures);

    // Draws the same rows and figures as the last show_data() again for the view as it is now, after a zoom, a
    // pan or a new size; view_changed() says when.
    void refine_view(const LogRows &rows, const TrendFigures &figures);

    // Back to the whole run on every axis.
    void show_whole_run();

    // Lays the charts out for a picture or a page of `width` × `height` pixels; show_data() then thins the lines
    // for that size.
    void set_output_size(int width, int height);

    // The charts as a picture of the size set_output_size() gave, drawn as the screen draws them.
    QImage picture();

    // Whether the lowest chart labels the times under it (it does unless told otherwise), for a window that labels
    // them in a strip of its own.
    void label_times(bool shown);

    // The title above chart `chart`, counted from the top.
    QString chart_title(int chart) const;

    // The time under `position`, or nothing away from the charts.
    std::optional<double> time_under(QPointF position) const;

    // The charts' time axis, shared by every chart, and its ticks' labels.
    const QCPAxis &time_axis() const { return *twl_rect->axis(QCPAxis::atBottom); }
    QSharedPointer<QCPAxisTicker> time_ticker() const { return ticker; }

    QSize minimumSizeHint() const override;

signals:
    // The time axis or the charts' width changed since the lines were thinned: refine_view() draws them anew.
    void view_changed();

private:
    // Which values a line draws: a channel's readings, or its rolling hourly average.
    struct Series {
        DottedGraph *graph;
        std::size_t channel;
        bool hourly;
        // The whole run's line as it grows, and its points.
        std::optional<GrowingEnvelope> line;
        std::vector<EnvelopePoint> whole;
    };

    // A chart's row of title and legend, and its data area below.
    struct Chart {
        QCPLayoutGrid *header;
        QCPAxisRect *rect;
    };

    Chart add_chart(const QString &title, const QString &unit, double lines);
    void fit_rows();
    void arrange_legend(int width);
    void fit_width(int width);
    void share_time_axis();
    void resizeEvent(QResizeEvent *event) override;
    void fit_value_axes();
    void draw_run(const LogRows &rows, const TrendFigures &figures, bool again);
    void show_span(const std::vector<ClockSetBack> &set_backs, std::size_t count, double first, double last, bool days);
    void draw_lines(const LogRows &rows, const TrendFigures &figures, bool whole_again);
    void show_points(Series &s, const std::vector<EnvelopePoint> &points, const QCPRange &view, long long width,
                     std::size_t in_view);
    void add_series(QCPAxisRect *rect, const QString &name, const QColor &colour, double width, std::size_t channel,
                    bool hourly);
    void check_view();
    void fit_zone_names();

    QSharedPointer<QCPAxisTickerDateTime> ticker;
    QCPMarginGroup *margins;
    QCPAxisRect *twl_rect;
    QCPAxisRect *wbgt_rect;
    QCPLayoutGrid *wbgt_header;
    QCPLegend *wbgt_legend;
    // The least width at which the legend still fits.
    int narrowest = 0;
    // The TWL zones' names, each with its band's bounds.
    struct ZoneName {
        QCPItemText *label;
        double from;
        double to;
    };
    std::vector<ZoneName> zone_names;
    std::vector<AlarmEpisode> shown_alarms;
    AlarmShading *alarm_shading;
    QCPItemStraightLine *limit_line;
    QCPItemText *limit_label;
    std::vector<Series> series;
    struct Extra {
        std::size_t channel;
        Chart chart;
    };
    std::vector<Extra> extras;
    bool times_labelled = true;
    bool whole_run = true;
    bool has_rows = false;
    // What the lines were thinned for: the whole run's span, and the view and width last drawn.
    QCPRange run_range;
    QCPRange thinned_range;
    long long thinned_columns = 0;
};

// The times under a TrendPlot's charts, in a strip of their own that stays in sight while a window scrolls the
// charts: its labels stand under the charts' ticks, at the same times and places.
class TimeStrip : public QCustomPlot {
    Q_OBJECT
public:
    // Labels the times of `plot`, which stops labelling them itself.
    explicit TimeStrip(TrendPlot &plot, QWidget *parent = nullptr);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void follow();

    // Gone first when a window takes its children down in the order it made them.
    QPointer<TrendPlot> charts;
    QCPAxisRect *rect;
};
