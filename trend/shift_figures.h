#pragma once

#include "alarm/rolling_hour.h"
#include "alarm/twl_zones.h"
#include "log/log_reader.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// Steps between rows, counted by length. A log's steps are whole seconds and nearly all the same few, so a week of
// rows costs a handful of entries.
class StepCounts {
public:
    void add(double step);

    // The usual interval of a run with these steps: the shortest step at least a quarter as common as the
    // commonest. A lost poll only ever lengthens a step, so a link that loses two polls in three leaves the run's
    // own step as common as the long ones, and a stray short step from a restart is too rare to count. 0 without
    // steps.
    double usual() const;

    // The seconds that readings followed by these steps cover under `rule`.
    double covered(const Coverage &rule) const;

private:
    // The counts with the run of equal steps still being counted.
    std::map<double, std::size_t> all() const;

    std::map<double, std::size_t> counts;
    // Nearly every step is the one before it again: a run of equal steps is counted here, and goes into `counts`
    // when another step ends it, so that a long log costs no look-up in the map a row.
    double run_step = 0;
    std::size_t run_count = 0;
};

// The run's usual interval (StepCounts::usual()) of the steps between consecutive rows that moved forward.
double usual_interval(const std::vector<double> &times);

// A silence: a gap between row `before`, at `time`, and the next one longer than the silence threshold (see
// Coverage).
struct Silence {
    std::size_t before;
    double seconds;
    double time;
};

// The silences of a run, in order.
std::vector<Silence> find_silences(const std::vector<double> &times, const Coverage &rule);

// Minimum, mean and maximum of a channel's values within its plausible range, and how many values were nan,
// ±inf or out of range (finite but outside it), with the rows of the first and last out of range and the minutes
// those cover (see Coverage).
struct ChannelFigures {
    double min = 0;
    double mean = 0;
    double max = 0;
    double sum = 0;
    std::size_t finite = 0;
    std::size_t nan = 0;
    std::size_t infinite = 0;
    std::size_t out_of_range = 0;
    std::size_t first_out_of_range = 0;
    std::size_t last_out_of_range = 0;
    double first_out_of_range_time = 0;
    double last_out_of_range_time = 0;
    double out_of_range_minutes = 0;
    // The steps that follow the values out of range, which out_of_range_minutes is worked out from once the run's
    // usual interval is known.
    StepCounts out_of_range_steps;
    // The time of the row before when its value was out of range, nan otherwise: its step ends at the next row.
    double open_out_of_range = std::numeric_limits<double>::quiet_NaN();

    // Takes in the value of row `row` at `time`, the next after those taken in.
    void add(float value, std::size_t row, double time, const PlausibleRange &range);
};

// The figures of one channel's values at `times`, with their out-of-range minutes under `rule`.
ChannelFigures channel_figures(const std::vector<double> &times, const std::vector<float> &values, const Coverage &rule,
                               const PlausibleRange &range = any_finite);

// The mean direction of angles in degrees: the direction of the mean of their unit vectors, and that mean's
// length (1 when all agree, near 0 when they cancel out). Nothing without a value in range.
struct DirectionFigures {
    double mean = 0;
    double resultant = 0;
    bool found = false;
};

// Below this resultant length the directions cancel out and the mean direction says nothing: "variable".
constexpr double variable_direction = 0.1;

// The mean direction of the values within `range`.
DirectionFigures direction_figures(const std::vector<float> &degrees, const PlausibleRange &range);

// The sums a mean direction is worked out from, taken in one angle at a time.
class DirectionSums {
public:
    void add(float degrees, const PlausibleRange &range);
    DirectionFigures figures() const;

private:
    double x = 0;
    double y = 0;
    std::size_t count = 0;
};

// A value and the row it was seen at.
struct Extreme {
    double value = 0;
    double time = 0;
    bool found = false;
    std::size_t row = 0;
};

// Everything the shift report states about a run.
struct ShiftFigures {
    std::size_t rows = 0;
    double first_time = 0;
    double last_time = 0;
    double usual = 0;
    // The longest gap that is not a silence (see Coverage).
    double silence_threshold = 0;
    // The silences, or the first of them where only those are kept (see ShiftTally), and how many there are.
    std::vector<Silence> silences;
    std::size_t silence_count = 0;
    double silence_total = 0;
    double silence_longest = 0;
    std::array<ChannelFigures, channel_count> channels;
    DirectionFigures wind_direction;
    // The time covered by readings with a TWL in each zone, and by readings without one in range (nan, ±inf or out
    // of its range); silences count in neither.
    std::array<double, twl_zone_count> zone_minutes{};
    double no_twl_minutes = 0;
    // The steps that follow the readings in each zone, and those without a TWL in range.
    std::array<StepCounts, twl_zone_count> zone_steps;
    StepCounts no_twl_steps;
    // The first row that reached the lowest TWL.
    Extreme lowest_twl;
    Extreme highest_wbgt_hour;
    Extreme highest_outdoor_wbgt_hour;
};

