/*
 * Works out the figures of a run from its rows in order, each row taken in once and joined to the
 * one before by the step between their times. Steps are counted by length in StepCounts and turned
 * into minutes when figures are asked for, so the tallies carry counts, sums and extremes rather
 * than readings. ShiftTally gathers the report's figures under one fixed silence rule, with
 * ChannelTallies adding the channels and the wind. GrowingFigures feeds both hourly averages and a
 * ShiftTally as a log grows, and starts these again from row 0 when the silence threshold moves.
 */
#include "trend/shift_figures.h"

#include "log/large_pages.h"

#include <algorithm>
#include <cmath>

namespace {

// Adds the steps forward that end at rows `from` (at least 1) to the last.
void add_steps(StepCounts &steps, const std::vector<double> &times, std::size_t from)
{
    // Row 0 has no row before it, so a `from` of 0 starts at 1. For a later `from`, the step that
    // joins the old rows to the new ones is counted here.
    for (std::size_t i = std::max<std::size_t>(from, 1); i < times.size(); ++i) {
        // Repeated times and times that go back give no step, so they can't pull the usual
        // interval to 0 or below.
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

// The current run is not in `counts` until a different step ends it, so anything that reads the
// counts must go through all().
void StepCounts::add(double step)
{
    if (run_count > 0 && step == run_step) {
        ++run_count;
        return;
    }
    if (run_count > 0)
        counts[run_step] += run_count;
    run_step = step;
    run_count = 1;
}

std::map<double, std::size_t> StepCounts::all() const
{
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
    // The map is in ascending order, so the first step common enough is also the shortest. With 10
    // steps of 5 s, 100 of 60 s and 300 of 120 s, the commonest count is 300: 4 * 10 falls short,
    // 4 * 100 reaches it, and the answer is 60.
    for (const auto &[step, count] : steps) {
        if (4 * count >= commonest)
            return step;
    }
    return 0;
}

// The rule is applied once per distinct length and multiplied by the count, which lets the rule be
// chosen after the steps were counted.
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
            out.push_back({i - 1, step, times[i - 1]});
    }
}

} // namespace

std::vector<Silence> find_silences(const std::vector<double> &times, const Coverage &rule)
{
    std::vector<Silence> silences;
    append_silences(times, rule, 1, silences);
    return silences;
}

// A value out of range lasts until the next row, so its step is added by the call after. With
// times 0, 60 and 120 and only the first two values out of range, two steps of 60 are counted; a
// last row out of range adds none.
void ChannelFigures::add(float value, std::size_t row, double time, const PlausibleRange &range)
{
    if (!std::isnan(open_out_of_range))
        out_of_range_steps.add(time - open_out_of_range);
    open_out_of_range = std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(value)) {
        ++nan;
    } else if (std::isinf(value)) {
        ++infinite;
    } else if (!range.holds(value)) {
        if (out_of_range++ == 0) {
            first_out_of_range = row;
            first_out_of_range_time = time;
        }
        last_out_of_range = row;
        last_out_of_range_time = time;
        open_out_of_range = time;
    } else {
        // `min` and `max` start at 0, which may lie beyond every real value, so the first value in
        // range must replace both. `finite` counts values in range only, which makes it the
        // divisor for `sum`.
        if (finite == 0 || value < min)
            min = value;
        if (finite == 0 || value > max)
            max = value;
        sum += value;
        ++finite;
    }
}

