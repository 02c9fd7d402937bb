/*
 * Turns a stream of readings into events for three alarms: the TWL zone, the hourly WBGT and
 * silence. reading() holds the time line, lets tick() raise a silence that fell due before this
 * reading, clears it, then runs zone() and, with a limit set, hourly_wbgt(). These use last_time
 * and taken as the reading before left them, so both move on only at the end. The event that
 * raised each alarm is kept while it is in force; active() lists these and resume() puts one back.
 */
#include "alarm/alarm_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr std::array<std::size_t, 2> wbgt_channels{wbgt_channel, outdoor_wbgt_channel};
constexpr std::size_t buffer_level = 0;
constexpr std::size_t withdrawal_level = 1;

// A run the next valid reading goes on with (`meets`) or ends.
template <typename Run> void follow(Run &run, bool meets, double time, std::size_t reading)
{
    // Only `on` is dropped here; the old start and cover stay until the next run overwrites them.
    // A new run starts with nothing covered, because a reading covers only the time after it.
    if (!meets)
        run.on = false;
    else if (!run.on)
        run = {true, time, reading, 0};
}

QString watts(double value)
{
    return QString::number(value) + QLatin1Char(' ') + data_config[twl_channel].unit;
}

QString degrees(double value)
{
    return QString::number(value) + QLatin1Char(' ') + data_config[wbgt_channel].unit;
}

} // namespace

QString alarm_level_name(AlarmLevel level)
{
    switch (level) {
    case AlarmLevel::buffer:
        return QStringLiteral("buffer");
    case AlarmLevel::withdrawal:
        return QStringLiteral("withdrawal");
    case AlarmLevel::wbgt:
        return QStringLiteral("wbgt");
    case AlarmLevel::silent:
        return QStringLiteral("silent");
    }
    return {};
}

QString alarm_state_name(AlarmState state)
{
    return state == AlarmState::raised ? QStringLiteral("raised") : QStringLiteral("cleared");
}

QString alarm_duration_text(double seconds)
{
    if (seconds >= 60 && std::fmod(seconds, 60) == 0)
        return QString::number(seconds / 60) + QStringLiteral(" min");
    return QString::number(seconds) + QStringLiteral(" s");
}

QString alarm_rules_text(const AlarmRules &rules)
{
    return QStringLiteral("zone: TWL below %1 (buffer) or below %2 (withdrawal) for %3, cleared at or above the "
                          "bound plus %4 for %5; wbgt: %6; silent: no reading for %7")
        .arg(watts(twl_acclimatisation_from), watts(twl_buffer_from), alarm_duration_text(rules.hold),
             watts(rules.margin), alarm_duration_text(rules.clearing),
             rules.wbgt_limit ? QStringLiteral("hourly WBGT above ") + degrees(*rules.wbgt_limit)
                              : QStringLiteral("off"),
             alarm_duration_text(rules.silence));
}

AlarmMonitor::AlarmMonitor(const AlarmRules &rules, double usual)
    : rules_(rules), coverage(usual), rolling{RollingHour(plausible_ranges[wbgt_channel]),
                                              RollingHour(plausible_ranges[outdoor_wbgt_channel])}
{
    levels[buffer_level].bound = twl_acclimatisation_from;
    levels[withdrawal_level].bound = twl_buffer_from;
}

std::vector<AlarmEvent> AlarmMonitor::reading(double time, const Readings &values)
{
    return reading(time, float(values[twl_channel]), float(values[wbgt_channel]), float(values[outdoor_wbgt_channel]));
}

std::vector<AlarmEvent> AlarmMonitor::reading(double time, float twl, float wbgt, float outdoor_wbgt)
{
    // A clock set back holds the time line still; it never runs backwards.
    if (watching && time < last_time)
        time = last_time;
    // Must come before last_time moves, since it measures the gap from the reading before. With a
    // silence of 300 s, a last reading at 100 and this one at 500, it raises the alarm for 400,
    // and the clearing below gives 400 s as the silence's length.
    std::vector<AlarmEvent> events = tick(time);
    now = time;
    if (silent_event) {
        events.push_back(event(AlarmState::cleared, AlarmLevel::silent, silent_event->since,
                               silent_event->since_reading, time - silent_event->since,
                               QStringLiteral("a reading again")));
        silent_event.reset();
    }
    // Before the first reading last_time is only where tick() started the watch, so there is no
    // reading yet to cover the gap.
    const double cover = taken > 0 ? coverage.covered(time - last_time) : 0;
    zone(time, twl, cover, events);
    if (rules_.wbgt_limit)
        hourly_wbgt(time, wbgt, outdoor_wbgt, events);
    last_time = time;
    watching = true;
    ++taken;
    return events;
}

