#include "trend/shift_figures.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double hour = 3600;
// An hourly average needs values standing for this much of its hour.
constexpr double hour_coverage = 45 * 60;

} // namespace

std::optional<TwlZone> twl_zone(double twl)
{
    if (!std::isfinite(twl))
        return std::nullopt;
    if (twl < twl_buffer_from)
        return TwlZone::withdrawal;
    if (twl < twl_acclimatisation_from)
        return TwlZone::buffer;
    if (twl < twl_unrestricted_from)
        return TwlZone::acclimatisation;
    return TwlZone::unrestricted;
}

QString twl_zone_name(TwlZone zone)
{
    switch (zone) {
    case TwlZone::withdrawal:
        return QStringLiteral("Withdrawal");
    case TwlZone::buffer:
        return QStringLiteral("Buffer");
    case TwlZone::acclimatisation:
        return QStringLiteral("Acclimatisation");
    case TwlZone::unrestricted:
        return QStringLiteral("Unrestricted");
    }
    return {};
}

double usual_interval(const std::vector<double> &times)
{
    std::vector<double> steps;
    steps.reserve(times.size());
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (times[i] > times[i - 1])
            steps.push_back(times[i] - times[i - 1]);
    }
    if (steps.empty())
        return 0;
    const auto middle = steps.begin() + std::ptrdiff_t(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    if (steps.size() % 2)
        return *middle;
    return (*middle + *std::max_element(steps.begin(), middle)) / 2;
}

std::vector<Silence> find_silences(const std::vector<double> &times, double usual)
{
    std::vector<Silence> silences;
    if (usual <= 0)
        return silences;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double step = times[i] - times[i - 1];
        if (step > 2 * usual)
            silences.push_back({i - 1, step});
    }
    return silences;
}

std::vector<double> rolling_hour_average(const std::vector<double> &times, const std::vector<float> &values,
                                         double usual, const PlausibleRange &range)
{
    std::vector<double> averages(times.size(), std::nan(""));
    // The window [first, i] in two parts, so that no sum ever has a value taken out of it again (a running sum
    // that adds a spike and later subtracts it keeps what the spike absorbed): the front [first, boundary) with
    // the sum from each of its rows to its end, worked out afresh each time the window leaves the old front
    // behind, and the back [boundary, i], summed as rows come.
    std::vector<double> front_sums;
    std::vector<std::size_t> front_counts;
    std::size_t front_start = 0;
    std::size_t boundary = 0;
    double back_sum = 0;
    std::size_t back_count = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (range.holds(values[i])) {
            back_sum += values[i];
            ++back_count;
        }
        // A clock set back holds the time line still; it never runs backwards.
        while (first < i && times[first] <= times[i] - hour)
            ++first;
        if (first >= boundary) {
            front_start = first;
            boundary = i + 1;
            front_sums.assign(boundary - front_start, 0);
            front_counts.assign(boundary - front_start, 0);
            double sum = 0;
            std::size_t count = 0;
            for (std::size_t j = boundary; j-- > front_start;) {
                if (range.holds(values[j])) {
                    sum += values[j];
                    ++count;
                }
                front_sums[j - front_start] = sum;
                front_counts[j - front_start] = count;
            }
            back_sum = 0;
            back_count = 0;
        }
        const double sum = front_sums[first - front_start] + back_sum;
        const std::size_t count = front_counts[first - front_start] + back_count;
        if (usual > 0 && double(count) * usual >= hour_coverage)
            averages[i] = sum / double(count);
    }
    return averages;
}

