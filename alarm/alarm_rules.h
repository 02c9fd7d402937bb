#pragma once

#include "alarm/rolling_hour.h"
#include "alarm/twl_zones.h"
#include "link/frame.h"

#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

// When an alarm is raised and cleared. Times are in seconds.
struct AlarmRules {
    // Covered time TWL must stay in Buffer or below (below 140 W/㎡), or in Withdrawal (below 115), to raise
    // that level.
    double hold = 120;
    // Covered time TWL must stay at or above the level's bound plus `margin` to leave the level.
    double clearing = 300;
    // W/㎡ above a zone's bound that TWL must reach before its time above counts towards clearing.
    double margin = 5;
    // The site's limit for the rolling 60-minute indoor or outdoor WBGT, in ℃; no WBGT alarm without one.
    std::optional<double> wbgt_limit;
    // Time without an accepted reading that raises the silence alarm.
    double silence = 300;
};

// What an alarm is about: TWL in Buffer or below (a warning), TWL in Withdrawal (critical), an hourly WBGT above
// the site's limit, or no reading.
enum class AlarmLevel { buffer, withdrawal, wbgt, silent };

enum class AlarmState { raised, cleared };

// "buffer", "withdrawal", "wbgt" or "silent".
QString alarm_level_name(AlarmLevel level);

// "raised" or "cleared".
QString alarm_state_name(AlarmState state);

// "2 min", "90 s": a duration of the rules as they print it.
QString alarm_duration_text(double seconds);

// The rules in one line, as a report or a configuration check states them: "zone: TWL below 140 W/㎡ (buffer) or
// below 115 W/㎡ (withdrawal) for 2 min, cleared at or above the bound plus 5 W/㎡ for 5 min; wbgt: hourly WBGT above
// 28 ℃; silent: no reading for 5 min" ("wbgt: off" without a limit).
QString alarm_rules_text(const AlarmRules &rules);

// One change of an alarm. The zone alarm is one alarm with a level: a change between Buffer and Withdrawal is a
// "raised" event with the new level, and only its end is "cleared".
struct AlarmEvent {
    AlarmState state = AlarmState::raised;
    AlarmLevel level = AlarmLevel::buffer;
    // When the rule was met, on the time line of the readings, and the reading that met it (its index among
    // those taken in; for the silence alarm the last reading before the silence).
    double time = 0;
    std::size_t reading = 0;
    // Since when what met the rule has held: the first reading of the hold or of the clearing time, the reading
    // that took the hourly WBGT over or back, the last reading before a silence.
    double since = 0;
    std::size_t since_reading = 0;
    // The TWL or the hourly WBGT of the reading that met the rule; for the silence alarm its seconds so far.
    double value = 0;
    // The rule that was met: "TWL below 140 W/㎡ for 2 min", "indoor WBGT hour above 28 ℃".
    QString rule;
};

// The alarms of one instrument, worked out a reading at a time: pure, no clock and no I/O of its own, so the
// logger feeds it readings as they come and the trend the rows of a log, and both get the same events.
// Time runs on the readings' own clock, never backwards: a time earlier than the last is taken as the last, which
// holds the time line still until the clock is past where it was, so a clock set back can neither raise nor clear
// an alarm, and a restart takes its alarms in force up with resume() rather than raising them again. Zone time counts
// as covered time (see Coverage): a silence adds nothing to a hold or a clearing time, and neither ends one.
// nan, infinite and out-of-range values neither raise nor clear a zone or WBGT alarm, and cover no time.
class AlarmMonitor {
public:
    // `usual` is the readings' usual interval, which sets the silence threshold of covered time.
    explicit AlarmMonitor(const AlarmRules &rules = {}, double usual = 0);

    // Takes in the next accepted reading at `time`; returns the events it caused, in order.
    std::vector<AlarmEvent> reading(double time, float twl, float wbgt, float outdoor_wbgt);
    std::vector<AlarmEvent> reading(double time, const Readings &values);

    // The time is `now` and no reading has come since the last: returns the silence alarm when it is due. The
    // first call before any reading starts the watch. The event's time is when the silence reached the rule's
    // time, whenever the call comes, so a logger that ticks and a trend that only sees rows agree.
    std::vector<AlarmEvent> tick(double now);

    // The raising event of each alarm in force: the zone alarm at its present level, WBGT, silence.
    std::vector<AlarmEvent> active() const;

    // Takes up an alarm that was in force before a restart, from its raising event, without an event: it is
    // neither raised again nor cleared until its own rule says so.
    void resume(const AlarmEvent &raised);

    const AlarmRules &rules() const { return rules_; }

private:
    // A stretch of valid readings that all meet a condition, and the time they cover.
    struct Run {
        bool on = false;
        double since = 0;
        std::size_t since_reading = 0;
        double covered = 0;
    };
    // One level of the zone alarm: raised below `bound` for the hold, cleared at or above bound + margin.
    struct ZoneLevel {
        double bound = 0;
        bool active = false;
        Run below;
        Run above;
    };

    void zone(double time, float twl, double cover, std::vector<AlarmEvent> &events);
    void hourly_wbgt(double time, float wbgt, float outdoor_wbgt, std::vector<AlarmEvent> &events);
    std::optional<AlarmLevel> zone_level() const;
    AlarmEvent event(AlarmState state, AlarmLevel level, double since, std::size_t since_reading, double value,
                     const QString &rule) const;

    AlarmRules rules_;
    Coverage coverage;
    // Buffer and below, then Withdrawal.
    std::array<ZoneLevel, 2> levels;
    bool twl_valid_before = false;

    // The hourly WBGTs, which keep only the readings of their last hours.
    std::array<RollingHour, 2> rolling;
    std::array<bool, 2> wbgt_above{};

    std::size_t taken = 0;
    double last_time = 0;
    bool watching = false;

    std::optional<AlarmEvent> zone_event;
    std::optional<AlarmEvent> wbgt_event;
    std::optional<AlarmEvent> silent_event;
    // The reading being taken in, while it is.
    double now = 0;
};
