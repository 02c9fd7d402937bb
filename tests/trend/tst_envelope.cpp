/*
 * Checks how a run's readings are thinned to the few points a chart line needs, and that thinning
 * loses no extreme, gap or lone reading. Small hand-written tables give the exact points expected,
 * compared as text. Longer runs are generated, and their expected line comes from a plainer
 * source: the rows themselves, or the same points thinned in one pass. A failed reading goes in as
 * nan, and a gap in the line comes out as a point whose value is nan, so comparisons have to allow
 * for nan differing from itself.
 */
#include "trend/envelope.h"

#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// One point added: "t:v" a reading, "t:nan" a failed one, "|m t:v" a reading after a silence broken at m.
struct Added {
    double key;
    double value;
    // The defaults let a plain reading be written as {0, 5}. A reading after a silence gives all
    // four: {20, 7, true, 12} puts a break at 12 and the reading 7 at 20.
    bool silence = false;
    double silence_key = 0;
};

// Numbers come out with six significant digits. That is exact for the keys passed here, such as
// 5299.5, but keys near 1.7e9 would run together, so the run line test compares the numbers
// themselves.
QString text(const std::vector<EnvelopePoint> &points)
{
    QStringList out;
    for (const EnvelopePoint &p : points)
        out << QStringLiteral("%1:%2").arg(p.key).arg(std::isnan(p.value) ? QStringLiteral("break")
                                                                          : QString::number(p.value));
    return out.join(QLatin1Char(' '));
}

} // namespace

// Lets QTest carry the vector through addColumn and QFETCH. It specialises a Qt template, so it
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<Added>)

class TestEnvelope : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs slots by name: one ending in _data fills the table for the slot without that
    // ending, which then runs once per row. Renaming one of a pair means renaming the other.
    void columns_data();
    void columns();
    void each_column_keeps_its_extremes_and_ends();
    void zooming_in_refines_the_view_only();
    void dots_data();
    void dots();
    void lone_readings_are_drawn_in_every_view_data();
    void lone_readings_are_drawn_in_every_view();
    void growing_line_is_the_whole_runs_line_data();
    void growing_line_is_the_whole_runs_line();
    void run_line_is_the_line_of_its_last_grid_data();
    void run_line_is_the_line_of_its_last_grid();
};

