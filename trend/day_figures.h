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
    // with row numbers counted from first_row. The day's last row covers the time to the next day's first, and a
    // silence is the day's where it begins. Its channels' figures are not worked out.
    ShiftFigures figures;
};

// Each day from the first row's to the last row's, in order, with the figures of its rows; `figures` are the
// run's.
std::vector<DayFigures> day_figures(const LogRows &rows, const TrendFigures &figures);
