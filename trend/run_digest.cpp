#include "trend/run_digest.h"

#include <cmath>

namespace {

// The lines every chart draws, in the order RunDigest keeps them.
constexpr std::array<std::pair<std::size_t, bool>, 5> line_keys{{{twl_channel, false},
                                                                 {wbgt_channel, false},
                                                                 {wbgt_channel, true},
                                                                 {outdoor_wbgt_channel, false},
                                                                 {outdoor_wbgt_channel, true}}};

} // namespace

RunDigester::RunDigester(std::optional<double> usual, bool report, std::size_t kept_silences, const AlarmRules &alarms,
                         const std::vector<long long> &chart_columns)
    : report(report), kept_silences(kept_silences), alarm_rules(alarms), columns(chart_columns)
{
    if (usual)
        start(*usual);
}

void RunDigester::start(double usual)
{
    coverage = Coverage(usual);
    tally.emplace(*coverage, report, report, kept_silences);
    if (report)
        days.emplace(*coverage, usual);
    monitor.emplace(alarm_rules, usual);
    for (const long long width : columns)
        lines.emplace_back(line_keys.size(), RunLine(width));
}

void RunDigester::add(const RowRead &row)
{
    // Every step forward is one of the run's, whatever rule the figures are worked out under.
    if (seen > 0 && row.time > last_seen)
        steps.add(row.time - last_seen);
    ++seen;
    last_seen = row.time;
    if (coverage) {
        take(row.row, row.time, row.wall, row.values);
        return;
    }
    held.push_back({row.row, row.time, row.wall, row.values});
    if (held.size() < held_rows)
        return;
    start(steps.usual());
    for (const Held &h : held)
        take(h.row, h.time, h.wall, h.values);
    std::vector<Held>().swap(held);
}

void RunDigester::take(std::size_t row, double time, double wall, const std::array<float, channel_count> &values)
{
    const bool silence_before = taken > 0 && coverage->silence(time - last_time);
    const double silence_key = (last_time + time) / 2;
    const double hour = wbgt_rolling.add(time, values[wbgt_channel], *coverage);
    const double outdoor = outdoor_rolling.add(time, values[outdoor_wbgt_channel], *coverage);
    tally->add(row, time, values, hour, outdoor);
    if (days)
        days->add(row, time, wall, values, hour, outdoor);
    const std::vector<AlarmEvent> raised =
        monitor->reading(time, values[twl_channel], values[wbgt_channel], values[outdoor_wbgt_channel]);
    events.insert(events.end(), raised.begin(), raised.end());
    for (std::vector<RunLine> &chart : lines) {
        for (std::size_t i = 0; i < line_keys.size(); ++i) {
            const auto [channel, hourly] = line_keys[i];
            // A value outside its channel's plausible range is a failed sensor's code: it breaks the line like nan.
            const double value = hourly ? (channel == wbgt_channel ? hour : outdoor)
                                 : plausible_ranges[channel].holds(values[channel]) ? double(values[channel])
                                                                                    : std::nan("");
            chart[i].add(time, value, silence_before, silence_key);
        }
    }
    if (taken++ == 0)
        first_time = time;
    last_time = time;
    last_wall = wall;
}

RunDigest RunDigester::finish()
{
    if (!coverage) {
        start(steps.usual());
        for (const Held &h : held)
            take(h.row, h.time, h.wall, h.values);
        std::vector<Held>().swap(held);
    }
    RunDigest digest;
    digest.rows = taken;
    digest.first_time = first_time;
    digest.last_time = last_time;
    digest.last_wall = last_wall;
    digest.usual = steps.usual();
    digest.rule = *coverage;
    digest.figures = tally->figures(digest.usual);
    if (days)
        digest.days = days->days();
    digest.events = events;
    digest.active = monitor->active();
    digest.alarm_rules = alarm_rules;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        ChartLines chart{columns[c], {}};
        for (std::size_t i = 0; i < line_keys.size(); ++i)
            chart.lines.push_back({line_keys[i].first, line_keys[i].second, lines[c][i].points()});
        digest.charts.push_back(std::move(chart));
    }
    return digest;
}

bool RunDigester::rule_holds() const
{
    return !coverage || Coverage(steps.usual()).threshold() == coverage->threshold();
}
