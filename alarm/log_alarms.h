#pragma once

#include "alarm/alarm_rules.h"
#include "log/log_reader.h"

#include <cstddef>
#include <vector>

// A stretch of one alarm at one level on the rows' time line: from the event that raised it (or changed its level)
// to the next event of the same alarm, or to the last row while it is still in force (`open`).
struct AlarmEpisode {
    AlarmLevel level;
    double from;
    double to;
    bool open;
};

// The episodes of `events`, in the order they began; `end` is the last row's time.
std::vector<AlarmEpisode> alarm_episodes(const std::vector<AlarmEvent> &events, double end);

// The wall-clock time of `event` (see LogRows::wall_time()), for the rows it came from.
double alarm_wall_time(const LogRows &rows, const AlarmEvent &event);

// The wall-clock time the event's `since` stands for.
double alarm_since_wall_time(const LogRows &rows, const AlarmEvent &event);

// The alarm events of a log's rows, each row an accepted reading in order, kept up to date as the log grows.
class LogAlarms {
public:
    explicit LogAlarms(const AlarmRules &rules = {}) : rules_(rules), monitor(rules) {}

    // Takes in the rows of `rows` after those taken in, under the silence threshold of the run's usual interval
    // `usual` (see Coverage); when that threshold changed, or the rows are fewer than before (a log read again),
    // all the rows again. Returns true when it began again.
    bool extend(const LogRows &rows, double usual);

    // The events of the rows taken in, in order.
    const std::vector<AlarmEvent> &events() const { return found; }

    // The raising event of each alarm in force after the last row.
    std::vector<AlarmEvent> active() const { return monitor.active(); }

    const AlarmRules &rules() const { return rules_; }

private:
    AlarmRules rules_;
    AlarmMonitor monitor;
    double threshold = -1;
    std::size_t taken = 0;
    std::vector<AlarmEvent> found;
};