// The grid starts at key 0, so with width 10 the keys 0 to 9 share a column and 10 to 19 the next.
// Expected points stand in key order, not in the order first, highest, lowest, last.
void TestEnvelope::columns_data()
{
    QTest::addColumn<double>("width");
    QTest::addColumn<long long>("columns");
    QTest::addColumn<std::vector<Added>>("added");
    QTest::addColumn<QString>("expected");

    QTest::newRow("width 0 keeps every point")
        << 0.0 << 0LL << std::vector<Added>{{0, 5}, {1, 9}, {2, 7}, {3, 1}} << "0:5 1:9 2:7 3:1";
    QTest::newRow("first, highest, lowest, last")
        << 10.0 << 10LL << std::vector<Added>{{0, 5}, {1, 9}, {2, 7}, {3, 1}, {4, 2}, {5, 4}} << "0:5 1:9 3:1 5:4";
    QTest::newRow("lowest before highest keeps its order")
        << 10.0 << 10LL << std::vector<Added>{{0, 5}, {1, 1}, {2, 3}, {3, 9}, {4, 4}} << "0:5 1:1 3:9 4:4";
    // A point that fills two roles appears once: in the first column 5 is both first and lowest,
    // so three points remain. In the second, 12:3 is neither an end nor an extreme and is dropped.
    QTest::newRow("one column after another")
        << 10.0 << 10LL << std::vector<Added>{{0, 5}, {2, 8}, {4, 6}, {10, 1}, {11, 0}, {12, 3}, {13, 7}, {14, 2}}
        << "0:5 2:8 4:6 10:1 11:0 13:7 14:2";
    QTest::newRow("nan breaks inside a column")
        << 10.0 << 10LL << std::vector<Added>{{0, 5}, {1, 9}, {2, nan_value}, {3, 4}, {4, 6}}
        << "0:5 1:9 2:break 3:4 4:6";
    QTest::newRow("infinity breaks like nan")
        << 10.0 << 10LL << std::vector<Added>{{0, 5}, {1, INFINITY}, {3, 4}} << "0:5 1:break 3:4";
    // A silence has no row of its own, so the break takes its key from silence_key, here 12,
    // between the rows at 4 and 20.
    QTest::newRow("silence between columns")
        << 10.0 << 10LL << std::vector<Added>{{0, 5}, {4, 6}, {20, 7, true, 12}} << "0:5 4:6 12:break 20:7";
    QTest::newRow("break opening a column")
        << 10.0 << 10LL << std::vector<Added>{{0, 5}, {4, 6}, {12, nan_value}, {13, 7}, {15, 8}}
        << "0:5 4:6 12:break 13:7 15:8";
    // The failed reading at 1 has already parted 5 from 6, so the silence that follows adds no
    // second break at 3.
    QTest::newRow("nan then silence: one break")
        << 10.0 << 10LL << std::vector<Added>{{0, 5}, {1, nan_value}, {5, 6, true, 3}, {6, 2}} << "0:5 1:break 5:6 6:2";
    QTest::newRow("break at the end stays")
        << 10.0 << 10LL << std::vector<Added>{{0, 5}, {1, nan_value}} << "0:5 1:break";
    // Column 0 holds four pieces. The first (0:1) and the last (8:4 8.5:7) keep their breaks,
    // while the two between merge: the break at 4 goes, and 2:5, 3:6, 5:2 and 6:3 stay as first,
    // highest, lowest and last. This bounds the points of a column however many breaks it has.
    QTest::newRow("pieces between breaks fold into one stroke")
        << 10.0 << 10LL << std::vector<Added>{{0, 1}, {1, nan_value}, {2, 5}, {2.5, 4.5},     {3, 6}, {4, nan_value},
                                              {5, 2}, {5.5, 2.5},     {6, 3}, {7, nan_value}, {8, 4}, {8.5, 7}}
        << "0:1 1:break 2:5 3:6 5:2 6:3 7:break 8:4 8.5:7";
    QTest::newRow("a lone point between breaks is kept")
        << 10.0 << 10LL << std::vector<Added>{{0, 1}, {1, nan_value}, {2, 5}, {3, nan_value}, {4, 6},
                                              {5, 7}, {7, nan_value}, {8, 2}, {9, 3}}
        << "0:1 1:break 2:5 5:7 7:break 8:2 9:3";
    // The last piece of column 0 is 6:4, so it stands apart between the breaks at 5 and 7. The
    // middle pieces 2:5 and 4:3 merge, losing the break at 3.
    QTest::newRow("lone points every other row")
        << 10.0 << 10LL << std::vector<Added>{{0, 1}, {1, nan_value}, {2, 5},  {3, nan_value}, {4, 3}, {5, nan_value},
                                              {6, 4}, {7, nan_value}, {12, 9}, {13, nan_value}}
        << "0:1 1:break 2:5 4:3 5:break 6:4 7:break 12:9 13:break";
    QTest::newRow("kept every width") << 0.0 << 0LL
                                      << std::vector<Added>{{0, 1}, {1, nan_value}, {2, 5}, {3, nan_value}}
                                      << "0:1 1:break 2:5 3:break";
    // Two columns of 10 cover keys 0 to 20. The five points from -50 to -20 count as one column,
    // where -45:2.5 is neither end nor extreme, and so do those from 30 on, where 45:3 drops out.
    QTest::newRow("beyond the view: one column on either side")
        << 10.0 << 2LL << std::vector<Added>{{-50, 3}, {-45, 2.5}, {-40, 9}, {-30, 1}, {-20, 4}, {5, 5},
                                             {15, 6},  {30, 2},    {40, 8},  {45, 3},  {50, 1}}
        << "-50:3 -40:9 -30:1 -20:4 5:5 15:6 30:2 40:8 50:1";
}

