#include "trend/day_figures.h"

#include <cmath>

namespace {

constexpr double day_seconds = 24 * 3600;

qint64 day_of(double wall)
{
    return qint64(std::floor(wall / day_seconds));
}

} // namespace

DayFigures DayTally::close(double next_time) const
{
    DayFigures day = current;
    ShiftTally ended = tally;
    if (!std::isnan(next_time)) {
        // The next day's first row, its readings left out: it only ends the time the day's last row covers and the
        // silence that begins on the day.
        std::array<float, channel_count> none;
        none.fill(std::nanf(""));
        ended.add(day.first_row + day.rows, next_time, none, std::nan(""), std::nan(""));
    }
    day.figures = ended.figures(usual, nullptr);
    day.figures.rows = day.rows;
    day.figures.last_time = last_time;
    return day;
}

void DayTally::add(std::size_t row, double time, double wall, const std::array<float, channel_count> &values,
                   double wbgt_hour, double outdoor_wbgt_hour)
{
    const qint64 day = day_of(wall);
    if (current.rows == 0 && done.empty()) {
        first_day = day;
        first_date = wall_clock(wall).date();
    } else if (day > current_day) {
        // A clock set back over midnight keeps its rows on the later day: days never go back.
        done.push_back(close(time));
        // Days the log has no row of stand between, each a day of silence.
        for (qint64 missing = current_day + 1; missing < day; ++missing) {
            DayFigures empty;
            empty.date = first_date.addDays(missing - first_day);
            empty.first_row = row;
            done.push_back(empty);
        }
        current = DayFigures();
    }
    if (current.rows == 0) {
        current.date = wall_clock(wall).date();
        current.first_row = row;
        current_day = day;
        tally = ShiftTally(rule, true, false);
    }
    tally.add(row, time, values, wbgt_hour, outdoor_wbgt_hour);
    ++current.rows;
    last_time = time;
}

std::vector<DayFigures> DayTally::days() const
{
    std::vector<DayFigures> days = done;
    if (current.rows > 0)
        days.push_back(close(std::nan("")));
    return days;
}
