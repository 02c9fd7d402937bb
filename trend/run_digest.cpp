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

RunDigester::~RunDigester()
{
    wait();
}

void RunDigester::start(double usual)
{
    coverage = Coverage(usual);
    tallies.held.tally.emplace(*coverage, report, report, kept_silences);
    if (report)
        tallies.held.days.emplace(*coverage, usual);
    alarms.held.monitor.emplace(alarm_rules, usual);
    for (const long long width : columns)
        lines.emplace_back(line_keys.size(), Apart<RunLine>{RunLine(width)});

    for (std::size_t h = 0; h < 2; ++h) {
        const std::size_t channel = h == 0 ? wbgt_channel : outdoor_wbgt_channel;
        first_tasks.push_back([this, &hour = rolling[h].held, channel, h](Batch &b) {
            std::vector<double> &hours = b.hours[h];
            for (std::size_t i = 0; i < b.count; ++i)
                hours[i] = hour.add(b.times[i], b.values[i][channel], *coverage);
        });
    }
    first_tasks.push_back([&a = alarms.held](Batch &b) {
        for (std::size_t i = 0; i < b.count; ++i) {
            const std::array<float, channel_count> &v = b.values[i];
            const std::vector<AlarmEvent> raised =
                a.monitor->reading(b.times[i], v[twl_channel], v[wbgt_channel], v[outdoor_wbgt_channel]);
            a.events.insert(a.events.end(), raised.begin(), raised.end());
        }
    });
    for (std::vector<Apart<RunLine>> &chart : lines) {
        for (std::size_t k = 0; k < line_keys.size(); ++k) {
            RunLine &line = chart[k].held;
            const auto [channel, hourly] = line_keys[k];
            if (hourly) {
                const std::size_t h = channel == wbgt_channel ? 0 : 1;
                hourly_tasks.push_back([&line, h](Batch &b) {
                    for (std::size_t i = 0; i < b.count; ++i)
                        line.add(b.times[i], b.hours[h][i], b.silence_before[i], b.silence_keys[i]);
                });
                continue;
            }
            first_tasks.push_back([&line, channel = channel](Batch &b) {
                const PlausibleRange &range = plausible_ranges[channel];
                for (std::size_t i = 0; i < b.count; ++i) {
                    // A value outside its channel's plausible range is a failed sensor's code: it breaks the line
                    // like nan.
                    const float value = b.values[i][channel];
                    line.add(b.times[i], range.holds(value) ? double(value) : std::nan(""), b.silence_before[i],
                             b.silence_keys[i]);
                }
            });
        }
    }
    hourly_tasks.push_back([&t = tallies.held](Batch &b) {
        for (std::size_t i = 0; i < b.count; ++i) {
            const std::size_t row = b.first_row + i;
            t.tally->add(row, b.times[i], b.values[i], b.hours[0][i], b.hours[1][i]);
            if (t.days)
                t.days->add(row, b.times[i], b.walls[i], b.values[i], b.hours[0][i], b.hours[1][i]);
        }
    });
    workers.setMaxThreadCount(int(first_tasks.size()));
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
    Batch &batch = batches[filling];
    if (batch.count == 0) {
        batch.first_row = row;
        for (std::vector<double> *column :
             {&batch.times, &batch.walls, &batch.silence_keys, &batch.hours[0], &batch.hours[1]})
            column->resize(batch_rows);
        batch.values.resize(batch_rows);
        batch.silence_before.resize(batch_rows);
    }
    const std::size_t i = batch.count++;
    batch.times[i] = time;
    batch.walls[i] = wall;
    batch.values[i] = values;
    batch.silence_before[i] = taken > 0 && coverage->silence(time - last_time);
    batch.silence_keys[i] = (last_time + time) / 2;
    if (taken++ == 0)
        first_time = time;
    last_time = time;
    last_wall = wall;
    if (batch.count == batch_rows)
        dispatch();
}

void RunDigester::run(const std::vector<Task> &tasks, std::atomic<std::size_t> &left, Batch &batch,
                      const std::function<void()> &then)
{
    left = tasks.size();
    for (const Task &task : tasks) {
        workers.start([&task, &left, &batch, then] {
            task(batch);
            if (--left == 0)
                then();
        });
    }
}

void RunDigester::dispatch()
{
    Batch &batch = batches[filling];
    if (batch.count == 0)
        return;
    // The batch before is done with before this one starts: each task takes its rows in order.
    wait();
    in_flight = true;
    run(first_tasks, first_left, batch,
        [this, &batch] { run(hourly_tasks, hourly_left, batch, [this] { batch_done.release(); }); });
    filling = 1 - filling;
    batches[filling].count = 0;
}

void RunDigester::wait()
{
    if (in_flight)
        batch_done.acquire();
    in_flight = false;
}

RunDigest RunDigester::finish()
{
    if (!coverage) {
        start(steps.usual());
        for (const Held &h : held)
            take(h.row, h.time, h.wall, h.values);
        std::vector<Held>().swap(held);
    }
    dispatch();
    wait();
    RunDigest digest;
    digest.rows = taken;
    digest.first_time = first_time;
    digest.last_time = last_time;
    digest.last_wall = last_wall;
    digest.usual = steps.usual();
    digest.rule = *coverage;
    digest.figures = tallies.held.tally->figures(digest.usual);
    if (tallies.held.days)
        digest.days = tallies.held.days->days();
    digest.events = alarms.held.events;
    digest.active = alarms.held.monitor->active();
    digest.alarm_rules = alarm_rules;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        ChartLines chart{columns[c], {}};
        for (std::size_t i = 0; i < line_keys.size(); ++i)
            chart.lines.push_back({line_keys[i].first, line_keys[i].second, lines[c][i].held.points()});
        digest.charts.push_back(std::move(chart));
    }
    return digest;
}

bool RunDigester::rule_holds() const
{
    return !coverage || Coverage(steps.usual()).threshold() == coverage->threshold();
}