std::vector<AlarmEvent> AlarmMonitor::tick(double at)
{
    if (!watching) {
        watching = true;
        last_time = at;
        return {};
    }
    // Raised once per silence, and only past the limit: a gap of exactly `silence` seconds does
    // not count yet.
    if (silent_event || !(at - last_time > rules_.silence))
        return {};
    const std::size_t last = taken > 0 ? taken - 1 : 0;
    // Filled in by hand because event() would stamp it with `now` and `taken`, which belong to a
    // reading, not to the moment the silence fell due.
    AlarmEvent raised{AlarmState::raised,
                      AlarmLevel::silent,
                      last_time + rules_.silence,
                      last,
                      last_time,
                      last,
                      rules_.silence,
                      QStringLiteral("no reading for ") + alarm_duration_text(rules_.silence)};
    silent_event = raised;
    return {raised};
}

std::optional<AlarmLevel> AlarmMonitor::zone_level() const
{
    if (levels[withdrawal_level].active)
        return AlarmLevel::withdrawal;
    if (levels[buffer_level].active)
        return AlarmLevel::buffer;
    return std::nullopt;
}

void AlarmMonitor::zone(double time, float twl, double cover, std::vector<AlarmEvent> &events)
{
    // The time up to this reading is the reading before's: it counts when that one was valid, whatever this is.
    if (twl_valid_before) {
        // Added before follow() judges this reading. With a hold of 120 s, readings of 130 at 0,
        // 30, 60, 90 and 120 s bring the buffer run to 120 on the last one, which raises the alarm
        // with `since` 0.
        for (ZoneLevel &level : levels) {
            if (level.below.on)
                level.below.covered += cover;
            if (level.above.on)
                level.above.covered += cover;
        }
    }
    twl_valid_before = plausible_ranges[twl_channel].holds(twl);
    // An invalid value leaves runs and levels as they are, so the next valid reading can carry on
    // a run, short of the time the invalid one stood for.
    if (!twl_valid_before)
        return;
    // Compared as plain flags on every reading: an optional level returned by value is stored in parts and read
    // back whole, which stalls each call.
    const std::array<bool, 2> active_before{levels[buffer_level].active, levels[withdrawal_level].active};
    for (ZoneLevel &level : levels) {
        // Followed before the test, so a reading that breaks a run cannot raise or clear on the
        // time it had gathered. Between the bound and the bound plus margin, such as 142 for
        // buffer with a margin of 5, neither run is on.
        follow(level.below, twl < level.bound, time, taken);
        follow(level.above, twl >= level.bound + rules_.margin, time, taken);
        if (!level.active && level.below.on && level.below.covered >= rules_.hold)
            level.active = true;
        else if (level.active && level.above.on && level.above.covered >= rules_.clearing)
            level.active = false;
    }
    if (levels[buffer_level].active == active_before[0] && levels[withdrawal_level].active == active_before[1])
        return;
    const std::optional<AlarmLevel> before = active_before[1]   ? std::optional(AlarmLevel::withdrawal)
                                             : active_before[0] ? std::optional(AlarmLevel::buffer)
                                                                : std::nullopt;
    const std::optional<AlarmLevel> after = zone_level();
    if (after == before)
        return;
    const auto above_rule = [&](const ZoneLevel &level) {
        return QStringLiteral("TWL at or above ") + watts(level.bound + rules_.margin) + QStringLiteral(" for ") +
               alarm_duration_text(rules_.clearing);
    };
    // The alarm ends only on leaving buffer, so that run explains it even when withdrawal ends at
    // the same reading: after a jump from 100 to a steady 200, the event is a cleared withdrawal
    // with buffer's rule.
    if (!after) {
        const Run &run = levels[buffer_level].above;
        events.push_back(
            event(AlarmState::cleared, *before, run.since, run.since_reading, twl, above_rule(levels[buffer_level])));
        zone_event.reset();
        return;
    }
    if (before == AlarmLevel::withdrawal) {
        const Run &run = levels[withdrawal_level].above;
        events.push_back(
            event(AlarmState::raised, *after, run.since, run.since_reading, twl, above_rule(levels[withdrawal_level])));
    } else {
        const ZoneLevel &level = levels[*after == AlarmLevel::withdrawal ? withdrawal_level : buffer_level];
        events.push_back(event(AlarmState::raised, *after, level.below.since, level.below.since_reading, twl,
                               QStringLiteral("TWL below ") + watts(level.bound) + QStringLiteral(" for ") +
                                   alarm_duration_text(rules_.hold)));
    }
    zone_event = events.back();
}