namespace {

// Without a value in range the mean is nan, not 0, which could pass for a reading.
double mean_of(const ChannelFigures &figures)
{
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

// Angles are summed as unit vectors because plain averaging fails across north: 350 and 10 average
// to 180, while their vectors cancel in y and add up in x, giving a mean of about 0 and a
// resultant of about 0.98.
void DirectionSums::add(float degrees, const PlausibleRange &range)
{
    constexpr double radians = 3.14159265358979323846 / 180;
    if (!range.holds(degrees))
        return;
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
    // atan2 gives -180 to 180, so the western half comes out negative: -90 becomes 270.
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

void ChannelTallies::add(std::size_t row, double time, const std::array<float, channel_count> &values)
{
    // The whole tally is replaced, with the sums of the wind and any step still open after a value
    // out of range, so rows shown again from the start are not counted twice.
    if (row == 0)
        *this = ChannelTallies();
    for (std::size_t c = 0; c < channel_count; ++c)
        channels[c].add(values[c], row, time, plausible_ranges[c]);
    direction.add(values[wind_direction_channel], plausible_ranges[wind_direction_channel]);
}

ShiftTally::ShiftTally(const Coverage &rule, bool report, bool readings, std::size_t kept_silences)
    : coverage(rule), report(report), readings(readings), kept_silences(kept_silences)
{
}

// The step to this row is dealt with first, using the time and TWL of the row before; only then
// are `last_time` and `last_twl` overwritten. Swapping the two would make every step 0 and credit
// it to the wrong zone.
bool ShiftTally::add(std::size_t row, double time, const std::array<float, channel_count> &values, double wbgt_hour,
                     double outdoor_wbgt_hour)
{
    const float twl = values[twl_channel];
    const PlausibleRange &twl_range = plausible_ranges[twl_channel];
    bool silence = false;
    if (part.rows == 0) {
        part.first_time = time;
    } else {
        // The time up to this row is the row before's: it counts in that reading's zone.
        const double step = time - part.last_time;
        if (coverage.silence(step)) {
            // Only the list is capped. The count, the total and the return value still take in
            // silences past the cap, so for those the back of `found` is an earlier silence.
            if (found.size() < kept_silences)
                found.push_back({row - 1, step, part.last_time});
            ++part.silence_count;
            silence = true;
        }
        if (report) {
            if (silence) {
                part.silence_total += step;
                part.silence_longest = std::max(part.silence_longest, step);
            }
            const std::optional<TwlZone> zone = twl_range.holds(last_twl) ? twl_zone(last_twl) : std::nullopt;
            (zone ? part.zone_steps[std::size_t(*zone)] : part.no_twl_steps).add(step);
        }
    }
    ++part.rows;
    part.last_time = time;
    last_twl = twl;
    if (!report)
        return silence;
    // The strict comparison keeps the earliest row when the same lowest value comes back; the
    // hourly maxima below do likewise.
    if (twl_range.holds(twl) && (!part.lowest_twl.found || twl < part.lowest_twl.value))
        part.lowest_twl = {twl, time, true, row};
    for (const auto &[hour, best] : {std::pair{wbgt_hour, &part.highest_wbgt_hour},
                                     std::pair{outdoor_wbgt_hour, &part.highest_outdoor_wbgt_hour}}) {
        // An hour without an average arrives as nan and must not become the highest.
        if (std::isfinite(hour) && (!best->found || hour > best->value))
            *best = {hour, time, true, row};
    }
    if (readings)
        own.add(row, time, values);
    return silence;
}

// Works on a copy of `part`, so it can be called between rows and the tally carries on. `usual` is
// only recorded in the result: the minutes and the threshold come from the rule given at
// construction.
ShiftFigures ShiftTally::figures(double usual, const ChannelTallies *tallies) const
{
    ShiftFigures figures = part;
    figures.usual = usual;
    figures.silences = found;
    // With no rows the channel means stay at their default 0 and the threshold is left at 0.
    if (figures.rows == 0)
        return figures;
    const ChannelTallies &from = tallies ? *tallies : own;
    figures.channels = from.channels;
    for (ChannelFigures &channel : figures.channels) {
        channel.mean = mean_of(channel);
        channel.out_of_range_minutes = channel.out_of_range_steps.covered(coverage) / 60;
    }
    figures.wind_direction = from.direction.figures();
    figures.silence_threshold = coverage.threshold();
    for (std::size_t z = 0; z < twl_zone_count; ++z)
        figures.zone_minutes[z] = figures.zone_steps[z].covered(coverage) / 60;
    figures.no_twl_minutes = figures.no_twl_steps.covered(coverage) / 60;
    return figures;
}

namespace {

// Row `row`'s readings of the channels `rows` holds, nan for the others.
std::array<float, channel_count> readings_of(const LogRows &rows, std::size_t row)
{
    std::array<float, channel_count> values;
    // A channel whose column is shorter than the run, or empty, reads as nan, so it counts as
    // having no value.
    for (std::size_t c = 0; c < channel_count; ++c)
        values[c] = row < rows.values[c].size() ? rows.values[c][row] : std::nanf("");
    return values;
}

} // namespace

ShiftFigures shift_figures(const LogRows &rows, double usual, const std::vector<double> &wbgt_hour,
                           const std::vector<double> &outdoor_wbgt_hour, const ChannelTallies *tallies)
{
    // With `tallies` given the channels' figures are taken from there, so working them out from
    // the rows is left out.
    ShiftTally tally(Coverage(usual), true, !tallies);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double hour = i < wbgt_hour.size() ? wbgt_hour[i] : std::nan("");
        const double outdoor = i < outdoor_wbgt_hour.size() ? outdoor_wbgt_hour[i] : std::nan("");
        tally.add(i, rows.times[i], readings_of(rows, i), hour, outdoor);
    }
    ShiftFigures figures = tally.figures(usual, tallies);
    figures.rows = rows.size();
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
    // The step counts don't depend on the rule, so they are never reset: old rows gone over again
    // below must not be counted here twice.
    add_steps(steps, times, seen);
    const double usual = steps.usual();
    const Coverage rule(usual);
    // Every figure but the usual interval depends on the silence threshold: a new one works them out again.
    std::size_t from = seen;
    bool redone = false;
    // The first call comes through here as well, since the tally the object starts with has
    // neither this rule nor `with_report`.
    if (seen == 0 || rule.threshold() != tally.rule().threshold()) {
        redone = seen > 0;
        from = 0;
        trend_part.silences.clear();
        trend_part.wbgt_hour.clear();
        trend_part.outdoor_wbgt_hour.clear();
        wbgt_rolling = RollingHour(plausible_ranges[wbgt_channel]);
        outdoor_rolling = RollingHour(plausible_ranges[outdoor_wbgt_channel]);
        tally = ShiftTally(rule, with_report, with_report);
    }
    // The usual interval can change while the threshold does not, so it is stored on every call.
    trend_part.usual = usual;
    // Room as the log's own columns get it: an eighth more than the rows there are, whenever it runs out.
    for (std::vector<double> *hours : {&trend_part.wbgt_hour, &trend_part.outdoor_wbgt_hour}) {
        if (hours->capacity() < end) {
            // For 8000 rows this reserves 9000, so the next 1000 need no new buffer.
            hours->reserve(end + end / 8);
            advise_large_pages(*hours);
        }
    }
    for (std::size_t i = from; i < end; ++i) {
        const std::array<float, channel_count> values = readings_of(rows, i);
        // The averages come before the tally, which needs this row's own. One entry is pushed per
        // row, nan or not, to keep the index equal to the row.
        const double hour = wbgt_rolling.add(times[i], values[wbgt_channel], rule);
        const double outdoor = outdoor_rolling.add(times[i], values[outdoor_wbgt_channel], rule);
        trend_part.wbgt_hour.push_back(hour);
        trend_part.outdoor_wbgt_hour.push_back(outdoor);
        // This tally is built without a cap on silences, so the one just reported is always at the
        // back.
        if (tally.add(i, times[i], values, hour, outdoor))
            trend_part.silences.push_back(tally.silences().back());
    }
    trend_part.rows = end;
    return redone;
}

ShiftFigures GrowingFigures::shift() const
{
    if (trend_part.rows == 0)
        return {};
    return tally.figures(trend_part.usual);
}

// Multiplying avoids a division, so a log without lines gives false. Exactly a tenth is not
// enough: 10 skipped with 90 rows compares 100 to 100, while 11 with 89 compares 110 to 100.
bool skipped_much(const LogReader &reader)
{
    return reader.skipped_count() * 10 > reader.skipped_count() + reader.row_count();
}
