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
    for (const auto &[channel, hourly] : line_keys) {
        Line line{channel, hourly, {}, {}};
        if (hourly)
            line.rolling.emplace(plausible_ranges[channel]);
        for (const long long width : columns)
            line.charts.emplace_back(width);
        lines.push_back({std::move(line)});
    }
    alarms.held.monitor.emplace(alarm_rules, usual);
    tallies.held.tally.emplace(*coverage, report, report, kept_silences);
    if (report) {
        tallies.held.days.emplace(*coverage, usual);
        tallies.held.rolling[0].emplace(plausible_ranges[wbgt_channel]);
        tallies.held.rolling[1].emplace(plausible_ranges[outdoor_wbgt_channel]);
    }
    // A thread a task; their stacks small, since none needs much, and a process held to its address space still
    // has room for them.
    workers.setMaxThreadCount(int(lines.size()) + 1);
    workers.setStackSize(512 << 10);
}

template <typename F> void RunDigester::for_each(const Batch &batch, F &&f) const
{
    bool before = batch.row_before;
    double previous = batch.time_before;
    for_each_row(
        batch.rows,
        [&](std::size_t row, double time, double wall, const std::array<float, channel_count> &readings) {
            f(row, time, wall, readings, before && coverage->silence(time - previous), (previous + time) / 2);
            before = true;
            previous = time;
        },
        batch.from);
}

void RunDigester::draw(Line &line, const Batch &b) const
{
    const PlausibleRange &range = plausible_ranges[line.channel];
    for_each(b, [&](std::size_t, double time, double, const std::array<float, channel_count> &readings, bool silence,
                    double middle) {
        const float reading = readings[line.channel];
        // A value outside its channel's plausible range is a failed sensor's code: it breaks the line like nan.
        const double value = line.rolling           ? line.rolling->add(time, reading, *coverage)
                             : range.holds(reading) ? double(reading)
                                                    : std::nan("");
        for (RunLine &chart : line.charts)
            chart.add(time, value, silence, middle);
    });
}

void RunDigester::raise(Alarms &a, const Batch &b) const
{
    for_each(b, [&](std::size_t, double time, double, const std::array<float, channel_count> &v, bool, double) {
        const std::vector<AlarmEvent> raised =
            a.monitor->reading(time, v[twl_channel], v[wbgt_channel], v[outdoor_wbgt_channel]);
        a.events.insert(a.events.end(), raised.begin(), raised.end());
    });
}

void RunDigester::tally(Tallies &t, const Batch &b) const
{
    const std::size_t channels[2] = {wbgt_channel, outdoor_wbgt_channel};
    for_each(b,
             [&](std::size_t row, double time, double wall, const std::array<float, channel_count> &v, bool, double) {
                 // Every step forward is one of the run's, whatever rule the figures are worked out under.
                 if (t.seen > 0 && time > t.last_seen)
                     t.steps.add(time - t.last_seen);
                 ++t.seen;
                 t.last_seen = time;
                 double hours[2] = {std::nan(""), std::nan("")};
                 for (std::size_t h = 0; h < 2; ++h) {
                     if (t.rolling[h])
                         hours[h] = t.rolling[h]->add(time, v[channels[h]], *coverage);
                 }
                 t.tally->add(row, time, v, hours[0], hours[1]);
                 if (t.days)
                     t.days->add(row, time, wall, v, hours[0], hours[1]);
             });
}

double RunDigester::usual_of_held() const
{
    StepCounts held_steps;
    for (std::size_t i = 1; i < held.size(); ++i) {
        if (held[i].time > held[i - 1].time)
            held_steps.add(held[i].time - held[i - 1].time);
    }
    return held_steps.usual();
}

void RunDigester::add(const RowRead &row)
{
    if (coverage) {
        take(row.row, row.time, row.wall, row.values);
        return;
    }
    held.push_back({row.row, row.time, row.wall, row.values});
    if (held.size() < held_rows)
        return;
    start(usual_of_held());
    for (const Held &h : held)
        take(h.row, h.time, h.wall, h.values);
    std::vector<Held>().swap(held);
}

