#pragma once

// A shift's log in the monitor's exact bytes, for benchmarks and screenshots: the tests' log fixture (the
// monitor's own header and row builders), a Thermal Work Limit that sinks into its buffer zone in the afternoon,
// and one silence.

#include "tests/support/log_fixture.h"

#include <QDateTime>
#include <QFile>

#include <cmath>

struct ShiftLogShape {
    QDateTime start;
    long long rows;
    int interval_s;
    // The instrument is silent for `silence_rows` rows from row `silence_from` on (none when 0).
    long long silence_from = 0;
    long long silence_rows = 0;
};

// Writes the log to `path`; false when it cannot be written.
inline bool write_shift_log(const QString &path, const ShiftLogShape &shape)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray out = log_header();
    constexpr double pi = 3.14159265358979;
    for (long long i = 0; i < shape.rows; ++i) {
        if (i >= shape.silence_from && i < shape.silence_from + shape.silence_rows)
            continue;
        const QDateTime when = shape.start.addSecs(i * shape.interval_s);
        const double hours = when.time().msecsSinceStartOfDay() / 3.6e6;
        // Heat builds to a peak at 14:00 and falls away; a small ripple stands for passing cloud and wind.
        const double heat = std::exp(-std::pow((hours - 14) / 3.2, 2)) + 0.03 * std::sin(double(i) / 37.0);
        const double wbgt = 23.5 + 7.5 * heat;
        const double twl = 275 - 150 * heat + 4 * std::sin(double(i) / 11.0);
        const Readings r{wbgt + 6,
                         wbgt - 1.5,
                         18 + 3 * heat,
                         twl,
                         wbgt + 8,
                         wbgt,
                         wbgt + 1.2 * heat,
                         wbgt + 5,
                         60 - 15 * heat,
                         wbgt + 5.5,
                         1012 - pi,
                         1.5 + std::sin(double(i) / 50.0),
                         std::fmod(200 + double(i) / 20.0, 360)};
        out += data_row(time_of_day_text(when.time()), r);
        if (out.size() > (8 << 20)) {
            if (file.write(out) != out.size())
                return false;
            out.clear();
        }
    }
    return file.write(out) == out.size() && file.flush();
}