void TestEnvelope::columns()
{
    QFETCH(double, width);
    QFETCH(long long, columns);
    QFETCH(std::vector<Added>, added);
    QFETCH(QString, expected);
    Envelope line(0, width, columns);
    for (const Added &a : added)
        line.add(a.key, a.value, a.silence, a.silence_key);
    QCOMPARE(text(line.points()), expected);
}

void TestEnvelope::each_column_keeps_its_extremes_and_ends()
{
    // A noisy day at 1 s drawn 700 pixels wide: every column keeps exactly the lowest, highest, first and last
    // value of the rows in it, and no more than four points.
    QRandomGenerator random(24);
    std::vector<double> keys;
    std::vector<float> values;
    for (int i = 0; i < 86400; ++i) {
        keys.push_back(i);
        values.push_back(float(25 + 5 * std::sin(i / 4000.0) + random.bounded(3.0)));
    }
    const long long columns = 700;
    const std::vector<EnvelopePoint> thinned = envelope(keys, values, {}, 0, 86400, columns);
    // The spare column allows for a point on the closing edge of the range: 4 × 701 = 2804 points
    // at most for 86,400 rows.
    QVERIFY(thinned.size() <= std::size_t(4 * (columns + 1)));

    const double width = 86400.0 / columns;
    struct Column {
        double low = INFINITY, high = -INFINITY, first = nan_value, last = nan_value;
        int points = 0;
    };
    std::map<long long, Column> rows, drawn;
    const auto take = [width](std::map<long long, Column> &into, double key, double value) {
        // The same grid as envelope() is given, from key 0 in steps of 86400 / 700, about 123.4 s.
        // With another origin or width, rows near an edge would be counted in a neighbouring
        // column.
        Column &c = into[(long long)std::floor(key / width)];
        c.low = std::min(c.low, value);
        c.high = std::max(c.high, value);
        if (c.points++ == 0)
            c.first = value;
        c.last = value;
    };
    for (std::size_t i = 0; i < keys.size(); ++i)
        take(rows, keys[i], values[i]);
    for (const EnvelopePoint &p : thinned)
        take(drawn, p.key, p.value);
    // The counts are compared first because drawn[index] below would create an empty column for a
    // missing index.
    QCOMPARE(drawn.size(), rows.size());
    for (const auto &[index, row] : rows) {
        const Column &d = drawn[index];
        QCOMPARE(d.low, row.low);
        QCOMPARE(d.high, row.high);
        QCOMPARE(d.first, row.first);
        QCOMPARE(d.last, row.last);
        QVERIFY(d.points <= 4);
    }
}

void TestEnvelope::zooming_in_refines_the_view_only()
{
    // 10,000 rows one second apart with a silence after row 5,000, thinned to 100 columns; then a view of 60 s.
    std::vector<double> keys;
    std::vector<float> values;
    for (int i = 0; i < 10000; ++i) {
        keys.push_back(i < 5000 ? i : i + 600);
        values.push_back(float(i % 7));
    }
    // A silence is named by the row before it. Row 4,999 has key 4999 and row 5,000 has key 5600,
    // so the break falls midway, at 5299.5.
    const std::vector<std::size_t> silences{4999};
    const std::vector<EnvelopePoint> whole = envelope(keys, values, silences, 0, 10600, 100);
    const std::vector<EnvelopePoint> view = envelope_view(whole, keys, values, silences, 4970, 5630, 660, keys.size());

    // Within the view, every row is there: a column is a second wide. The silence still breaks the line.
    std::vector<EnvelopePoint> inside;
    for (const EnvelopePoint &p : view)
        if (p.key >= 4970 && p.key <= 5630)
            inside.push_back(p);
    QStringList expected;
    for (int i = 4970; i < 5000; ++i)
        expected << QStringLiteral("%1:%2").arg(i).arg(i % 7);
    expected << QStringLiteral("5299.5:break");
    for (int i = 5000; i <= 5030; ++i)
        expected << QStringLiteral("%1:%2").arg(i + 600).arg(i % 7);
    QCOMPARE(text(inside), expected.join(QLatin1Char(' ')));
    // The line enters the view from the row before it, and leaves towards the row after it.
    QVERIFY2(text(view).contains(QStringLiteral("4969:%1 4970:%2").arg(4969 % 7).arg(4970 % 7)),
             qPrintable(text(view)));
    QVERIFY2(text(view).contains(QStringLiteral("5630:%1 5631:%2").arg(5030 % 7).arg(5031 % 7)),
             qPrintable(text(view)));
    // Beyond it, the whole run's line, apart from the view by a break: the value axis still sees every extreme.
    QCOMPARE(view.front().key, whole.front().key);
    QCOMPARE(view.back().key, whole.back().key);
    // Bounds what the zoom may add: the whole line, the 62 points inside the view and a handful at
    // its edges.
    QVERIFY(view.size() < whole.size() + inside.size() + 8);
    QVERIFY(std::is_sorted(view.begin(), view.end(), [](auto &a, auto &b) { return a.key < b.key; }));
}

