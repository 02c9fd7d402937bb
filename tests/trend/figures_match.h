#pragma once

#include "trend/shift_figures.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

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
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Silence &x, const Silence &y) { return x.before == y.before && x.seconds == y.seconds; });
}

// What the report's figures `got` state otherwise than `want`: empty when they agree to the last bit.
inline QString shift_figures_differ(const ShiftFigures &got, const ShiftFigures &want)
{
    QStringList out;
    const auto check = [&](bool ok, const char *what) {
        if (!ok)
            out << QString::fromLatin1(what);
    };
    const ShiftFigures &g = got;
    const ShiftFigures &w = want;
    check(g.rows == w.rows && same(g.first_time, w.first_time) && same(g.last_time, w.last_time), "span");
    check(same_silences(g.silences, w.silences) && same(g.silence_total, w.silence_total) &&
              same(g.silence_longest, w.silence_longest),
          "report's silences");
    for (std::size_t c = 0; c < channel_count; ++c) {
        const ChannelFigures &a = g.channels[c];
        const ChannelFigures &b = w.channels[c];
        check(same(a.min, b.min) && same(a.mean, b.mean) && same(a.max, b.max) && a.finite == b.finite &&
                  a.nan == b.nan && a.infinite == b.infinite && a.out_of_range == b.out_of_range &&
                  a.first_out_of_range == b.first_out_of_range && a.last_out_of_range == b.last_out_of_range,
              data_config[c].short_name.toLatin1().constData());
    }
    check(g.wind_direction.found == w.wind_direction.found && same(g.wind_direction.mean, w.wind_direction.mean) &&
              same(g.wind_direction.resultant, w.wind_direction.resultant),
          "mean direction");
    for (std::size_t z = 0; z < twl_zone_count; ++z)
        check(same(g.zone_minutes[z], w.zone_minutes[z]), "zone minutes");
    const auto same_extreme = [](const Extreme &a, const Extreme &b) {
        return a.found == b.found && same(a.value, b.value) && same(a.time, b.time) && a.row == b.row;
    };
    check(same_extreme(g.lowest_twl, w.lowest_twl), "lowest TWL");
    check(same_extreme(g.highest_wbgt_hour, w.highest_wbgt_hour), "highest indoor hour");
    check(same_extreme(g.highest_outdoor_wbgt_hour, w.highest_outdoor_wbgt_hour), "highest outdoor hour");
    return out.join(QStringLiteral(", "));
}

// What `growing` states otherwise than working out the figures of `rows` at once does: empty when they agree to
// the last bit. The report's figures are compared `with_report`.
inline QString figures_differ(const GrowingFigures &growing, const LogRows &rows, bool with_report = true)
{
    const TrendFigures &got = growing.trend();
    const TrendFigures want = trend_figures(rows);
    QStringList out;
    const auto check = [&](bool ok, const char *what) {
        if (!ok)
            out << QString::fromLatin1(what);
    };
    check(got.rows == rows.size(), "rows");
    check(same(got.usual, want.usual), "usual interval");
    check(same_silences(got.silences, want.silences), "silences");
    const auto same_all = [](const std::vector<double> &a, const std::vector<double> &b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
    };
    check(same_all(got.wbgt_hour, want.wbgt_hour), "indoor hourly averages");
    check(same_all(got.outdoor_wbgt_hour, want.outdoor_wbgt_hour), "outdoor hourly averages");
    if (with_report) {
        const QString shift = shift_figures_differ(
            growing.shift(), shift_figures(rows, want.usual, want.wbgt_hour, want.outdoor_wbgt_hour));
        if (!shift.isEmpty())
            out << shift;
    }
    return out.join(QStringLiteral(", "));
}
