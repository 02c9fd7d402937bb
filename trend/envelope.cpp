/*
 * Thins readings to the few points each chart column can show, keeping the breaks between them.
 * Points that the inline Envelope::add() does not take itself go to add_slowly(), which picks the
 * column, flushes the finished one into `done` and places any pending break. A break stays pending
 * in `broken` and `break_key` until the next finite reading, so a row of failed readings gives one
 * break point, not many. RunLine, GrowingEnvelope and the two envelope functions at the end all
 * feed this one class and differ in how they choose the grid and which rows they pass.
 */
#include "trend/envelope.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

constexpr double no_value = std::numeric_limits<double>::quiet_NaN();

} // namespace

// Takes in a piece that came later than this one, so `first` stays and `last` is replaced. Merging
// into an empty piece copies `break_before` too, which is why close_piece() sets that field again
// afterwards.
void Envelope::Piece::merge(const Piece &other)
{
    if (other.count == 0)
        return;
    if (count == 0) {
        *this = other;
        return;
    }
    // Strict comparisons keep the earliest of equal extremes, as Piece::add() does.
    if (other.low.value < low.value)
        low = other.low;
    if (other.high.value > high.value)
        high = other.high;
    last = other.last;
    count += other.count;
}

void Envelope::Piece::put(std::vector<EnvelopePoint> &out) const
{
    if (count == 0)
        return;
    std::array<Seen, 4> seen{first, low, high, last};
    // One reading can fill several of the four roles, and its index tells. Sorting by index
    // restores the order of arrival and puts the repeats side by side: for values 5, 2, 9 the last
    // is also the highest, so three points go out.
    std::sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) { return a.index < b.index; });
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (i == 0 || seen[i].index != seen[i - 1].index)
            out.push_back({seen[i].key, seen[i].value});
    }
}

// The column's first piece stays as it is, and so does its last; the ones between are folded into one.
void Envelope::Column::close_piece()
{
    if (open.count == 0)
        return;
    if (head.count == 0) {
        head = open;
    } else {
        // With pieces A, B, C, D closed in turn, head is A, middle is B and C together, and tail
        // is D. The middle keeps the break ahead of B; the one between B and C is dropped. The key
        // is read before merge() can overwrite it.
        const double break_before = middle.count ? middle.break_before : tail.break_before;
        middle.merge(tail);
        middle.break_before = break_before;
        tail = open;
    }
    open = Piece();
}

// Writes only closed pieces: what is still in `open` is left out, so callers run close_piece()
// first.
void Envelope::Column::put(std::vector<EnvelopePoint> &out) const
{
    if (leading_break)
        out.push_back({head.break_before, no_value});
    head.put(out);
    if (middle.count) {
        out.push_back({middle.break_before, no_value});
        middle.put(out);
    }
    if (tail.count) {
        out.push_back({tail.break_before, no_value});
        tail.put(out);
    }
}

Envelope::Envelope(double origin, double width, long long columns) : origin(origin), width(width), columns(columns) {}

long long Envelope::column_of(double key) const
{
    // add_slowly() has already counted the point, so `added` differs for each one and every
    // reading gets a column to itself.
    if (!(width > 0))
        return static_cast<long long>(added);
    const double column = std::floor((key - origin) / width);
    // Keys left of the view share column -1 and keys right of it share column `columns`. With
    // `columns` at 0 the grid has no ends.
    if (columns > 0)
        return static_cast<long long>(std::clamp(column, -1.0, double(columns)));
    return static_cast<long long>(column);
}

