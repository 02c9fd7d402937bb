#pragma once

#include "alarm/alarm_rules.h"
#include "trend/day_figures.h"
#include "trend/envelope.h"
#include "trend/shift_figures.h"

#include "log/parallel_tasks.h"

#include <QThreadPool>

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

// A thing one thread works on, on cache lines of its own: two threads writing things that lie side by side take
// the line from each other at every write.
template <typename T> struct alignas(64) Apart {
    T held;
};

// A line of the charts: a channel's readings, or its rolling hourly average.
struct ChartLine {
    std::size_t channel;
    bool hourly;
    std::vector<EnvelopePoint> points;
};

// The lines of the charts for a picture `columns` pixels wide, thinned to them (see RunLine).
struct ChartLines {
    long long columns;
    std::vector<ChartLine> lines;
};

// What a picture or a report of a run is drawn from, once its rows have been seen: their span, figures, days, alarm
// events and thinned lines, never the rows themselves.
struct RunDigest {
    std::size_t rows = 0;
    // The first and the last row's place on the time line, and the last row's own clock's time.
    double first_time = 0;
    double last_time = 0;
    double last_wall = 0;
    // Everything the report states, with the usual interval of every step of the run and the silence threshold the
    // figures were worked out under; with the days only for a report.
    ShiftFigures figures;
    std::vector<DayFigures> days;
    // The alarm events in order, and those in force after the last row.
    std::vector<AlarmEvent> events;
    std::vector<AlarmEvent> active;
    AlarmRules alarm_rules;
    std::vector<ChartLines> charts;
};

// Works out a RunDigest from rows shown to it one at a time, or in a reader's blocks, as a LogReader that keeps no
// rows hands them on, so that a picture or a report of a log of any length costs the memory of a short one. Every
// figure is what the whole run's rows give; only the silence rule (Coverage) must be known before the rows: it is
// that of a usual interval given, or of the usual interval of the first rows, which are held until then.
// rule_holds() then tells whether the whole run's usual interval gives the same rule; where it does not, the rows
// must be shown again to a digester given run_usual().
// The rows are worked out in batches on threads of its own while the next batch is read: each line, the alarms and
// the report's tallies a task of its own, which sees the rows in their order, so the figures are those one thread
// would give.
class RunDigester {
public:
    // With `report`, everything the report states, of the silences the first `kept_silences`; the alarm events
    // under `alarms`; the charts' lines for pictures of each width in `chart_columns`, in pixels.
    RunDigester(std::optional<double> usual, bool report, std::size_t kept_silences, const AlarmRules &alarms,
                const std::vector<long long> &chart_columns);
    RunDigester(const RunDigester &) = delete;
    RunDigester &operator=(const RunDigester &) = delete;

    // Takes in the next row.
    void add(const RowRead &row);

    // Takes in the next rows, as LogReader::watch_blocks() hands them on: it works on them while the next block
    // is read, and is done with them when it returns from the call after.
    void add(const RowBlock &block);

    // The digest of the rows taken in.
    RunDigest finish();

    // Whether the run's usual interval gives the rule the figures were worked out under.
    bool rule_holds() const;

    // The usual interval of the rows taken in.
    double run_usual() const { return tallies.held.steps.usual(); }

    // How many of the first rows are held until the rule is taken from them.
    static constexpr std::size_t held_rows = 4096;

    // How many rows a batch of rows taken in one at a time holds.
    static constexpr std::size_t batch_rows = 16384;

    // Batches of fewer rows are worked out on the thread that hands them in.
    static constexpr std::size_t inline_rows = 8192;

private:
    struct Held {
        std::size_t row;
        double time;
        double wall;
        std::array<float, channel_count> values;
    };
    // Rows for the tasks: a reader's block from its `from`th row on, or rows taken in one at a time and kept here.
    struct alignas(64) Batch {
        RowBlock rows;
        std::size_t from = 0;
        // The time of the row before the first, where there is one: the step from it may be a silence.
        bool row_before = false;
        double time_before = 0;
        std::size_t count = 0;
        RowRun own_run;
        std::vector<double> own_times;
        std::vector<double> own_walls;
        std::vector<const std::array<float, channel_count> *> own_values;
        std::deque<std::array<float, channel_count>> own_readings;
    };
    // One line of every chart, and the rolling hour an hourly line draws.
    struct Line {
        std::size_t channel;
        bool hourly;
        std::optional<RollingHour> rolling;
        std::vector<RunLine> charts;
    };
    struct Alarms {
        std::optional<AlarmMonitor> monitor;
        std::vector<AlarmEvent> events;
    };
    // The report's tallies, with the hourly averages they need, and the steps the run's usual interval is of. The
    // averages are worked out here as well as in the hourly lines' tasks: the same rows give the same figures, and
    // each task working out its own keeps any from waiting for another.
    struct Tallies {
        std::optional<ShiftTally> tally;
        std::optional<DayTally> days;
        std::array<std::optional<RollingHour>, 2> rolling;
        StepCounts steps;
        std::size_t seen = 0;
        double last_seen = 0;
    };

    void start(double usual);
    double usual_of_held() const;
    void take(std::size_t row, double time, double wall, const std::array<float, channel_count> &values);
    void begin_batch(Batch &batch);
    void dispatch();
    // Calls `f(row, time, wall, readings, silence, middle)` for each row of `batch` in order: `silence` whether the
    // step to it from the row before is one, and `middle` that step's middle, where a line breaks for it.
    template <typename F> void for_each(const Batch &batch, F &&f) const;
    void draw(Line &line, const Batch &batch) const;
    void raise(Alarms &alarms, const Batch &batch) const;
    void tally(Tallies &tallies, const Batch &batch) const;

    bool report;
    std::size_t kept_silences;
    AlarmRules alarm_rules;
    std::vector<long long> columns;
    std::vector<Held> held;

    // From the rule on; each line worked on by a task of its own, the alarms and the tallies by one, on cache
    // lines apart.
    std::optional<Coverage> coverage;
    std::vector<Apart<Line>> lines;
    Apart<Alarms> alarms;
    Apart<Tallies> tallies;
    std::size_t taken = 0;
    double first_time = 0;
    double last_time = 0;
    double last_wall = 0;

    // The batch being filled and the one the tasks have.
    std::array<Batch, 2> batches;
    std::size_t filling = 0;
    QThreadPool workers;
    // Last, so that its tasks are done before anything they work on goes.
    ParallelTasks working;
};
