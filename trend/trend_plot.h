#pragma once

#include "trend/shift_figures.h"

#include <qcustomplot.h>

#include <optional>
#include <vector>

// The run's charts, one above the other on a shared time axis in local wall-clock time: the Thermal Work Limit
// over its zones, indoor and outdoor WBGT with their hourly averages, and any other channels chosen. Lines
// break at silences and at nan/inf values. Drag pans and the wheel zooms the time axis.
class TrendPlot : public QCustomPlot {
    Q_OBJECT
public:
    // An empty chart.
    explicit TrendPlot(QWidget *parent = nullptr);

    // Draws a dashed WBGT limit at `degrees`, or none.
    void set_wbgt_limit(std::optional<double> degrees);

    // Shows these channels (table indexes, other than TWL and the two WBGTs) in charts of their own.
    void set_extra_channels(const std::vector<std::size_t> &channels);

    // Draws `rows` with their figures; the time axis keeps a zoomed view and otherwise shows the whole run.
    // Both must outlive the next call.
    void show_data(const LogRows &rows, const TrendFigures &figures);

    // Back to the whole run on every axis.
    void show_whole_run();

    // The time and values of the row nearest to time `x`, as one line of text; empty without rows.
    QString readout(double x) const;

signals:
    // The pointer is over time `x`, for a readout.
    void pointer_at(double x);

protected:
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QCPAxisRect *add_chart(const QString &label);
    void label_lowest_time_axis();
    void sync_time_axes(const QCPRange &range);
    void fit_value_axes();

    QSharedPointer<QCPAxisTickerDateTime> ticker;
    QCPMarginGroup *margins;
    QCPAxisRect *twl_rect;
    QCPAxisRect *wbgt_rect;
    QCPGraph *twl_graph;
    QCPGraph *wbgt_graph;
    QCPGraph *wbgt_hour_graph;
    QCPGraph *outdoor_graph;
    QCPGraph *outdoor_hour_graph;
    QCPItemStraightLine *limit_line;
    QCPItemText *limit_label;
    struct Extra {
        std::size_t channel;
        QCPAxisRect *rect;
        QCPGraph *graph;
    };
    std::vector<Extra> extras;
    const LogRows *shown_rows = nullptr;
    const TrendFigures *shown_figures = nullptr;
    bool whole_run = true;
    bool moving_axes = false;
};
