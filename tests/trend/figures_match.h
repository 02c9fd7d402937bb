#pragma once

#include "trend/shift_figures.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>

// The first `count` rows of `rows`: the run as it stood while it was being written.
inline LogRows first_rows(const LogRows &rows, std::size_t count)
{
    LogRows out;
    out.times.assign(rows.times.begin(), rows.times.begin() + std::ptrdiff_t(count));
    for (std::size_t c = 0; c < channel_count; ++c)
        out.values[c].assign(rows.values[c].begin(), rows.values[c].begin() + std::ptrdiff_t(count));
    return out;
}

// Equal to the last bit, nan to nan.
inline bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

inline bool same_silences(const std::vector<Silence> &a, const std::vector<Silence> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Silence &x, const Silence &y) {
        return x.before == y.before && x.seconds == y.seconds && x.time == y.time;
    });
}

// Equal but for rounding: what sums taken in another order give.
inline bool close(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
}

// What the report's figures `got` state otherwise than `want`: empty when they agree, to the last bit or, `near`,
// but for rounding in sums.
inline QString shift_figures_differ(const ShiftFigures &got, const ShiftFigures &want, bool near = false)
{
    QStringList out;
    const auto check = [&](bool ok, const char *what) {
        if (!ok)
            out << QString::fromLatin1(what);
    };
    const auto equal = [near](double a, double b) { return near ? close(a, b) : same(a, b); };
    const ShiftFigures &g = got;
    const ShiftFigures &w = want;
    check(g.rows == w.rows && same(g.first_time, w.first_time) && same(g.last_time, w.last_time), "span");
    check(same(g.usual, w.usual) && same(g.silence_threshold, w.silence_threshold), "usual interval");
    check(same_silences(g.silences, w.silences) && g.silence_count == w.silence_count &&
              same(g.silence_total, w.silence_total) && same(g.silence_longest, w.silence_longest),
          "report's silences");
    for (std::size_t c = 0; c < channel_count; ++c) {
        const ChannelFigures &a = g.channels[c];
        const ChannelFigures &b = w.channels[c];
        check(same(a.min, b.min) && equal(a.mean, b.mean) && same(a.max, b.max) && a.finite == b.finite &&
                  a.nan == b.nan && a.infinite == b.infinite && a.out_of_range == b.out_of_range &&
                  a.first_out_of_range == b.first_out_of_range && a.last_out_of_range == b.last_out_of_range &&
                  same(a.first_out_of_range_time, b.first_out_of_range_time) &&
                  same(a.last_out_of_range_time, b.last_out_of_range_time) &&
                  same(a.out_of_range_minutes, b.out_of_range_minutes),
              data_config[c].short_name.toLatin1().constData());
    }
    check(g.wind_direction.found == w.wind_direction.found && equal(g.wind_direction.mean, w.wind_direction.mean) &&
              equal(g.wind_direction.resultant, w.wind_direction.resultant),
          "mean direction");
    for (std::size_t z = 0; z < twl_zone_count; ++z)
        check(same(g.zone_minutes[z], w.zone_minutes[z]), "zone minutes");
    check(same(g.no_twl_minutes, w.no_twl_minutes), "minutes without a TWL");
    const auto same_extreme = [&](const Extreme &a, const Extreme &b) {
        return a.found == b.found && equal(a.value, b.value) && same(a.time, b.time) && a.row == b.row;
    };
    check(same_extreme(g.lowest_twl, w.lowest_twl), "lowest TWL");
    check(same_extreme(g.highest_wbgt_hour, w.highest_wbgt_hour), "highest indoor hour");
    check(same_extreme(g.highest_outdoor_wbgt_hour, w.highest_outdoor_wbgt_hour), "highest outdoor hour");
    return out.join(QStringLiteral(", "));
}