// Each channel's figures and the wind's mean direction, taken in a row at a time as a log is read: the report's
// figures of the channels whose readings are not kept (see LogReader::watch_rows()).
struct ChannelTallies {
    std::array<ChannelFigures, channel_count> channels;
    DirectionSums direction;

    // Takes in row `row` at `time` (its place on the time line of LogRows), the next after those taken in; row 0
    // begins again.
    void add(std::size_t row, double time, const std::array<float, channel_count> &values);
};

// The report's figures of a run under one silence rule, taken in a row at a time: rows come in order, each the next
// after the one before (a change of the rule needs a new tally and the rows again). Without `report` it finds the
// silences alone; with `readings` it also works out each channel's figures and the wind's mean direction.
class ShiftTally {
public:
    // It keeps the first `kept_silences` silences, and counts them all.
    explicit ShiftTally(const Coverage &rule = Coverage(), bool report = true, bool readings = true,
                        std::size_t kept_silences = std::numeric_limits<std::size_t>::max());

    // Takes in row `row` at `time` (its place on the time line) with its readings (only TWL is read without
    // `readings`) and its hourly averages. Returns true when a silence ends at it: silences().back() where it is
    // kept.
    bool add(std::size_t row, double time, const std::array<float, channel_count> &values, double wbgt_hour,
             double outdoor_wbgt_hour);

    // The rows taken in.
    std::size_t rows() const { return part.rows; }

    // The silences so far, in order.
    const std::vector<Silence> &silences() const { return found; }

    const Coverage &rule() const { return coverage; }

    // Everything the report states, for a run whose usual interval is `usual`; the channels' figures and the
    // wind's mean direction come from `tallies` where given.
    ShiftFigures figures(double usual, const ChannelTallies *tallies = nullptr) const;

private:
    Coverage coverage;
    bool report;
    bool readings;
    std::size_t kept_silences;
    ShiftFigures part;
    std::vector<Silence> found;
    ChannelTallies own;
    float last_twl = 0;
};

// The figures of the rows read; `wbgt_hour` and `outdoor_wbgt_hour` are their rolling_hour_average(). The channels'
// figures and the wind's mean direction come from `tallies` where given, and otherwise from the rows' readings.
ShiftFigures shift_figures(const LogRows &rows, double usual, const std::vector<double> &wbgt_hour,
                           const std::vector<double> &outdoor_wbgt_hour, const ChannelTallies *tallies = nullptr);

// What the window and the report draw beside the rows: the usual interval, silences and hourly averages.
struct TrendFigures {
    // The rows these are the figures of: the first `rows` of the log, which may have grown since.
    std::size_t rows = 0;
    double usual = 0;
    std::vector<Silence> silences;
    std::vector<double> wbgt_hour;
    std::vector<double> outdoor_wbgt_hour;
};

// Works out the usual interval, silences and hourly averages of `rows`.
TrendFigures trend_figures(const LogRows &rows);

// The figures of a run that is still being written, kept up to date at the cost of the rows added: a followed
// log's figures are always those that reading the file whole again would give. Only a change of the silence
// threshold, which every silence and hourly average depends on, works those out again over the whole run; in a
// log written at a steady interval that happens in its first rows, if at all.
class GrowingFigures {
public:
    // Figures for the charts alone (usual interval, silences, hourly averages), or with `with_report` also
    // everything the report states.
    explicit GrowingFigures(bool with_report = false) : with_report(with_report) {}

    // Takes in the rows of `rows` after those taken in before; `rows` must be the same run, grown (a log read
    // again from its start needs a new GrowingFigures). Returns true when figures of earlier rows changed as well,
    // false when the new rows only added to them.
    bool extend(const LogRows &rows);

    // The rows taken in.
    std::size_t rows() const { return trend_part.rows; }

    const TrendFigures &trend() const & { return trend_part; }
    // The figures themselves, from figures that are done with: a long log's hourly averages are not copied.
    TrendFigures trend() && { return std::move(trend_part); }

    // Everything the report states, as shift_figures() gives it; only with `with_report`.
    ShiftFigures shift() const;

private:
    bool with_report;
    StepCounts steps;
    TrendFigures trend_part;
    RollingHour wbgt_rolling{plausible_ranges[wbgt_channel]};
    RollingHour outdoor_rolling{plausible_ranges[outdoor_wbgt_channel]};
    ShiftTally tally;
};

// Whether more than a tenth of the lines after the header were skipped.
bool skipped_much(const LogReader &reader);