double Envelope::first_key_beyond(long long index) const
{
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // The column right of the view has no far edge, so later rising keys stay on the quick path.
    if (columns > 0 && index >= columns)
        return infinity;
    // Where the grid puts the edge, then to the very key at which column_of() moves on, a step or two away. Where a
    // few steps do not reach it (keys near zero, where doubles lie dense), there is no edge to compare with.
    double key = origin + double(index + 1) * width;
    for (int step = 0; step < 8 && column_of(key) > index; ++step)
        key = std::nextafter(key, -infinity);
    for (int step = 0; step < 16 && column_of(key) <= index; ++step)
        key = std::nextafter(key, infinity);
    // Accepted only if the key just below still belongs to the column. Otherwise -inf makes the
    // quick test in add() fail for each point, which costs time but not correctness.
    return column_of(key) > index && column_of(std::nextafter(key, -infinity)) <= index ? key : -infinity;
}

void Envelope::add_slowly(double key, double value, bool silence_before, double silence_key)
{
    // Failed readings are counted too. The indices need only rise, not be without gaps.
    const std::size_t index = added++;
    // The first break since the last reading wins, so a silence followed by failed readings breaks
    // the line at the silence.
    if (silence_before && !broken) {
        broken = true;
        break_key = silence_key;
    }
    if (!std::isfinite(value)) {
        if (!broken) {
            broken = true;
            break_key = key;
        }
        return;
    }
    // Nearly every point falls in the column of the one before, with a key no lower and short of the column's edge.
    if (!started || !(key >= last_key && key < column_end)) {
        const long long at = column_of(key);
        // A key that went back to an earlier column starts a fresh one, since finished columns in
        // `done` are not opened again.
        if (!started || at != column.index) {
            if (started) {
                Column closing = column;
                closing.close_piece();
                closing.put(done);
            }
            column = Column();
            column.index = at;
            started = true;
        }
        column_end = width > 0 ? first_key_beyond(at) : -std::numeric_limits<double>::infinity();
    }
    last_key = key;
    if (broken) {
        // The break belongs to the column of the reading after it. With columns 10 wide, readings
        // at 3 and 12 and a nan at 7, the second column opens with a leading break at key 7.
        if (column.head.count == 0 && column.open.count == 0) {
            column.leading_break = true;
            column.open.break_before = break_key;
        } else {
            column.close_piece();
            column.open.break_before = break_key;
        }
        broken = false;
    }
    column.open.add({index, key, value});
}

// Closes a copy of the open column, so points can still be added afterwards. A break with no
// reading after it yet goes last.
std::vector<EnvelopePoint> Envelope::points() const
{
    std::vector<EnvelopePoint> out = done;
    if (started) {
        Column closing = column;
        closing.close_piece();
        closing.put(out);
    }
    if (broken)
        out.push_back({break_key, no_value});
    return out;
}

void Envelope::coarsen()
{
    // What is held, but for a break still waiting for its next point, which the wider line waits for as well.
    std::vector<EnvelopePoint> held = done;
    if (started) {
        Column closing = column;
        closing.close_piece();
        closing.put(held);
    }
    Envelope wider(origin, 2 * width, columns);
    // The nan points held go through add() like failed readings and become breaks again at their
    // own keys.
    for (const EnvelopePoint &p : held)
        wider.add(p.key, p.value);
    wider.broken = broken;
    wider.break_key = break_key;
    *this = std::move(wider);
}

// Must run before the point is added, as RunLine::add() does. For 800 pixels and a first key of
// 100.4, the origin is 100 and the limit 1700; a key of 5000 then doubles the width twice, to 4,
// which moves the limit to 6500.
void RunLine::widen(double key)
{
    // A second is the least step between rows: narrower columns would only be doubled away.
    constexpr double first_width = 1;
    if (!line) {
        origin = std::floor(key);
        line.emplace(origin, first_width, 0);
        wider_from = origin + 2 * double(columns) * first_width;
    }
    while (key >= wider_from) {
        line->coarsen();
        wider_from = origin + 2 * double(columns) * line->column_width();
    }
}

