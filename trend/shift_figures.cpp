/*
 * Turns the rows of a log into the figures of a run: its usual interval, silences, channel
 * statistics, wind direction, time in each TWL zone and extremes. Rows are first tallied as counts
 * of step lengths, because how much time a step covers depends on the usual interval, and finish()
 * turns those counts into minutes once it is known. shift_figures() does this for a complete log,
 * while GrowingFigures::extend() runs the same helpers from the first row not yet seen. The
 * tallies add up, so rows must come in order and only once.
 */
#include "trend/shift_figures.h"

#include <algorithm>
#include <cmath>

namespace {

// Adds the steps forward that end at rows `from` (at least 1) to the last.
void add_steps(StepCounts &steps, const std::vector<double> &times, std::size_t from)
{
    // The first step added joins the last row already seen to the first new one. extend() passes 0
    // when nothing has been seen, and the max then keeps times[i - 1] inside the vector.
    for (std::size_t i = std::max<std::size_t>(from, 1); i < times.size(); ++i) {
        // A step of 0 or less would sort first in the map and could be picked as the usual
        // interval.
        if (times[i] > times[i - 1])
            steps.add(times[i] - times[i - 1]);
    }
}

} // namespace

double usual_interval(const std::vector<double> &times)
{
    StepCounts steps;
    add_steps(steps, times, 1);
    return steps.usual();
}

void StepCounts::add(double step)
{
    if (run_count > 0 && step == run_step) {
        ++run_count;
        return;
    }
    // Added, not assigned, since the same length may have had an earlier run: 5, 5, 10, 5 leaves
    // counts of two 5s and one 10, with a run of one 5 still open.
    if (run_count > 0)
        counts[run_step] += run_count;
    run_step = step;
    run_count = 1;
}

std::map<double, std::size_t> StepCounts::all() const
{
    // The open run is merged into a copy, so asking for figures midway does not disturb the
    // counting.
    std::map<double, std::size_t> out = counts;
    if (run_count > 0)
        out[run_step] += run_count;
    return out;
}

double StepCounts::usual() const
{
    const std::map<double, std::size_t> steps = all();
    std::size_t commonest = 0;
    for (const auto &[step, count] : steps)
        commonest = std::max(commonest, count);
    // The map runs from the shortest step up, so the first one common enough is the answer. With
    // 20 steps of 5 s and 100 of 10 s, 4 * 20 = 80 falls short of 100 and 10 is returned; 25 steps
    // of 5 s would be enough.
    for (const auto &[step, count] : steps) {
        if (4 * count >= commonest)
            return step;
    }
    // Reached only without steps, as the commonest step passes the test above.
    return 0;
}

double StepCounts::covered(const Coverage &rule) const
{
    double seconds = 0;
    for (const auto &[step, count] : all())
        seconds += rule.covered(step) * double(count);
    return seconds;
}

namespace {

// Appends the silences that end at rows `from` (at least 1) to the last.
void append_silences(const std::vector<double> &times, const Coverage &rule, std::size_t from,
                     std::vector<Silence> &out)
{
    for (std::size_t i = std::max<std::size_t>(from, 1); i < times.size(); ++i) {
        const double step = times[i] - times[i - 1];
        if (rule.silence(step))
            out.push_back({i - 1, step});
    }
}

} // namespace

std::vector<Silence> find_silences(const std::vector<double> &times, const Coverage &rule)
{
    std::vector<Silence> silences;
    append_silences(times, rule, 1, silences);
    return silences;
}

void ChannelFigures::add(float value, std::size_t row, double time, const PlausibleRange &range)
{
    // A value out of range counts until the next row, whatever that row holds, so its step is
    // closed before the new value is looked at. Values out of range at 0 and 5 s and a good one at
    // 10 s give two steps of 5 s; one in the last row gives none.
    if (!std::isnan(open_out_of_range))
        out_of_range_steps.add(time - open_out_of_range);
    open_out_of_range = std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(value)) {
        ++nan;
    } else if (std::isinf(value)) {
        ++infinite;
    } else if (!range.holds(value)) {
        // Row 0 is a real row, so first_out_of_range means something only when out_of_range is
        // above 0.
        if (out_of_range++ == 0)
            first_out_of_range = row;
        last_out_of_range = row;
        open_out_of_range = time;
    } else {
        // min and max start at 0, which is not a reading: without the test of `finite`, values
        // from 20 to 30 would keep a minimum of 0.
        if (finite == 0 || value < min)
            min = value;
        if (finite == 0 || value > max)
            max = value;
        sum += value;
        ++finite;
    }
}

namespace {

double mean_of(const ChannelFigures &figures)
{
    // nan tells a channel without usable values from one whose mean is 0.
    return figures.finite ? figures.sum / double(figures.finite) : std::nan("");
}

} // namespace

ChannelFigures channel_figures(const std::vector<double> &times, const std::vector<float> &values, const Coverage &rule,
                               const PlausibleRange &range)
{
    ChannelFigures figures;
    for (std::size_t i = 0; i < values.size(); ++i)
        figures.add(values[i], i, times[i], range);
    figures.mean = mean_of(figures);
    figures.out_of_range_minutes = figures.out_of_range_steps.covered(rule) / 60;
    return figures;
}

