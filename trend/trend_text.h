#pragma once

#include "alarm/log_alarms.h"
#include "trend/shift_figures.h"

#include <QDateTime>
#include <QString>

#include <cstddef>
#include <vector>

// The words and numbers varnek-trend shows, the same in the window, the picture and the report.

// The log's own wall-clock time of a chart key (its clock's reading counted as if it were UTC, as the time axis
// counts).
QDateTime time_at(double key);

// Whether `rows` run over more than one calendar day of their own clock, so times need their date.
bool spans_days(const LogRows &rows);

// The same for rows from `first_time` on the time line (the first row's clock reads the same) to a last row whose
// own clock read `last_wall`.
bool spans_days(double first_time, double last_wall);

// "14:05:30", or "15 Jul 14:05:30" with the date.
QString time_text(double key, bool with_date);

// "6 h 05 min", "12 min 30 s", "40 s": a duration for people.
QString duration_text(double seconds);

// A reading with two decimals and its unit, "28.40 ℃"; "nan", "inf" or "-inf" as they are.
QString reading_text(float value, const QString &unit);

// A figure with two decimals, or "–" where there is none.
QString figure_text(double value);

// A channel as charts and lists name it: "GLB Globe Temp (℃)".
QString channel_label(std::size_t channel);

// Where a TWL zone lies, in W/㎡: "below 115", "115 to under 140", "140 to under 220", "220 and above".
QString twl_zone_bounds(TwlZone zone);

// "1 row", "12 rows"; "1 silence"… the count with its noun, singular for one.
QString count_text(std::size_t count, const QString &one, const QString &many);

// The row nearest to `key` as one line: its time, and each of `channels` with its value and, for the WBGTs, its
// hourly average where there is one. Empty without rows.
QString row_readout(const LogRows &rows, const TrendFigures &figures, const std::vector<std::size_t> &channels,
                    double key);

// The rows a span keeps: "from Wednesday 15 July 2026, 06:00:00 to Wednesday 15 July 2026, 18:00:00", "from … on",
// "up to …"; empty for every row.
QString span_text(const LogSpan &span);

// An alarm event of `rows` as one line: "10:02:00 raised buffer: TWL 130.00 W/㎡ since 10:00:00 (TWL below 140 W/㎡
// for 2 min)".
QString alarm_event_text(const LogRows &rows, const AlarmEvent &event, bool with_date);

// The alarms in force after the last row, "buffer since 10:00:00, silent since 11:30:00"; empty for none.
QString active_alarms_text(const LogRows &rows, const std::vector<AlarmEvent> &active);