void TestEnvelope::dots_data()
{
    QTest::addColumn<std::vector<Added>>("line");
    QTest::addColumn<QString>("expected");
    // Pixel columns 10 wide.
    QTest::newRow("a point between breaks")
        << std::vector<Added>{{0, 1}, {5, nan_value}, {20, 2}, {25, nan_value}} << "0:1 20:2";
    // The strokes from 0 to 10 and from 12 to 22 are exactly one column wide, and that is already
    // enough to need no dots. The next case spans 7, from 2 to 9, and gets one at both of its
    // points.
    QTest::newRow("a line wider than a column: none")
        << std::vector<Added>{{0, 1}, {10, 2}, {11, nan_value}, {12, 3}, {22, 4}} << "";
    QTest::newRow("a stroke within one column")
        << std::vector<Added>{{0, 1}, {1, nan_value}, {2, 5}, {9, 7}} << "0:1 2:5 9:7";
    QTest::newRow("nothing") << std::vector<Added>{} << "";
}

void TestEnvelope::dots()
{
    QFETCH(std::vector<Added>, line);
    QFETCH(QString, expected);
    std::vector<EnvelopePoint> points;
    for (const Added &a : line)
        points.push_back({a.key, a.value});
    // The leading colons are needed: inside the class, plain dots would name this test slot
    // instead of the function under test.
    QCOMPARE(text(::dots(points, 10)), expected);
}

void TestEnvelope::lone_readings_are_drawn_in_every_view_data()
{
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<bool>("zoomed");
    // Eight hours at 5 s from 06:00 (in seconds of the day), the half hour from 06:15 with TWL 95 on every other
    // row and nan between.
    QTest::newRow("the whole run") << 21600.0 << 50400.0 << false;
    QTest::newRow("zoomed to 10 minutes") << 22800.0 << 23400.0 << true;
    QTest::newRow("zoomed to 2 minutes") << 23340.0 << 23460.0 << true;
    QTest::newRow("zoomed across its start") << 22000.0 << 23000.0 << true;
}