void DirectionSums::add(float degrees, const PlausibleRange &range)
{
    constexpr double radians = 3.14159265358979323846 / 180;
    if (!range.holds(degrees))
        return;
    // Angles cannot be averaged as plain numbers: 350 and 10 would give 180, while their unit
    // vectors add up to about (1.97, 0), which points to 0.
    x += std::cos(degrees * radians);
    y += std::sin(degrees * radians);
    ++count;
}

DirectionFigures DirectionSums::figures() const
{
    constexpr double radians = 3.14159265358979323846 / 180;
    DirectionFigures figures;
    if (count == 0)
        return figures;
    figures.found = true;
    figures.resultant = std::hypot(x, y) / double(count);
    // A tiny negative angle plus 360 rounds to 360 itself, which is north again.
    const double mean = std::atan2(y, x) / radians;
    // atan2 gives -180 to 180, so a sum of x = 0, y = -1 comes out as -90 and becomes 270.
    figures.mean = mean < 0 ? mean + 360 : mean;
    if (figures.mean >= 360)
        figures.mean = 0;
    return figures;
}

DirectionFigures direction_figures(const std::vector<float> &degrees, const PlausibleRange &range)
{
    DirectionSums sums;
    for (const float value : degrees)
        sums.add(value, range);
    return sums.figures();
}

namespace {

// Each channel's figures and the wind's sums, of rows `from` to the last: a channel at a time, so that each column
// is read straight through.
void tally_readings(ChannelTallies &tallies, const LogRows &rows, std::size_t from)
{
    const std::size_t end = rows.size();
    for (std::size_t c = 0; c < channel_count; ++c) {
        const std::vector<float> &values = rows.values[c];
        // Rows are numbered from the start of the log, not from `from`, so the first and last rows
        // out of range stay right across calls.
        for (std::size_t i = from; i < end; ++i)
            tallies.channels[c].add(values[i], i, rows.times[i], plausible_ranges[c]);
    }
    const std::vector<float> &degrees = rows.values[wind_direction_channel];
    for (std::size_t i = from; i < end; ++i)
        tallies.direction.add(degrees[i], plausible_ranges[wind_direction_channel]);
}

// The lowest TWL of rows `from` to the last, and the steps that follow each reading up to the last row, by the
// reading's zone: the readings before `from` had no row after them yet.
void tally_twl(ShiftFigures &figures, const LogRows &rows, std::size_t from)
{
    const std::vector<float> &twl = rows.values[twl_channel];
    const PlausibleRange &twl_range = plausible_ranges[twl_channel];
    // Begins one row back, because the last row of the previous call has only now got a step after
    // it. With 3 rows seen and 5 present, i takes 2 and 3, and row 4 waits for the next call.
    for (std::size_t i = from > 0 ? from - 1 : 0; i + 1 < rows.size(); ++i) {
        const double step = rows.times[i + 1] - rows.times[i];
        const std::optional<TwlZone> zone = twl_range.holds(twl[i]) ? twl_zone(twl[i]) : std::nullopt;
        (zone ? figures.zone_steps[std::size_t(*zone)] : figures.no_twl_steps).add(step);
    }
    // The lowest value needs no following row, so this loop takes in the last row too. The strict
    // comparison keeps the earliest of equal readings.
    for (std::size_t i = from; i < rows.size(); ++i) {
        if (twl_range.holds(twl[i]) && (!figures.lowest_twl.found || twl[i] < figures.lowest_twl.value))
            figures.lowest_twl = {twl[i], rows.times[i], true, i};
    }
}

void tally_silences(ShiftFigures &figures, const std::vector<Silence> &silences, std::size_t from)
{
    // `from` counts silences here, not rows; those before it are already in the total.
    for (std::size_t i = from; i < silences.size(); ++i) {
        figures.silence_total += silences[i].seconds;
        figures.silence_longest = std::max(figures.silence_longest, silences[i].seconds);
    }
}

void tally_highest(Extreme &best, const std::vector<double> &times, const std::vector<double> &values, std::size_t from)
{
    for (std::size_t i = from; i < values.size(); ++i) {
        // Nothing compares greater than nan, so a nan taken as the first best would never be
        // replaced.
        if (std::isfinite(values[i]) && (!best.found || values[i] > best.value))
            best = {values[i], times[i], true, i};
    }
}

// What follows from the tallies once they are complete.
void finish(ShiftFigures &figures, const ChannelTallies &readings)
{
    const Coverage rule(figures.usual);
    figures.channels = readings.channels;
    for (ChannelFigures &channel : figures.channels) {
        channel.mean = mean_of(channel);
        channel.out_of_range_minutes = channel.out_of_range_steps.covered(rule) / 60;
    }
    figures.wind_direction = readings.direction.figures();
    figures.silence_threshold = rule.threshold();
    for (std::size_t z = 0; z < twl_zone_count; ++z)
        figures.zone_minutes[z] = figures.zone_steps[z].covered(rule) / 60;
    figures.no_twl_minutes = figures.no_twl_steps.covered(rule) / 60;
}

} // namespace

