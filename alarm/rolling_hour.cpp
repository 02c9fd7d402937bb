#include "alarm/rolling_hour.h"

#include "log/large_pages.h"

#include <cmath>

namespace {

constexpr double hour = 3600;
// An hourly average needs values standing for this much of its hour.
constexpr double hour_coverage = 45 * 60;

} // namespace

void RollingHour::extend(const std::vector<double> &times, const std::vector<float> &values, const Coverage &rule,
                         std::vector<double> &averages)
{
    // Room as the log's own columns get it: an eighth more than the rows there are, whenever it runs out.
    if (averages.capacity() < times.size()) {
        averages.reserve(times.size() + times.size() / 8);
        advise_large_pages(averages);
    }
    // The seconds row j − 1 covers with a value in range, up to row j.
    const auto cover = [&](std::size_t j) {
        return j > 0 && range.holds(values[j - 1]) ? rule.covered(times[j] - times[j - 1]) : 0.0;
    };
    for (std::size_t i = averages.size(); i < times.size(); ++i) {
        if (range.holds(values[i])) {
            back_sum += values[i];
            ++back_count;
        }
        back_cover += cover(i);
        // A clock set back holds the time line still; it never runs backwards.
        while (first < i && times[first] <= times[i] - hour)
            ++first;
        if (first >= boundary) {
            front_start = first;
            boundary = i + 1;
            front_sums.assign(boundary - front_start, 0);
            front_counts.assign(boundary - front_start, 0);
            front_cover.assign(boundary - front_start, 0);
            double sum = 0;
            std::size_t count = 0;
            double covered = 0;
            for (std::size_t j = boundary; j-- > front_start;) {
                if (range.holds(values[j])) {
                    sum += values[j];
                    ++count;
                }
                covered += cover(j);
                front_sums[j - front_start] = sum;
                front_counts[j - front_start] = count;
                front_cover[j - front_start] = covered;
            }
            back_sum = 0;
            back_count = 0;
            back_cover = 0;
        }
        const double sum = front_sums[first - front_start] + back_sum;
        const std::size_t count = front_counts[first - front_start] + back_count;
        // The first row's cover is its row before's, which lies outside the window.
        const double covered = front_cover[first - front_start] - cover(first) + back_cover;
        averages.push_back(count > 0 && covered >= hour_coverage ? sum / double(count) : std::nan(""));
    }
}

std::vector<double> rolling_hour_average(const std::vector<double> &times, const std::vector<float> &values,
                                         const Coverage &rule, const PlausibleRange &range)
{
    std::vector<double> averages;
    RollingHour(range).extend(times, values, rule, averages);
    return averages;
}