void TestEnvelope::lone_readings_are_drawn_in_every_view()
{
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(bool, zoomed);
    std::vector<double> keys;
    std::vector<float> values;
    for (int i = 0; i < 8 * 720; ++i) {
        const double key = 21600 + 5.0 * i;
        const bool flaky = key >= 22500 && key < 24300;
        keys.push_back(key);
        // 95 occurs nowhere outside the flaky half hour, so a drawn point can be recognised as one
        // of its readings by value alone.
        values.push_back(flaky ? (i % 2 ? std::nanf("") : 95.0f) : 200.0f);
    }
    const long long columns = 700;
    const double width = (to - from) / double(columns);
    const std::vector<EnvelopePoint> whole = envelope(keys, values, {}, keys.front(), keys.back(), columns);
    GrowingEnvelope growing(keys.front(), keys.back(), columns);
    // Steps of 7 rows end at row 5,755 of 5,760, so the call after the loop brings in the last
    // five.
    for (std::size_t end = 1; end <= keys.size(); end += 7)
        growing.extend(keys, values, {}, end);
    growing.extend(keys, values, {}, keys.size());
    std::vector<std::pair<QString, std::vector<EnvelopePoint>>> paths{{QStringLiteral("whole"), whole},
                                                                      {QStringLiteral("growing"), growing.points()}};
    if (zoomed)
        paths = {{QStringLiteral("zoomed"), envelope_view(whole, keys, values, {}, from, to, columns, keys.size())}};
    for (const auto &[path, line] : paths) {
        // Each reading of 95 in the view shows in its pixel column: as a dot, or as a point of a stroke.
        std::set<long long> dotted;
        const auto column_of = [&](double key) { return (long long)std::floor((key - from) / width); };
        for (const EnvelopePoint &p : ::dots(line, width))
            if (p.value == 95)
                dotted.insert(column_of(p.key));
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A point with a reading next to it is joined by a line and so visible without a dot.
            // One with breaks or line ends on both sides has to come from dots().
            const bool stroke =
                (i > 0 && !std::isnan(line[i - 1].value)) || (i + 1 < line.size() && !std::isnan(line[i + 1].value));
            if (line[i].value == 95 && stroke)
                dotted.insert(column_of(line[i].key));
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (values[i] != 95 || keys[i] < from || keys[i] > to)
                continue;
            const long long column = column_of(keys[i]);
            // A neighbouring column counts too, because the grids can differ slightly: the whole
            // run is thinned up to its last key, 50395, but measured here up to 50400.
            QVERIFY2(dotted.count(column) || dotted.count(column - 1) || dotted.count(column + 1),
                     qPrintable(QStringLiteral("%1: the reading at %2 is not drawn").arg(path).arg(keys[i])));
        }
    }
}

void TestEnvelope::growing_line_is_the_whole_runs_line_data()
{
    QTest::addColumn<int>("step");
    QTest::newRow("row by row") << 1;
    QTest::newRow("3 rows at a time") << 3;
    QTest::newRow("50 rows at a time") << 50;
}

void TestEnvelope::growing_line_is_the_whole_runs_line()
{
    QFETCH(int, step);
    // 3,000 rows a second apart over 200 columns (15 rows a column), with silences after rows 299 and 300 and at
    // the end of each chunk of 50, and failed readings every 37th row: however the rows come, the line is the one
    // drawn from all of them at once.
    std::vector<double> keys;
    std::vector<float> values;
    std::vector<std::size_t> silences{299, 300};
    double key = 0;
    for (std::size_t i = 0; i < 3000; ++i) {
        // Row 0 has no row before it, and without the first test i - 1 would wrap round. Silences
        // after 299 and 300 leave row 300 alone between two gaps.
        const bool after_silence = i > 0 && std::binary_search(silences.begin(), silences.end(), i - 1);
        key += after_silence ? 120 : 1;
        keys.push_back(key);
        // 7919 leaves 41 when divided by 101, so the values jump about (41, 82, 22, ...) and
        // repeat only after 101 rows, which moves the extremes around within the columns.
        values.push_back(i % 37 == 0 ? std::nanf("") : float((i * 7919) % 101));
        // 299 is in the list from the start and must not enter twice. upper_bound keeps the list
        // sorted, as binary_search needs: 49 goes in ahead of 299.
        if (i % 50 == 49 && i != 299)
            silences.insert(std::upper_bound(silences.begin(), silences.end(), i), i);
    }
    // The silences after chunk ends lie one row too late for the keys above; that only moves where they break.
    const double from = keys.front() - 10;
    const double to = keys.back() + 10;
    GrowingEnvelope growing(from, to, 200);
    for (std::size_t end = 0; end < keys.size();) {
        end = std::min(end + std::size_t(step), keys.size());
        // The vectors hold the complete run from the first call, and `end` alone says how many
        // rows count so far.
        growing.extend(keys, values, silences, end);
    }
    QCOMPARE(growing.rows(), keys.size());
    QCOMPARE(text(growing.points()), text(envelope(keys, values, silences, from, to, 200)));
    QVERIFY(growing.fits(to, 200));
    // Three times the span the line was made for no longer fits its grid.
    QVERIFY(!growing.fits(to + 2 * (to - from), 200));
}