void ChannelTallies::add(std::size_t row, double time, const std::array<float, channel_count> &values)
{
    if (row == 0)
        *this = ChannelTallies();
    for (std::size_t c = 0; c < channel_count; ++c)
        channels[c].add(values[c], row, time, plausible_ranges[c]);
    direction.add(values[wind_direction_channel], plausible_ranges[wind_direction_channel]);
}

ShiftFigures shift_figures(const LogRows &rows, double usual, const std::vector<double> &wbgt_hour,
                           const std::vector<double> &outdoor_wbgt_hour, const ChannelTallies *tallies)
{
    ShiftFigures figures;
    figures.rows = rows.size();
    figures.usual = usual;
    if (rows.size() == 0)
        return figures;
    figures.first_time = rows.times.front();
    figures.last_time = rows.times.back();
    figures.silences = find_silences(rows.times, Coverage(usual));
    tally_silences(figures, figures.silences, 0);
    // Declared out here because `tallies` may point to it until finish() has read it.
    ChannelTallies from_rows;
    if (!tallies) {
        tally_readings(from_rows, rows, 0);
        tallies = &from_rows;
    }
    tally_twl(figures, rows, 0);
    tally_highest(figures.highest_wbgt_hour, rows.times, wbgt_hour, 0);
    tally_highest(figures.highest_outdoor_wbgt_hour, rows.times, outdoor_wbgt_hour, 0);
    finish(figures, *tallies);
    return figures;
}

TrendFigures trend_figures(const LogRows &rows)
{
    GrowingFigures figures;
    figures.extend(rows);
    return std::move(figures).trend();
}

bool GrowingFigures::extend(const LogRows &rows)
{
    const std::vector<double> &times = rows.times;
    const std::size_t end = rows.size();
    const std::size_t seen = trend_part.rows;
    add_steps(steps, times, seen);
    const double usual = steps.usual();
    const Coverage rule(usual);
    // Where the figures that depend on the silence threshold go on from.
    std::size_t from = seen;
    bool redone = false;
    // Thresholds are compared, not intervals, so a new usual interval that leaves the threshold
    // alone costs no rework. trend_part.usual still holds the previous call's value here and must
    // not be overwritten earlier.
    if (seen == 0 || rule.threshold() != Coverage(trend_part.usual).threshold()) {
        redone = seen > 0;
        from = 0;
        // The silences and averages are appended to below and the silence totals added to, so
        // anything left from the old threshold would be counted beside the new.
        trend_part.silences.clear();
        trend_part.wbgt_hour.clear();
        trend_part.outdoor_wbgt_hour.clear();
        wbgt_rolling = RollingHour(plausible_ranges[wbgt_channel]);
        outdoor_rolling = RollingHour(plausible_ranges[outdoor_wbgt_channel]);
        shift_part.silence_total = 0;
        shift_part.silence_longest = 0;
        shift_part.highest_wbgt_hour = {};
        shift_part.highest_outdoor_wbgt_hour = {};
    }
    trend_part.usual = usual;
    // Taken after the clearing: 0 when all is redone, otherwise the number of silences already in
    // the totals.
    const std::size_t silences_before = trend_part.silences.size();
    append_silences(times, rule, from, trend_part.silences);
    wbgt_rolling.extend(times, rows.values[wbgt_channel], rule, trend_part.wbgt_hour);
    outdoor_rolling.extend(times, rows.values[outdoor_wbgt_channel], rule, trend_part.outdoor_wbgt_hour);
    if (with_report) {
        tally_silences(shift_part, trend_part.silences, silences_before);
        tally_highest(shift_part.highest_wbgt_hour, times, trend_part.wbgt_hour, from);
        tally_highest(shift_part.highest_outdoor_wbgt_hour, times, trend_part.outdoor_wbgt_hour, from);
        // Starts at `seen` even when the silences are redone: these tallies hold step counts,
        // which no threshold enters, and old rows taken in again would count twice.
        tally_readings(readings, rows, seen);
        tally_twl(shift_part, rows, seen);
    }
    if (end > 0) {
        shift_part.first_time = times.front();
        shift_part.last_time = times.back();
    }
    trend_part.rows = end;
    return redone;
}

ShiftFigures GrowingFigures::shift() const
{
    // Agrees with shift_figures() on an empty log: finish() would turn the channel means into nan.
    if (trend_part.rows == 0)
        return {};
    // Only the copy is finished, so extend() can go on afterwards. The usual interval has to be
    // filled in before finish(), which derives the minutes from it.
    ShiftFigures figures = shift_part;
    figures.rows = trend_part.rows;
    figures.usual = trend_part.usual;
    figures.silences = trend_part.silences;
    finish(figures, readings);
    return figures;
}

bool skipped_much(const LogReader &reader)
{
    // Multiplying avoids a division by zero when no lines were read. Exactly a tenth is not much:
    // 10 skipped beside 90 rows gives 100 > 100, false, while 11 beside 89 gives 110 > 100.
    return reader.skipped().size() * 10 > reader.skipped().size() + reader.rows().size();
}