// The figures of a run worked out the plain way, row by row and each hour's window on its own, with nothing
// carried from one row to the next: what the figures worked out as rows come are checked against.
class PlainFigures {
public:
    explicit PlainFigures(const LogRows &run) : run(run) {}

    // The usual interval of the first `count` rows: the shortest step forward at least a quarter as common as the
    // commonest.
    double usual(std::size_t count) const
    {
        std::map<double, std::size_t> steps;
        std::size_t commonest = 0;
        for (std::size_t i = 1; i < count; ++i) {
            if (run.times[i] > run.times[i - 1])
                commonest = std::max(commonest, ++steps[run.times[i] - run.times[i - 1]]);
        }
        for (const auto &[step, n] : steps)
            if (n * 4 >= commonest)
                return step;
        return 0;
    }

    // The longest gap that is not a silence: a minute, or three usual intervals where that is longer.
    double threshold(std::size_t count) const { return std::max(60.0, 3 * usual(count)); }

    // The chart figures of the first `count` rows.
    TrendFigures trend(std::size_t count)
    {
        TrendFigures out;
        out.rows = count;
        out.usual = usual(count);
        const double limit = threshold(count);
        for (std::size_t i = 1; i < count; ++i)
            if (run.times[i] - run.times[i - 1] > limit)
                out.silences.push_back({i - 1, run.times[i] - run.times[i - 1], run.times[i - 1]});
        out.wbgt_hour = hours(wbgt_channel, limit, count);
        out.outdoor_wbgt_hour = hours(outdoor_wbgt_channel, limit, count);
        return out;
    }

    // Everything the report states of the first `count` rows.
    ShiftFigures shift(std::size_t count)
    {
        const TrendFigures chart = trend(count);
        ShiftFigures out;
        out.rows = count;
        if (count == 0)
            return out;
        out.first_time = run.times.front();
        out.last_time = run.times[count - 1];
        out.usual = chart.usual;
        out.silence_threshold = threshold(count);
        out.silences = chart.silences;
        out.silence_count = out.silences.size();
        for (const Silence &silence : out.silences) {
            out.silence_total += silence.seconds;
            out.silence_longest = std::max(out.silence_longest, silence.seconds);
        }
        for (std::size_t c = 0; c < channel_count; ++c) {
            ChannelFigures &f = out.channels[c];
            for (std::size_t i = 0; i < count; ++i) {
                const float v = run.values[c][i];
                if (std::isnan(v)) {
                    ++f.nan;
                } else if (std::isinf(v)) {
                    ++f.infinite;
                } else if (!plausible_ranges[c].holds(v)) {
                    if (f.out_of_range++ == 0) {
                        f.first_out_of_range = i;
                        f.first_out_of_range_time = run.times[i];
                    }
                    f.last_out_of_range = i;
                    f.last_out_of_range_time = run.times[i];
                    if (i + 1 < count) {
                        const double gap = run.times[i + 1] - run.times[i];
                        f.out_of_range_minutes += gap > out.silence_threshold ? 0 : gap;
                    }
                } else {
                    f.min = f.finite ? std::min(f.min, double(v)) : v;
                    f.max = f.finite ? std::max(f.max, double(v)) : v;
                    f.sum += v;
                    ++f.finite;
                }
            }
            f.mean = f.finite ? f.sum / double(f.finite) : std::nan("");
            f.out_of_range_minutes /= 60;
        }
        std::vector<float> directions(run.values[wind_direction_channel].begin(),
                                      run.values[wind_direction_channel].begin() + std::ptrdiff_t(count));
        out.wind_direction = direction_figures(directions, plausible_ranges[wind_direction_channel]);
        const PlausibleRange &twl_range = plausible_ranges[twl_channel];
        double no_twl = 0;
        std::array<double, twl_zone_count> zones{};
        for (std::size_t i = 0; i < count; ++i) {
            const float twl = run.values[twl_channel][i];
            const bool in_range = twl_range.holds(twl);
            if (i + 1 < count) {
                const double gap = run.times[i + 1] - run.times[i];
                const double covered = gap > out.silence_threshold ? 0 : gap;
                (in_range ? zones[std::size_t(*twl_zone(twl))] : no_twl) += covered;
            }
            if (in_range && (!out.lowest_twl.found || twl < out.lowest_twl.value))
                out.lowest_twl = {twl, run.times[i], true, i};
        }
        for (std::size_t z = 0; z < twl_zone_count; ++z)
            out.zone_minutes[z] = zones[z] / 60;
        out.no_twl_minutes = no_twl / 60;
        const auto highest = [&](const std::vector<double> &averages) {
            Extreme best;
            for (std::size_t i = 0; i < averages.size(); ++i)
                if (std::isfinite(averages[i]) && (!best.found || averages[i] > best.value))
                    best = {averages[i], run.times[i], true, i};
            return best;
        };
        out.highest_wbgt_hour = highest(chart.wbgt_hour);
        out.highest_outdoor_wbgt_hour = highest(chart.outdoor_wbgt_hour);
        return out;
    }

private:
    // The rolling hour of a channel over the first `count` rows: each row's window (t − 60 min, t] summed on its
    // own, given where the window's values cover 45 minutes (each up to the next row in the window).
    std::vector<double> hours(std::size_t channel, double limit, std::size_t count)
    {
        std::vector<double> &whole = averages[{channel, limit}];
        if (whole.size() < count) {
            whole.clear();
            const std::vector<float> &values = run.values[channel];
            const PlausibleRange &range = plausible_ranges[channel];
            for (std::size_t i = 0; i < run.size(); ++i) {
                double sum = 0;
                double covered = 0;
                std::size_t n = 0;
                for (std::size_t j = i + 1; j-- > 0 && run.times[j] > run.times[i] - 3600;) {
                    if (!range.holds(values[j]))
                        continue;
                    sum += values[j];
                    ++n;
                    const double gap = j < i ? run.times[j + 1] - run.times[j] : 0;
                    covered += gap > limit ? 0 : gap;
                }
                whole.push_back(n > 0 && covered >= 45 * 60 ? sum / double(n) : std::nan(""));
            }
        }
        return {whole.begin(), whole.begin() + std::ptrdiff_t(count)};
    }

