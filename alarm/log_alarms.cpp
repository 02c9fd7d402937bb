/*
 * Replays a log's rows through an AlarmMonitor and lays the resulting events out as episodes.
 * extend() keeps its place between calls and feeds only new rows; row and reading indexes start at
 * 0 together, which lets the wall-time functions look an event's readings up in the rows.
 */
#include "alarm/log_alarms.h"

#include <optional>

std::vector<AlarmEpisode> alarm_episodes(const std::vector<AlarmEvent> &events, double end)
{
    std::vector<AlarmEpisode> episodes;
    // The open episode of the zone, WBGT and silence alarms.
    std::array<std::optional<std::size_t>, 3> open;
    const auto alarm_of = [](AlarmLevel level) {
        // Buffer and withdrawal share a slot, so a change of level closes one episode and opens
        // the next at the same time.
        return level == AlarmLevel::wbgt ? 1 : level == AlarmLevel::silent ? 2 : 0;
    };
    for (const AlarmEvent &event : events) {
        std::optional<std::size_t> &current = open[std::size_t(alarm_of(event.level))];
        if (current) {
            episodes[*current].to = event.time;
            episodes[*current].open = false;
            current.reset();
        }
        if (event.state == AlarmState::raised) {
            // An index, since push_back() may move the episodes.
            current = episodes.size();
            episodes.push_back({event.level, event.time, end, true});
        }
    }
    return episodes;
}

double alarm_wall_time(const LogRows &rows, const AlarmEvent &event)
{
    return rows.wall_time(event.reading, event.time);
}

double alarm_since_wall_time(const LogRows &rows, const AlarmEvent &event)
{
    return rows.wall_time(event.since_reading, event.since);
}

bool LogAlarms::extend(const LogRows &rows, double usual)
{
    const double now_threshold = Coverage(usual).threshold();
    // Thresholds are compared, not intervals: `usual` going from 10 to 20 leaves both at 60 s and
    // restarts nothing.
    const bool again = taken > 0 && (now_threshold != threshold || rows.size() < taken);
    if (again || taken == 0) {
        monitor = AlarmMonitor(rules_, usual);
        found.clear();
        taken = 0;
    }
    threshold = now_threshold;
    const std::vector<float> &twl = rows.values[twl_channel];
    const std::vector<float> &wbgt = rows.values[wbgt_channel];
    const std::vector<float> &outdoor = rows.values[outdoor_wbgt_channel];
    for (; taken < rows.size(); ++taken) {
        const std::vector<AlarmEvent> events =
            monitor.reading(rows.times[taken], twl[taken], wbgt[taken], outdoor[taken]);
        found.insert(found.end(), events.begin(), events.end());
    }
    return again;
}