std::vector<EnvelopePoint> dots(const std::vector<EnvelopePoint> &line, double column_width)
{
    std::vector<EnvelopePoint> out;
    for (std::size_t begin = 0; begin < line.size();) {
        std::size_t end = begin;
        while (end < line.size() && !std::isnan(line[end].value))
            ++end;
        // The span is compared strictly, so with a width of 0 not even a lone reading is copied.
        // An empty stretch between two neighbouring breaks is skipped before its ends are read.
        if (end > begin && line[end - 1].key - line[begin].key < column_width)
            out.insert(out.end(), line.begin() + std::ptrdiff_t(begin), line.begin() + std::ptrdiff_t(end));
        begin = end + 1;
    }
    return out;
}

namespace {

// Adds rows `begin`…`end` − 1 to `line`. A line that goes on from row `begin` − 1 breaks ahead of `begin` after
// a silence there; a line that starts at `begin` has nothing to break from.
template <typename Values>
void add_rows(Envelope &line, const std::vector<double> &keys, const Values &values,
              const std::vector<std::size_t> &silence_after, std::size_t begin, std::size_t end, bool goes_on = false)
{
    // A line that goes on must also see a silence after the last row it took earlier.
    const std::size_t after = goes_on && begin > 0 ? begin - 1 : begin;
    auto silence = std::lower_bound(silence_after.begin(), silence_after.end(), after);
    for (std::size_t i = begin; i < end; ++i) {
        // The row after the silence breaks the line, at the middle of the silence.
        bool after_silence = false;
        if ((i > begin || (goes_on && i > 0)) && silence != silence_after.end() && *silence + 1 == i) {
            after_silence = true;
            ++silence;
        }
        // Rows at 100 and 400 with a silence between them break the line at 250.
        line.add(keys[i], double(values[i]), after_silence, after_silence ? (keys[i - 1] + keys[i]) / 2 : 0);
        // Passes over an entry left behind, such as a second one naming the same row, which would
        // otherwise keep later silences from matching.
        if (silence != silence_after.end() && *silence < i)
            ++silence;
    }
}

struct Grid {
    double origin = 0;
    double width = 0;
    long long columns = 0;
};

// Puts the origin on a multiple of the width. For 135 to 935 over 80 pixels the width is 10 and
// the origin 130, so 81 columns are needed to reach the end. An empty span or no pixels gives
// width 0, which keeps every point.
Grid grid(double from, double to, long long columns)
{
    if (columns <= 0 || !(to > from))
        return {};
    const double width = (to - from) / double(columns);
    const double origin = std::floor(from / width) * width;
    return {origin, width, static_cast<long long>(std::ceil((to - origin) / width))};
}

} // namespace

template <typename Values>
std::vector<EnvelopePoint> envelope(const std::vector<double> &keys, const Values &values,
                                    const std::vector<std::size_t> &silence_after, double from, double to,
                                    long long columns)
{
    const Grid g = grid(from, to, columns);
    Envelope line(g.origin, g.width, g.columns);
    add_rows(line, keys, values, silence_after, 0, keys.size());
    return line.points();
}

// The line is built from `origin` and `width`, so those must stay declared before it. It gets 0
// columns, meaning no end, because rows past the span need columns of their own.
GrowingEnvelope::GrowingEnvelope(double from, double to, long long columns)
    : origin(grid(from, to, columns).origin), width(grid(from, to, columns).width), line(origin, width, 0)
{
}

bool GrowingEnvelope::fits(double to, long long columns) const
{
    // A grid begun for 0 to 1000 over 500 pixels has columns 2 wide and fits until `to` passes
    // 2000.
    return !(width > 0) || (to - origin) / width <= 2 * double(columns);
}

template <typename Values>
void GrowingEnvelope::extend(const std::vector<double> &keys, const Values &values,
                             const std::vector<std::size_t> &silence_after, std::size_t end)
{
    if (end <= taken)
        return;
    // The rows are indexed from the run's start, and the key of the last row taken may be read
    // again to place a break, so callers pass the whole arrays and not just the new part.
    add_rows(line, keys, values, silence_after, taken, end, true);
    taken = end;
}

