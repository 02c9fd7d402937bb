#include "alarm/rolling_hour.h"

#include "log/large_pages.h"

#include <cmath>

namespace {

constexpr double hour = 3600;
// An hourly average needs values standing for this much of its hour.
constexpr double hour_coverage = 45 * 60;

} // namespace

double RollingHour::add(double time, float value, const Coverage &rule)
{
    const std::size_t i = taken++;
    if (range.holds(value)) {
        back_sum += value;
        ++back_count;
    }
    const double cover = i > 0 && range.holds(rows.back().value) ? rule.covered(time - rows.back().time) : 0.0;
    back_cover += cover;
    // Written in place: a row made aside and copied in is stored in parts and read back whole, which stalls the
    // copy on every row.
    Row &row = rows.emplace_back();
    row.time = time;
    row.value = value;
    row.cover = cover;
    // A clock set back holds the time line still; it never runs backwards.
    while (first < i && held(first).time <= time - hour)
        ++first;
    if (first >= boundary) {
        // The rows before the window are done with; the room they took is used again once they are half the rows.
        if (first - base > rows.size() / 2) {
            rows.erase(rows.begin(), rows.begin() + std::ptrdiff_t(first - base));
            base = first;
        }
        boundary = i + 1;
        const std::size_t size = boundary - first;
        front_sums.assign(size, 0);
        front_counts.assign(size, 0);
        front_cover.assign(size, 0);
        double sum = 0;
        std::size_t count = 0;
        double covered = 0;
        for (std::size_t j = boundary; j-- > first;) {
            const Row &row = held(j);
            if (range.holds(row.value)) {
                sum += row.value;
                ++count;
            }
            covered += row.cover;
            front_sums[j - first] = sum;
            front_counts[j - first] = count;
            front_cover[j - first] = covered;
        }
        front_start = first;
        back_sum = 0;
        back_count = 0;
        back_cover = 0;
    }
    const double sum = front_sums[first - front_start] + back_sum;
    const std::size_t count = front_counts[first - front_start] + back_count;
    // The first row's cover is its row before's, which lies outside the window.
    const double covered = front_cover[first - front_start] - held(first).cover + back_cover;
    return count > 0 && covered >= hour_coverage ? sum / double(count) : std::nan("");
}

void RollingHour::extend(const std::vector<double> &times, const std::vector<float> &values, const Coverage &rule,
                         std::vector<double> &averages)
{
    // Room as the log's own columns get it: an eighth more than the rows there are, whenever it runs out.
    if (averages.capacity() < times.size()) {
        averages.reserve(times.size() + times.size() / 8);
        advise_large_pages(averages);
    }
    for (std::size_t i = averages.size(); i < times.size(); ++i)
        averages.push_back(add(times[i], values[i], rule));
}

std::vector<double> rolling_hour_average(const std::vector<double> &times, const std::vector<float> &values,
                                         const Coverage &rule, const PlausibleRange &range)
{
    std::vector<double> averages;
    RollingHour(range).extend(times, values, rule, averages);
    return averages;
}
