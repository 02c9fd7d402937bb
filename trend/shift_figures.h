#pragma once

#include "log/log_reader.h"

#include <QString>

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

// The zones published with the Thermal Work Limit method, in W/㎡.
enum class TwlZone { withdrawal, buffer, acclimatisation, unrestricted };

constexpr double twl_buffer_from = 115;
constexpr double twl_acclimatisation_from = 140;
constexpr double twl_unrestricted_from = 220;
constexpr std::size_t twl_zone_count = 4;

// The zone of a Thermal Work Limit: withdrawal below 115, buffer from 115, acclimatisation from 140,
// unrestricted from 220; nothing for nan and infinities.
std::optional<TwlZone> twl_zone(double twl);

// "Withdrawal", "Buffer", "Acclimatisation" or "Unrestricted".
QString twl_zone_name(TwlZone zone);

// The run's usual interval: the median step between consecutive rows that moved forward, in seconds; 0 with
// fewer than two such rows.
double usual_interval(const std::vector<double> &times);

// A silence: no row for more than twice the usual interval between row `before` and the next one.
struct Silence {
    std::size_t before;
    double seconds;
};

// The silences of a run, in order.
std::vector<Silence> find_silences(const std::vector<double> &times, double usual);

// Every finite value; for tests and for figures that are not readings.
constexpr PlausibleRange any_finite{-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};

// Rolling 60-minute average. At each row: the mean of the values within `range` of the rows whose time lies in
// the 60 minutes ending at that row, (t − 3600 s, t]. Silences, nan/inf and out-of-range values contribute
// nothing. It is only given (otherwise nan) when the values in the window stand for at least 45 minutes, at one
// usual interval each: the first 45 minutes of a run, and a window mostly made of silence, have no hourly
// average. Each average is the sum of the values in its own window: no value that left it leaves a trace.
std::vector<double> rolling_hour_average(const std::vector<double> &times, const std::vector<float> &values,
                                         double usual, const PlausibleRange &range = any_finite);

// Minimum, mean and maximum of a channel's values within its plausible range, and how many values were nan,
// ±inf or out of range (finite but outside it), with the rows of the first and last out of range.
struct ChannelFigures {
    double min = 0;
    double mean = 0;
    double max = 0;
    std::size_t finite = 0;
    std::size_t nan = 0;
    std::size_t infinite = 0;
    std::size_t out_of_range = 0;
    std::size_t first_out_of_range = 0;
    std::size_t last_out_of_range = 0;
};

// The figures of one channel's values.
ChannelFigures channel_figures(const std::vector<float> &values, const PlausibleRange &range = any_finite);

// The mean direction of angles in degrees: the direction of the mean of their unit vectors, and that mean's
// length (1 when all agree, near 0 when they cancel out). Nothing without a value in range.
struct DirectionFigures {
    double mean = 0;
    double resultant = 0;
    bool found = false;
};

// Below this resultant length the directions cancel out and the mean direction says nothing: "variable".
constexpr double variable_direction = 0.1;

// The mean direction of the values within `range`.
DirectionFigures direction_figures(const std::vector<float> &degrees, const PlausibleRange &range);

// A value and the row it was seen at.
struct Extreme {
    double value = 0;
    double time = 0;
    bool found = false;
    std::size_t row = 0;
};

// Everything the shift report states about a run.
struct ShiftFigures {
    std::size_t rows = 0;
    double first_time = 0;
    double last_time = 0;
    double usual = 0;
    std::vector<Silence> silences;
    double silence_total = 0;
    double silence_longest = 0;
    std::array<ChannelFigures, channel_count> channels;
    DirectionFigures wind_direction;
    // Each row with a TWL in range stands for one usual interval; silences count in no zone.
    std::array<double, twl_zone_count> zone_minutes{};
    // The first row that reached the lowest TWL.
    Extreme lowest_twl;
    Extreme highest_wbgt_hour;
    Extreme highest_outdoor_wbgt_hour;
};

// The figures of the rows read; `wbgt_hour` and `outdoor_wbgt_hour` are their rolling_hour_average().
ShiftFigures shift_figures(const LogRows &rows, double usual, const std::vector<double> &wbgt_hour,
                           const std::vector<double> &outdoor_wbgt_hour);

// What the window and the report draw beside the rows: the usual interval, silences and hourly averages.
struct TrendFigures {
    double usual = 0;
    std::vector<Silence> silences;
    std::vector<double> wbgt_hour;
    std::vector<double> outdoor_wbgt_hour;
};

// Works out the usual interval, silences and hourly averages of `rows`.
TrendFigures trend_figures(const LogRows &rows);

// Whether more than a tenth of the lines after the header were skipped.
bool skipped_much(const LogReader &reader);
