#pragma once

#include "trend/log_follower.h"
#include "trend/trend_plot.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QTimer>

#include <QDateTime>

#include <functional>
#include <optional>

class LineHolder;

// The trend of one log, followed while the monitor appends to it: the charts, a readout of the row under the
// pointer, a list of the other channels to show, and a status line.
class TrendWindow : public QMainWindow {
    Q_OBJECT
public:
    // A window for the log at `path`; nothing is read until start().
    TrendWindow(const QString &path, std::optional<double> wbgt_limit, QWidget *parent = nullptr);

    // A window for the logs `paths` or a folder of them (see LogReader), showing only the rows of `span` where
    // given; nothing is read until start().
    TrendWindow(const QStringList &paths, std::optional<double> wbgt_limit, const LogSpan &span = {},
                QWidget *parent = nullptr);

    // The rules of the alarms the chart shades and the status names while in force at the newest row; their WBGT
    // limit is the window's. Before start().
    void set_alarm_rules(const AlarmRules &rules);

    // The alarms of the rows shown.
    const LogAlarms &alarm_events() const { return alarms; }

    // Reads the log and starts following it. Throws LogError when it cannot be read.
    void start();

    // The chart, for tests and benchmarks.
    TrendPlot &plot() { return *chart; }

    // The follower, for tests and benchmarks.
    const LogFollower &follower() const { return *log_follower; }

    // The figures of the rows shown.
    const GrowingFigures &figures() const { return growing; }

    // The readout's text, above the chart.
    QString readout_text() const { return readout->text(); }

    // The status line's text.
    QString status_text() const { return status->text(); }

    // The note beside the status line once the log has gone quiet, "last row 12 min ago"; empty while rows come.
    QString quiet_text() const { return quiet->text(); }

    // Tells the time by `now` rather than by this machine's clock, and looks at once whether the log is quiet.
    void set_clock(std::function<QDateTime()> now);

    // The readout of the row nearest to time `key`, as the line above the chart gives it.
    QString readout_at(double key) const;

private:
    void changed();
    void refresh();
    void show_problem();
    void channels_chosen();
    void show_quiet();
    void set_status(const QString &text);

    LogFollower *log_follower;
    // The charts' figures, kept up to date at the cost of the rows that come; begun again when the log is read from
    // its start.
    GrowingFigures growing;
    std::size_t restarts_seen = 0;
    // The alarms of the same rows, begun again with them.
    LogAlarms alarms;
    TrendPlot *chart;
    TimeStrip *time_strip;
    QLabel *readout;
    LineHolder *readout_line;
    // Whether the readout gives the newest row, rather than the row under the pointer.
    bool readout_gives_last = false;
    QLabel *status;
    LineHolder *status_line;
    QLabel *quiet;
    // When the file was written with its newest row, and how many rows there were then.
    QDateTime last_row_written;
    std::size_t rows_seen = 0;
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
    QTimer quiet_check;
    QListWidget *channel_list;
    // The other channels ticked in the list. Only their readings and the charted ones are kept: a channel ticked
    // is read from the log then, and drawn once it has been.
    std::vector<std::size_t> chosen_channels;
    // Rows that come faster than the eye can follow are drawn together, at most once per redraw_interval_ms.
    QElapsedTimer since_refresh;
    QTimer refresh_later;
};