void RunDigester::add(const RowBlock &block)
{
    // The reader's last block of a read: done with all of them when this returns.
    if (block.count == 0) {
        dispatch();
        working.wait();
        return;
    }
    // Until the rule is known the rows are held, one at a time; the rest go to the tasks as they are.
    std::size_t from = 0;
    double first_time_taken = 0;
    double last_time_of_block = 0;
    double last_wall_of_block = 0;
    for_each_row(block, [&](std::size_t row, double time, double wall, const std::array<float, channel_count> &values) {
        if (!coverage) {
            add(RowRead{row, time, wall, values});
            ++from;
            return;
        }
        if (row == block.first_row + from)
            first_time_taken = time;
        last_time_of_block = time;
        last_wall_of_block = wall;
    });
    if (from == block.count)
        return;
    // The rows taken one at a time before these go first.
    dispatch();
    Batch &batch = batches[filling];
    begin_batch(batch);
    batch.rows = block;
    batch.from = from;
    batch.count = block.count - from;
    if (taken == 0)
        first_time = first_time_taken;
    taken += batch.count;
    last_time = last_time_of_block;
    last_wall = last_wall_of_block;
    dispatch();
}

void RunDigester::begin_batch(Batch &batch)
{
    batch.rows = {};
    batch.from = 0;
    batch.count = 0;
    batch.row_before = taken > 0;
    batch.time_before = last_time;
    batch.own_times.clear();
    batch.own_walls.clear();
    batch.own_values.clear();
    batch.own_readings.clear();
}

void RunDigester::take(std::size_t row, double time, double wall, const std::array<float, channel_count> &values)
{
    Batch &batch = batches[filling];
    if (batch.count == 0) {
        begin_batch(batch);
        batch.rows.first_row = row;
    }
    ++batch.count;
    batch.own_times.push_back(time);
    batch.own_walls.push_back(wall);
    batch.own_values.push_back(&batch.own_readings.emplace_back(values));
    if (taken++ == 0)
        first_time = time;
    last_time = time;
    last_wall = wall;
    if (batch.count == batch_rows)
        dispatch();
}

void RunDigester::dispatch()
{
    Batch &batch = batches[filling];
    if (batch.count == 0)
        return;
    if (!batch.rows.runs) {
        // Rows taken in one at a time: one run of them, listed.
        batch.own_run = RowRun();
        batch.own_run.count = batch.count;
        batch.own_run.times = batch.own_times.data();
        batch.own_run.walls = batch.own_walls.data();
        batch.own_run.listed_values = batch.own_values.data();
        batch.rows.count = batch.count;
        batch.rows.runs = &batch.own_run;
        batch.rows.run_count = 1;
    }
    // The batch before is done with before this one starts: each task takes its rows in order. A task a line, and
    // one for the alarms with the tallies: about as long as each other, so that none holds up the next batch.
    std::vector<std::function<void()>> tasks;
    for (Apart<Line> &line : lines)
        tasks.push_back([this, &line, &batch] { draw(line.held, batch); });
    tasks.push_back([this, &batch] {
        raise(alarms.held, batch);
        tally(tallies.held, batch);
    });
    // A few rows are quicker worked out here than handed to threads, which a short log then never starts.
    if (batch.count < inline_rows) {
        working.wait();
        for (const std::function<void()> &task : tasks)
            task();
    } else {
        working.start(workers, std::move(tasks));
    }
    filling = 1 - filling;
    batches[filling].count = 0;
}

RunDigest RunDigester::finish()
{
    if (!coverage) {
        start(usual_of_held());
        for (const Held &h : held)
            take(h.row, h.time, h.wall, h.values);
        std::vector<Held>().swap(held);
    }
    dispatch();
    working.wait();
    // Its threads go, and the room their stacks take, before anything is drawn.
    workers.waitForDone();
    RunDigest digest;
    digest.rows = taken;
    digest.first_time = first_time;
    digest.last_time = last_time;
    digest.last_wall = last_wall;
    digest.figures = tallies.held.tally->figures(run_usual());
    if (tallies.held.days)
        digest.days = tallies.held.days->days();
    digest.events = alarms.held.events;
    digest.active = alarms.held.monitor->active();
    digest.alarm_rules = alarm_rules;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        ChartLines chart{columns[c], {}};
        for (const Apart<Line> &line : lines)
            chart.lines.push_back({line.held.channel, line.held.hourly, line.held.charts[c].points()});
        digest.charts.push_back(std::move(chart));
    }
    return digest;
}

bool RunDigester::rule_holds() const
{
    return !coverage || Coverage(run_usual()).threshold() == coverage->threshold();
}
