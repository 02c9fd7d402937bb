#pragma once

#include "trend/shift_figures.h"

#include <QDate>

#include <vector>

// One calendar day of a run that spans several, by the log's own clock.
struct DayFigures {
    QDate date;
    // Its rows, [first_row, first_row + rows) of the run; none for a day the log has no row of.
    std::size_t first_row = 0;
    std::size_t rows = 0;
    // The day's zone minutes, lowest TWL, highest hourly WBGTs and silences, as the whole run's are worked out,
    // with the run's row numbers. The day's last row covers the time to the next day's first, and a silence is the
    // day's where it begins. Its channels' figures are not worked out.
    ShiftFigures figures;
};

// Each day from the first row's to the last row's, in order, with the figures of its rows, taken in a row at a
// time as the run's figures are.
class DayTally {
public:
    // Days under `rule` of a run whose usual interval is `usual`.
    DayTally(const Coverage &rule, double usual) : rule(rule), usual(usual) {}

    // Takes in the next row: `time` its place on the time line, `wall` its own clock's (LogRows::wall_time()),
    // with its readings and hourly averages.
    void add(std::size_t row, double time, double wall, const std::array<float, channel_count> &values,
             double wbgt_hour, double outdoor_wbgt_hour);

    // The days of the rows taken in.
    std::vector<DayFigures> days() const;

private:
    DayFigures close(double next_time) const;

    Coverage rule;
    double usual;
    std::vector<DayFigures> done;
    // The day being taken in: its first row and wall clock's day number, and its figures so far.
    DayFigures current;
    qint64 current_day = 0;
    qint64 first_day = 0;
    QDate first_date;
    ShiftTally tally;
    double last_time = 0;
};