void TestEnvelope::run_line_is_the_line_of_its_last_grid_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("step");
    QTest::addColumn<long long>("columns");
    QTest::newRow("a day at 1 s over 300 columns") << 86400 << 1 << 300LL;
    QTest::newRow("58 days at 5 s over 1300 columns") << 1000000 << 5 << 1300LL;
    QTest::newRow("fewer rows than columns") << 200 << 5 << 1300LL;
}

void TestEnvelope::run_line_is_the_line_of_its_last_grid()
{
    QFETCH(int, rows);
    QFETCH(int, step);
    QFETCH(long long, columns);
    // A ripple with failed readings every 13th row, a stretch where every other reading fails, readings failing
    // around each time the columns double (a break waits for its next reading across the doubling), and silences
    // after every 4,999th row.
    struct Point {
        double key;
        double value;
        bool silence;
        double silence_key;
    };
    std::vector<Point> points;
    const double origin = 1.7e9;
    double key = origin;
    for (int i = 0; i < rows; ++i) {
        const bool silence = i > 0 && i % 4999 == 0;
        const double before = key;
        key += silence ? 600 : step;
        const double doublings = (key - origin) / (2 * double(columns));
        // The time since the origin at which the columns double, nearest to this row: with 300
        // columns 600 s, 1200 s, 2400 s and so on. Rows less than three steps from it fail, at 1 s
        // those from 1198 to 1202. The max keeps early rows from taking the logarithm of a number
        // near zero.
        const double doubling = 2 * double(columns) * std::exp2(std::round(std::log2(std::max(1.0, doublings))));
        const bool failed = i % 13 == 0 || (i > rows / 3 && i < rows / 3 + 400 && i % 2) ||
                            std::abs(key - origin - doubling) < 3 * step;
        points.push_back(
            {key, failed ? std::nan("") : 200 + 50 * std::sin(i / 7.0) + (i % 5), silence, (before + key) / 2});
    }
    RunLine run(columns);
    for (const Point &p : points)
        run.add(p.key, p.value, p.silence, p.silence_key);
    // The same points thinned at once on the grid the run's line ended on.
    const double width = run.column_width();
    // The origin has to match as well as the width, or the columns would be cut elsewhere and keep
    // other points.
    Envelope whole(std::floor(points.front().key), width, 0);
    for (const Point &p : points)
        whole.add(p.key, p.value, p.silence, p.silence_key);
    const std::vector<EnvelopePoint> got = run.points();
    const std::vector<EnvelopePoint> want = whole.points();
    QCOMPARE(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Exact equality is right here, since thinning picks points and computes none. nan is
        // tested apart because it equals nothing, itself included.
        QVERIFY2(got[i].key == want[i].key &&
                     (got[i].value == want[i].value || (std::isnan(got[i].value) && std::isnan(want[i].value))),
                 qPrintable(QStringLiteral("point %1").arg(i)));
    }
    // One or two columns a pixel, whatever the run's length.
    const double span = points.back().key - std::floor(points.front().key);
    QVERIFY2(span / width <= 2 * double(columns), qPrintable(QString::number(span / width)));
    // A short run cannot fill its columns: 200 rows at 5 s span 995 s, under 1300 columns even at
    // the width of 1 allowed for here. The day at 1 s spans 96,582 s with its silences, so a width
    // of 256 gives about 377 columns, between 300 and 600.
    QVERIFY2(span / width > double(columns) || width == 1, qPrintable(QString::number(span / width)));
}

// Supplies the main() that runs the slots. The moc file has to be included below it because the
// Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(TestEnvelope)
#include "tst_envelope.moc"
