#include "trend/day_figures.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double day_seconds = 24 * 3600;

qint64 day_of(double wall)
{
    return qint64(std::floor(wall / day_seconds));
}

// Rows [first, end) as a run of their own, followed by the next day's first row where there is one: with its
// readings left out, it only ends the time the day's last row covers and the silence that begins on the day.
DayFigures figures_of_day(const LogRows &rows, const TrendFigures &run, std::size_t first, std::size_t end)
{
    const std::size_t last = std::min(end + 1, rows.size());
    LogRows day;
    day.times.assign(rows.times.begin() + std::ptrdiff_t(first), rows.times.begin() + std::ptrdiff_t(last));
    std::vector<double> wbgt_hour(run.wbgt_hour.begin() + std::ptrdiff_t(first),
                                  run.wbgt_hour.begin() + std::ptrdiff_t(last));
    std::vector<double> outdoor_hour(run.outdoor_wbgt_hour.begin() + std::ptrdiff_t(first),
                                     run.outdoor_wbgt_hour.begin() + std::ptrdiff_t(last));
    for (std::size_t c = 0; c < channel_count; ++c) {
        const std::vector<float> &values = rows.values[c];
        if (values.size() < last)
            continue;
        day.values[c].assign(values.begin() + std::ptrdiff_t(first), values.begin() + std::ptrdiff_t(last));
        if (last > end)
            day.values[c].back() = std::nanf("");
    }
    if (last > end) {
        wbgt_hour.back() = std::nan("");
        outdoor_hour.back() = std::nan("");
    }
    // The channels' figures are the whole run's business; an empty tally spares working them out again.
    const ChannelTallies none;
    DayFigures figures;
    figures.date = wall_clock(rows.wall_time(first)).date();
    figures.first_row = first;
    figures.rows = end - first;
    figures.figures = shift_figures(day, run.usual, wbgt_hour, outdoor_hour, &none);
    figures.figures.rows = end - first;
    figures.figures.last_time = rows.times[end - 1];
    return figures;
}

} // namespace

std::vector<DayFigures> day_figures(const LogRows &rows, const TrendFigures &figures)
{
    std::vector<DayFigures> days;
    if (rows.size() == 0)
        return days;
    std::size_t first = 0;
    qint64 current = day_of(rows.wall_time(0));
    const QDate first_date = wall_clock(rows.wall_time(0)).date();
    const auto close_day = [&](std::size_t end) {
        days.push_back(figures_of_day(rows, figures, first, end));
        first = end;
    };
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // A clock set back over midnight keeps its rows on the later day: days never go back.
        const qint64 day = day_of(rows.wall_time(i));
        if (day <= current)
            continue;
        close_day(i);
        // Days the log has no row of stand between, each a day of silence.
        for (qint64 missing = current + 1; missing < day; ++missing) {
            DayFigures empty;
            empty.date = first_date.addDays(missing - day_of(rows.wall_time(0)));
            empty.first_row = i;
            days.push_back(empty);
        }
        current = day;
    }
    close_day(rows.size());
    return days;
}
