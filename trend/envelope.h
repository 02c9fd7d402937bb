#pragma once

#include "link/channels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

// A point of a line as drawn; a nan value breaks the line there.
struct EnvelopePoint {
    double key;
    double value;
};

// A line thinned to what a chart can show: of the points that fall in one pixel column it keeps the first, the
// lowest, the highest and the last, in the order they came, so the line covers the same pixels as if every point
// were drawn, and no more than four points per column reach the painter. A break (a nan value or a silence) stays
// a break: the pieces on either side of it are kept apart. Where one column holds several breaks, the pieces
// between its first and its last break are kept as one stroke from their lowest to their highest value (they are
// all narrower than the column), so a sensor failing every other row cannot undo the thinning. A reading between
// two breaks is kept like any other: a line cannot draw it, so it is drawn as a dot (see dots()).
//
// Points come in the order they were written. Their keys need not rise (a clock set back), but only rising keys
// are thinned well.
class Envelope {
public:
    // Columns `width` seconds wide on a grid through `origin`; `columns` of them are in view, and points beyond
    // fall into one column on either side. A width of 0 keeps every point.
    Envelope(double origin, double width, long long columns);

    // Adds a point. A nan or infinite value breaks the line at `key` instead; `silence_before` breaks it ahead of
    // the point, at `silence_key`.
    void add(double key, double value, bool silence_before = false, double silence_key = 0)
    {
        // Nearly every point: a reading in the column of the one before, with no break since.
        if (started && !silence_before && !broken && std::isfinite(value) && key >= last_key && key < column_end) {
            last_key = key;
            column.open.add({added++, key, value});
            return;
        }
        add_slowly(key, value, silence_before, silence_key);
    }

    // The thinned line so far, with the column still open.
    std::vector<EnvelopePoint> points() const;

    // Doubles the columns' width, each new column two of the old: what the line holds is thinned again on the
    // wider grid, which gives what thinning every point on it would have given (the points a column keeps are
    // those it would keep of all its points). For a grid through 0, or through `origin` as it was.
    void coarsen();

    double column_width() const { return width; }

private:
    struct Seen {
        std::size_t index;
        double key;
        double value;
    };
    struct Piece {
        std::size_t count = 0;
        Seen first{}, low{}, high{}, last{};
        double break_before = 0;
        void add(const Seen &seen)
        {
            if (count == 0) {
                first = low = high = last = seen;
            } else {
                if (seen.value < low.value)
                    low = seen;
                if (seen.value > high.value)
                    high = seen;
                last = seen;
            }
            ++count;
        }
        void merge(const Piece &other);
        void put(std::vector<EnvelopePoint> &out) const;
    };
    struct Column {
        long long index = 0;
        bool leading_break = false;
        Piece head, middle, tail, open;
        void close_piece();
        void put(std::vector<EnvelopePoint> &out) const;
    };
    void add_slowly(double key, double value, bool silence_before, double silence_key);
    long long column_of(double key) const;
    // The least key beyond column `index`, or -inf where it is not found at once.
    double first_key_beyond(long long index) const;

    double origin;
    double width;
    long long columns;
    std::size_t added = 0;
    bool broken = false;
    double break_key = 0;
    bool started = false;
    Column column;
    // The key of the last point in the column being filled, and the least key beyond that column.
    double last_key = 0;
    double column_end = 0;
    std::vector<EnvelopePoint> done;
};

// A whole run's line thinned as its rows come, for a chart `columns` pixels wide, without the rows: its columns
// start a second wide and double their width (see Envelope::coarsen()) whenever the run would take more than twice
// `columns` of them, so the line keeps one or two columns a pixel whatever the run's length, and a run of any
// length costs the same.
class RunLine {
public:
    explicit RunLine(long long columns) : columns(std::max(1LL, columns)) {}

    // Adds the next point, as Envelope::add(); keys never go back.
    void add(double key, double value, bool silence_before = false, double silence_key = 0)
    {
        if (!line || key >= wider_from)
            widen(key);
        line->add(key, value, silence_before, silence_key);
    }

    std::vector<EnvelopePoint> points() const { return line ? line->points() : std::vector<EnvelopePoint>(); }

    // The width of its columns, in seconds.
    double column_width() const { return line ? line->column_width() : 0; }

private:
    void widen(double key);

    long long columns;
    double origin = 0;
    // The key from which the run would take more than twice `columns` columns of the grid.
    double wider_from = 0;
    std::optional<Envelope> line;
};

// The points of `line` that a line alone would not show: those of each piece between breaks that spans less than
// `column_width` (a lone reading, or readings all within one pixel column), drawn as dots so that every reading
// is seen at every zoom.
std::vector<EnvelopePoint> dots(const std::vector<EnvelopePoint> &line, double column_width);

// A channel's readings as its line draws them: a value outside the channel's plausible range breaks the line like
// nan, since it is a failed sensor's code and not a reading.
struct PlausibleValues {
    const std::vector<float> &values;
    const PlausibleRange &range;

    double operator[](std::size_t i) const
    {
        const double value = values[i];
        return range.holds(value) ? value : std::numeric_limits<double>::quiet_NaN();
    }
};

// The thinned line of a series for a chart showing keys `from` to `to` over `columns` pixels: `keys` and `values`
// are the rows in file order, and the line also breaks after each row whose index is in `silence_after`
// (ascending), at the middle of that silence. The columns sit on a grid of their own width, so panning does not
// change which points fall together.
template <typename Values>
std::vector<EnvelopePoint> envelope(const std::vector<double> &keys, const Values &values,
                                    const std::vector<std::size_t> &silence_after, double from, double to,
                                    long long columns);

// A whole run's line that grows with the run: the rows are thinned on the grid of the span `from`–`to` it was begun
// for, and rows that come later take further columns of the same grid, so the run's line costs what the new rows
// cost. Past the span, more columns than the chart has pixels fill up; fits() says when it should be begun again on
// the run's span as it is by then, which happens each time the run doubles, so all the work stays in proportion
// to the rows.
class GrowingEnvelope {
public:
    GrowingEnvelope(double from, double to, long long columns);

    // Takes in rows rows()…`end` − 1 of `keys` and `values`, in file order. `silence_after` breaks the line after
    // each row it names (ascending); it needs to name only rows from rows() − 1 on.
    template <typename Values>
    void extend(const std::vector<double> &keys, const Values &values, const std::vector<std::size_t> &silence_after,
                std::size_t end);

    // The rows taken in.
    std::size_t rows() const { return taken; }

    // Whether the grid still suits a chart showing up to `to` over `columns` pixels: at most two of its columns a
    // pixel.
    bool fits(double to, long long columns) const;

    // The thinned line.
    std::vector<EnvelopePoint> points() const { return line.points(); }

private:
    double origin;
    double width;
    Envelope line;
    std::size_t taken = 0;
};

// The view `from`–`to` of a line: of the first `count` rows, those within it (found by bisection: keys rise)
// thinned to `columns` pixels, and beyond it the points of `whole`, the whole run's line, so the line still leaves
// the chart where it did and the value axis still fits the whole run.
template <typename Values>
std::vector<EnvelopePoint> envelope_view(const std::vector<EnvelopePoint> &whole, const std::vector<double> &keys,
                                         const Values &values, const std::vector<std::size_t> &silence_after,
                                         double from, double to, long long columns, std::size_t count);