    const LogRows &run;
    // The whole run's hourly averages by channel and silence threshold: a row's average needs no row after it.
    std::map<std::pair<std::size_t, double>, std::vector<double>> averages;
};

// What `growing` states otherwise than the plain figures of `rows`' first rows: empty when they agree. The report's
// figures are compared `with_report`.
inline QString figures_differ(const GrowingFigures &growing, PlainFigures &plain, std::size_t count,
                              bool with_report = true)
{
    const TrendFigures &got = growing.trend();
    const TrendFigures want = plain.trend(count);
    QStringList out;
    const auto check = [&](bool ok, const char *what) {
        if (!ok)
            out << QString::fromLatin1(what);
    };
    check(got.rows == count, "rows");
    check(same(got.usual, want.usual), "usual interval");
    check(same_silences(got.silences, want.silences), "silences");
    const auto close_all = [](const std::vector<double> &a, const std::vector<double> &b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), close);
    };
    check(close_all(got.wbgt_hour, want.wbgt_hour), "indoor hourly averages");
    check(close_all(got.outdoor_wbgt_hour, want.outdoor_wbgt_hour), "outdoor hourly averages");
    if (with_report) {
        const QString shift = shift_figures_differ(growing.shift(), plain.shift(count), true);
        if (!shift.isEmpty())
            out << shift;
    }
    return out.join(QStringLiteral(", "));
}

// What `growing` states otherwise than the plain figures of `rows`.
inline QString figures_differ(const GrowingFigures &growing, const LogRows &rows, bool with_report = true)
{
    PlainFigures plain(rows);
    return figures_differ(growing, plain, rows.size(), with_report);
}