ChannelFigures channel_figures(const std::vector<float> &values, const PlausibleRange &range)
{
    ChannelFigures figures;
    double sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float value = values[i];
        if (std::isnan(value)) {
            ++figures.nan;
        } else if (std::isinf(value)) {
            ++figures.infinite;
        } else if (!range.holds(value)) {
            if (figures.out_of_range++ == 0)
                figures.first_out_of_range = i;
            figures.last_out_of_range = i;
        } else {
            if (figures.finite == 0 || value < figures.min)
                figures.min = value;
            if (figures.finite == 0 || value > figures.max)
                figures.max = value;
            sum += value;
            ++figures.finite;
        }
    }
    figures.mean = figures.finite ? sum / double(figures.finite) : std::nan("");
    return figures;
}

DirectionFigures direction_figures(const std::vector<float> &degrees, const PlausibleRange &range)
{
    constexpr double radians = 3.14159265358979323846 / 180;
    double x = 0;
    double y = 0;
    std::size_t count = 0;
    for (const float value : degrees) {
        if (!range.holds(value))
            continue;
        x += std::cos(value * radians);
        y += std::sin(value * radians);
        ++count;
    }
    DirectionFigures figures;
    if (count == 0)
        return figures;
    figures.found = true;
    figures.resultant = std::hypot(x, y) / double(count);
    // A tiny negative angle plus 360 rounds to 360 itself, which is north again.
    const double mean = std::atan2(y, x) / radians;
    figures.mean = mean < 0 ? mean + 360 : mean;
    if (figures.mean >= 360)
        figures.mean = 0;
    return figures;
}

namespace {

Extreme highest(const std::vector<double> &times, const std::vector<double> &values)
{
    Extreme best;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isfinite(values[i]) && (!best.found || values[i] > best.value))
            best = {values[i], times[i], true, i};
    }
    return best;
}

} // namespace

ShiftFigures shift_figures(const LogRows &rows, double usual, const std::vector<double> &wbgt_hour,
                           const std::vector<double> &outdoor_wbgt_hour)
{
    ShiftFigures figures;
    figures.rows = rows.size();
    figures.usual = usual;
    if (rows.size() == 0)
        return figures;
    figures.first_time = rows.times.front();
    figures.last_time = rows.times.back();
    figures.silences = find_silences(rows.times, usual);
    for (const Silence &silence : figures.silences) {
        figures.silence_total += silence.seconds;
        figures.silence_longest = std::max(figures.silence_longest, silence.seconds);
    }
    for (std::size_t c = 0; c < channel_count; ++c)
        figures.channels[c] = channel_figures(rows.values[c], plausible_ranges[c]);
    figures.wind_direction =
        direction_figures(rows.values[wind_direction_channel], plausible_ranges[wind_direction_channel]);

    const std::vector<float> &twl = rows.values[twl_channel];
    const PlausibleRange &twl_range = plausible_ranges[twl_channel];
    for (std::size_t i = 0; i < twl.size(); ++i) {
        if (!twl_range.holds(twl[i]))
            continue;
        if (const auto zone = twl_zone(twl[i]))
            figures.zone_minutes[std::size_t(*zone)] += usual / 60;
        if (!figures.lowest_twl.found || twl[i] < figures.lowest_twl.value)
            figures.lowest_twl = {twl[i], rows.times[i], true, i};
    }
    figures.highest_wbgt_hour = highest(rows.times, wbgt_hour);
    figures.highest_outdoor_wbgt_hour = highest(rows.times, outdoor_wbgt_hour);
    return figures;
}

TrendFigures trend_figures(const LogRows &rows)
{
    TrendFigures figures;
    figures.usual = usual_interval(rows.times);
    figures.silences = find_silences(rows.times, figures.usual);
    figures.wbgt_hour =
        rolling_hour_average(rows.times, rows.values[wbgt_channel], figures.usual, plausible_ranges[wbgt_channel]);
    figures.outdoor_wbgt_hour = rolling_hour_average(rows.times, rows.values[outdoor_wbgt_channel], figures.usual,
                                                     plausible_ranges[outdoor_wbgt_channel]);
    return figures;
}

bool skipped_much(const LogReader &reader)
{
    return reader.skipped().size() * 10 > reader.skipped().size() + reader.rows().size();
}