template <typename Values>
std::vector<EnvelopePoint> envelope_view(const std::vector<EnvelopePoint> &whole, const std::vector<double> &keys,
                                         const Values &values, const std::vector<std::size_t> &silence_after,
                                         double from, double to, long long columns, std::size_t count)
{
    if (count == 0)
        return {};
    const auto keys_end = keys.begin() + std::ptrdiff_t(count);
    // One row on either side of the view, so the line leaves the chart towards it.
    std::size_t begin = std::size_t(std::lower_bound(keys.begin(), keys_end, from) - keys.begin());
    std::size_t end = std::size_t(std::upper_bound(keys.begin(), keys_end, to) - keys.begin());
    // With keys 0, 10, 20, 30, 40 and a view of 15 to 25, the rows from 10 to 30 are taken. A view
    // beyond either end of the rows still gets one row, so `keys[begin]` and `keys[end - 1]`
    // exist.
    begin = begin > 0 ? begin - 1 : 0;
    end = std::min(end + 1, count);
    const Grid g = grid(from, to, columns);
    Envelope line(g.origin, g.width, g.columns);
    add_rows(line, keys, values, silence_after, begin, end);
    std::vector<EnvelopePoint> inner = line.points();

    std::vector<EnvelopePoint> out;
    out.reserve(inner.size() + 16);
    const double first = keys[begin];
    const double last = keys[end - 1];
    auto before = std::lower_bound(whole.begin(), whole.end(), first,
                                   [](const EnvelopePoint &p, double key) { return p.key < key; });
    out.insert(out.end(), whole.begin(), before);
    // Breaks at both joins keep the coarse line outside from being joined by a stroke to the fine
    // one inside. Points of `whole` from `first` to `last` are left out, as `inner` replaces them.
    if (!out.empty())
        out.push_back({(out.back().key + first) / 2, no_value});
    out.insert(out.end(), inner.begin(), inner.end());
    auto after = std::upper_bound(whole.begin(), whole.end(), last,
                                  [](double key, const EnvelopePoint &p) { return key < p.key; });
    if (after != whole.end())
        out.push_back({(last + after->key) / 2, no_value});
    out.insert(out.end(), after, whole.end());
    return out;
}

// The templates are defined here and not in the header, so other sources can link only to the
// value types listed below. A new one needs its own three instantiations.
template std::vector<EnvelopePoint> envelope(const std::vector<double> &, const std::vector<float> &,
                                             const std::vector<std::size_t> &, double, double, long long);
template std::vector<EnvelopePoint> envelope_view(const std::vector<EnvelopePoint> &, const std::vector<double> &,
                                                  const std::vector<float> &, const std::vector<std::size_t> &, double,
                                                  double, long long, std::size_t);
template void GrowingEnvelope::extend(const std::vector<double> &, const std::vector<float> &,
                                      const std::vector<std::size_t> &, std::size_t);

template std::vector<EnvelopePoint> envelope(const std::vector<double> &, const std::vector<double> &,
                                             const std::vector<std::size_t> &, double, double, long long);
template std::vector<EnvelopePoint> envelope_view(const std::vector<EnvelopePoint> &, const std::vector<double> &,
                                                  const std::vector<double> &, const std::vector<std::size_t> &, double,
                                                  double, long long, std::size_t);
template void GrowingEnvelope::extend(const std::vector<double> &, const std::vector<double> &,
                                      const std::vector<std::size_t> &, std::size_t);

template std::vector<EnvelopePoint> envelope(const std::vector<double> &, const PlausibleValues &,
                                             const std::vector<std::size_t> &, double, double, long long);
template std::vector<EnvelopePoint> envelope_view(const std::vector<EnvelopePoint> &, const std::vector<double> &,
                                                  const PlausibleValues &, const std::vector<std::size_t> &, double,
                                                  double, long long, std::size_t);
template void GrowingEnvelope::extend(const std::vector<double> &, const PlausibleValues &,
                                      const std::vector<std::size_t> &, std::size_t);