void AlarmMonitor::hourly_wbgt(double time, float wbgt, float outdoor_wbgt, std::vector<AlarmEvent> &events)
{
    const std::array<float, 2> values{wbgt, outdoor_wbgt};
    const bool before = wbgt_above[0] || wbgt_above[1];
    double highest = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < 2; ++c) {
        const double hour = rolling[c].add(time, values[c], coverage);
        // Without a valid value and a known hour the channel's flag stays as it was, so a gap in
        // the data cannot clear the alarm. An event needs a flag to change, so `highest` is finite
        // whenever it is reported.
        if (!plausible_ranges[wbgt_channels[c]].holds(values[c]) || !std::isfinite(hour))
            continue;
        wbgt_above[c] = hour > *rules_.wbgt_limit;
        highest = std::max(highest, hour);
    }
    const bool after = wbgt_above[0] || wbgt_above[1];
    const QString limit = degrees(*rules_.wbgt_limit);
    // Both channels share one alarm: a second channel going over later causes no event, and it
    // clears only when neither is above.
    if (after && !before) {
        const QString which = wbgt_above[0] && wbgt_above[1] ? QStringLiteral("indoor and outdoor")
                              : wbgt_above[0]                ? QStringLiteral("indoor")
                                                             : QStringLiteral("outdoor");
        events.push_back(event(AlarmState::raised, AlarmLevel::wbgt, time, taken, highest,
                               which + QStringLiteral(" WBGT hour above ") + limit));
        wbgt_event = events.back();
    } else if (before && !after) {
        events.push_back(event(AlarmState::cleared, AlarmLevel::wbgt, time, taken, highest,
                               QStringLiteral("WBGT hours at or below ") + limit));
        wbgt_event.reset();
    }
}

AlarmEvent AlarmMonitor::event(AlarmState state, AlarmLevel level, double since, std::size_t since_reading,
                               double value, const QString &rule) const
{
    // Meant for use within reading(), which sets `now` and has not yet counted the reading, so
    // `taken` is its index.
    return {state, level, now, taken, since, since_reading, value, rule};
}

std::vector<AlarmEvent> AlarmMonitor::active() const
{
    std::vector<AlarmEvent> events;
    for (const std::optional<AlarmEvent> *alarm : {&zone_event, &wbgt_event, &silent_event}) {
        if (*alarm)
            events.push_back(**alarm);
    }
    return events;
}

void AlarmMonitor::resume(const AlarmEvent &raised)
{
    switch (raised.level) {
    case AlarmLevel::withdrawal:
        levels[withdrawal_level].active = true;
        // Withdrawal implies buffer: without that flag too, leaving withdrawal would end the alarm
        // instead of stepping down to buffer. No run is taken up, so clearing needs its full time
        // from here.
        [[fallthrough]];
    case AlarmLevel::buffer:
        levels[buffer_level].active = true;
        zone_event = raised;
        break;
    case AlarmLevel::wbgt:
        // The event has no field for the channel, so both count as above until each one's own hour
        // is known to be at or below the limit.
        wbgt_above = {true, true};
        wbgt_event = raised;
        break;
    case AlarmLevel::silent:
        silent_event = raised;
        break;
    }
}
