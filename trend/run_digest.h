#pragma once

#include "alarm/alarm_rules.h"
#include "trend/day_figures.h"
#include "trend/envelope.h"
#include "trend/shift_figures.h"

#include <QSemaphore>
#include <QThreadPool>

#include <array>
#include <atomic>
#include <cstddef>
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
    // The usual interval of every step of the run, and the silence rule the figures were worked out under.
    double usual = 0;
    Coverage rule;
    // Everything the report states; with the days only for a report.
    ShiftFigures figures;
    std::vector<DayFigures> days;
    // The alarm events in order, and those in force after the last row.
    std::vector<AlarmEvent> events;
    std::vector<AlarmEvent> active;
    AlarmRules alarm_rules;
    std::vector<ChartLines> charts;
};

// Works out a RunDigest from rows shown to it one at a time, as a LogReader that keeps no rows hands them on, so
// that a picture or a report of a log of any length costs the memory of a short one. Every figure is what the
// whole run's rows give; only the silence rule (Coverage) must be known before the rows: it is that of a usual
// interval given, or of the usual interval of the first rows, which are held until then. rule_holds() then tells
// whether the whole run's usual interval gives the same rule; where it does not, the rows must be shown again to
// a digester given run_usual().
// The rows are worked out in batches on threads of its own, each line, hourly average, the alarms and the tallies
// apart, while the next batch is read: each sees the rows in their order, so the figures are those of one thread.
class RunDigester {
public:
    // With `report`, everything the report states, of the silences the first `kept_silences`; the alarm events
    // under `alarms`; the charts' lines for pictures of each width in `chart_columns`, in pixels.
    RunDigester(std::optional<double> usual, bool report, std::size_t kept_silences, const AlarmRules &alarms,
                const std::vector<long long> &chart_columns);
    ~RunDigester();
    RunDigester(const RunDigester &) = delete;
    RunDigester &operator=(const RunDigester &) = delete;

    // Takes in the next row.
    void add(const RowRead &row);

    // The digest of the rows taken in.
    RunDigest finish();

    // Whether the run's usual interval gives the rule the figures were worked out under.
    bool rule_holds() const;

    // The usual interval of the rows taken in.
    double run_usual() const { return steps.usual(); }

    // How many of the first rows are held until the rule is taken from them.
    static constexpr std::size_t held_rows = 4096;

    // How many rows a batch holds.
    static constexpr std::size_t batch_rows = 16384;

private:
    struct Held {
        std::size_t row;
        double time;
        double wall;
        std::array<float, channel_count> values;
    };
    // Rows for the workers, a column each; the hourly averages are worked out first, for the tasks that need them.
    struct alignas(64) Batch {
        std::size_t first_row = 0;
        std::size_t count = 0;
        std::vector<double> times;
        std::vector<double> walls;
        std::vector<std::array<float, channel_count>> values;
        // Whether a silence comes before the row, and the key of its middle.
        std::vector<char> silence_before;
        std::vector<double> silence_keys;
        std::array<std::vector<double>, 2> hours;
    };
    using Task = std::function<void(Batch &)>;

    void start(double usual);
    void take(std::size_t row, double time, double wall, const std::array<float, channel_count> &values);
    void dispatch();
    void run(const std::vector<Task> &tasks, std::atomic<std::size_t> &left, Batch &batch,
             const std::function<void()> &then);
    void wait();

    bool report;
    std::size_t kept_silences;
    AlarmRules alarm_rules;
    std::vector<long long> columns;
    StepCounts steps;
    std::size_t seen = 0;
    double last_seen = 0;
    std::vector<Held> held;

    // From the rule on, each worked on by a task of its own.
    struct Alarms {
        std::optional<AlarmMonitor> monitor;
        std::vector<AlarmEvent> events;
    };
    struct Tallies {
        std::optional<ShiftTally> tally;
        std::optional<DayTally> days;
    };
    std::optional<Coverage> coverage;
    Apart<Tallies> tallies;
    Apart<Alarms> alarms;
    std::array<Apart<RollingHour>, 2> rolling{
        {{RollingHour(plausible_ranges[wbgt_channel])}, {RollingHour(plausible_ranges[outdoor_wbgt_channel])}}};
    // The charts' lines, by chart and then as `line_keys`.
    std::vector<std::vector<Apart<RunLine>>> lines;
    std::size_t taken = 0;
    double first_time = 0;
    double last_time = 0;
    double last_wall = 0;

    // The batch being filled and the one the workers have; the tasks of a batch that need no hourly average, and
    // those that do, which start once those are worked out.
    std::array<Batch, 2> batches;
    std::size_t filling = 0;
    std::vector<Task> first_tasks;
    std::vector<Task> hourly_tasks;
    std::atomic<std::size_t> first_left{0};
    std::atomic<std::size_t> hourly_left{0};
    bool in_flight = false;
    QSemaphore batch_done;
    // Last, so that its threads are done before anything they work on goes.
    QThreadPool workers;
};