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

std::vector<Gap> find_gaps(const std::vector<double> &times, double usual)
{
    std::vector<Gap> gaps;
    if (usual <= 0)
        return gaps;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double step = times[i] - times[i - 1];
        if (step > 2 * usual)
            gaps.push_back({i - 1, step});
    }
    return gaps;
}

std::vector<double> rolling_hour_average(const std::vector<double> &times, const std::vector<float> &values,
                                         double usual)
{
    std::vector<double> averages(times.size(), std::nan(""));
    double sum = 0;
    std::size_t count = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (std::isfinite(values[i])) {
            sum += values[i];
            ++count;
        }
        // A clock set back leaves rows ahead of this one's time in the window; they are still within the hour.
        while (first < i && times[first] <= times[i] - hour) {
            if (std::isfinite(values[first])) {
                sum -= values[first];
                --count;
            }
            ++first;
        }
        if (usual > 0 && double(count) * usual >= hour_coverage)
            averages[i] = sum / double(count);
    }
    return averages;
}

ChannelFigures channel_figures(const std::vector<float> &values)
{
    ChannelFigures figures;
    double sum = 0;
    for (const float value : values) {
        if (std::isnan(value)) {
            ++figures.nan;
        } else if (std::isinf(value)) {
            ++figures.infinite;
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

namespace {

Extreme highest(const std::vector<double> &times, const std::vector<double> &values)
{
    Extreme best;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isfinite(values[i]) && (!best.found || values[i] > best.value))
            best = {values[i], times[i], true};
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
    figures.gaps = find_gaps(rows.times, usual);
    for (const Gap &gap : figures.gaps) {
        figures.gap_total += gap.seconds;
        figures.gap_longest = std::max(figures.gap_longest, gap.seconds);
    }
    for (std::size_t c = 0; c < channel_count; ++c)
        figures.channels[c] = channel_figures(rows.values[c]);

    const std::vector<float> &twl = rows.values[twl_channel];
    for (std::size_t i = 0; i < twl.size(); ++i) {
        if (const auto zone = twl_zone(twl[i]))
            figures.zone_minutes[std::size_t(*zone)] += usual / 60;
        if (std::isfinite(twl[i]) && (!figures.lowest_twl.found || twl[i] < figures.lowest_twl.value))
            figures.lowest_twl = {twl[i], rows.times[i], true};
    }
    figures.highest_wbgt_hour = highest(rows.times, wbgt_hour);
    figures.highest_outdoor_wbgt_hour = highest(rows.times, outdoor_wbgt_hour);
    return figures;
}

TrendFigures trend_figures(const LogRows &rows)
{
    TrendFigures figures;
    figures.usual = usual_interval(rows.times);
    figures.gaps = find_gaps(rows.times, figures.usual);
    figures.wbgt_hour = rolling_hour_average(rows.times, rows.values[wbgt_channel], figures.usual);
    figures.outdoor_wbgt_hour = rolling_hour_average(rows.times, rows.values[outdoor_wbgt_channel], figures.usual);
    return figures;
}
