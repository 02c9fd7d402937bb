#pragma once

#include "link/channels.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

// Where a reading stops standing for the time after it. Each reading covers the time until the next row, when that
// comes within the silence threshold: a minute, or three usual intervals where that is longer, so that a lost poll
// or two changes nothing the readings say. A longer gap is a silence: no reading covers it. The last row covers
// nothing yet. Every figure over time (the minutes in each zone, the minutes without a reading in range, an hour's
// coverage) and every silence follows this rule.
class Coverage {
public:
    explicit Coverage(double usual = 0) : limit(std::max(silence_floor, silence_intervals * usual)) {}

    // The longest gap between two rows that is not a silence, in seconds.
    double threshold() const { return limit; }

    // Whether a gap of `step` seconds from one row to the next is a silence.
    bool silence(double step) const { return step > limit; }

    // The seconds a reading followed by the next row `step` seconds later covers.
    double covered(double step) const { return silence(step) ? 0 : step; }

    static constexpr double silence_floor = 60;
    static constexpr double silence_intervals = 3;

private:
    double limit;
};

// Every finite value; for tests and for figures that are not readings.
constexpr PlausibleRange any_finite{-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};

// Rolling 60-minute average. At each row: the mean of the values within `range` of the rows whose time lies in
// the 60 minutes ending at that row, (t − 3600 s, t]. Silences, nan/inf and out-of-range values contribute
// nothing. It is only given (otherwise nan) when the values in the window cover at least 45 minutes under `rule`
// (each up to the next row in the window): the first 45 minutes of a run, and a window mostly made of silence,
// have no hourly average. Each average is the sum of the values in its own window: no value that left it leaves a
// trace.
std::vector<double> rolling_hour_average(const std::vector<double> &times, const std::vector<float> &values,
                                         const Coverage &rule, const PlausibleRange &range = any_finite);

// rolling_hour_average() a row at a time: each row's average as it comes, the same as working out the whole run
// again would give. It keeps only the rows of the last hour or two, so a run of any length costs the same.
class RollingHour {
public:
    explicit RollingHour(const PlausibleRange &range = any_finite) : range(range) {}

    // Takes in the next row, at `time` on a time line that never runs backwards, and returns its hourly average
    // (nan where there is none). `rule` must be the same for every row.
    double add(double time, float value, const Coverage &rule);

    // Appends to `averages` those of the rows of `times` and `values` after the ones it holds.
    void extend(const std::vector<double> &times, const std::vector<float> &values, const Coverage &rule,
                std::vector<double> &averages);

private:
    struct Row {
        double time;
        float value;
        // The seconds the row before covers with a value in range, up to this row.
        double cover;
    };
    // The row `index` of those taken in, which must still be held.
    const Row &held(std::size_t index) const { return rows[index - base]; }

    PlausibleRange range;
    // The rows from `base` on, of which the window [first, taken) is the last hour: the front [front_start, boundary)
    // with the sum from each of its rows to its end, worked out afresh each time the window leaves the old front
    // behind, and the back [boundary, taken), summed as rows come, so that no sum ever has a value taken out of it
    // again (a running sum that adds a spike and later subtracts it keeps what the spike absorbed). A window's
    // coverage is the sum of its rows' cover but the first's.
    std::vector<Row> rows;
    std::size_t base = 0;
    std::size_t taken = 0;
    std::size_t first = 0;
    std::size_t boundary = 0;
    // The front's sums count from this row.
    std::size_t front_start = 0;
    std::vector<double> front_sums;
    std::vector<std::size_t> front_counts;
    std::vector<double> front_cover;
    double back_sum = 0;
    std::size_t back_count = 0;
    double back_cover = 0;
};
