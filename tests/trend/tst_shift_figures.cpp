#include "alarm/log_alarms.h"
#include "tests/support/log_fixture.h"
#include "tests/trend/figures_match.h"
#include "trend/run_digest.h"
#include "trend/shift_figures.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>

#include <cmath>

namespace {

// One row a minute from 0 to 139 minutes, with no row from 70 to `silence_end` − 1 (a silence) and a nan at 60;
// each row's value is its minute.
struct MinuteRun {
    std::vector<double> times;
    std::vector<float> values;
    explicit MinuteRun(int silence_end)
    {
        for (int i = 0; i < 140; ++i) {
            if (i >= 70 && i < silence_end)
                continue;
            times.push_back(60.0 * i);
            values.push_back(i == 60 ? std::nanf("") : float(i));
        }
    }
    std::size_t index_of_minute(int minute) const
    {
        return std::size_t(std::find(times.begin(), times.end(), 60.0 * minute) - times.begin());
    }
};

// A run with everything the figures treat apart: its first 1,000 rows at 30 s and the rest at 3 s, so that after
// hours of hourly averages the usual interval moves and the silence threshold with it, from 90 s to a minute; a gap
// of 80 s, covered at first and a silence once the threshold moves; a silence of 2 h; a clock set back (the time
// line held still); failed sensors sending nan, inf and ±3.4e38; TWL through every zone; wind turning through
// north.
LogRows awkward_run()
{
    LogRows rows;
    double t = 1.7e9;
    for (std::size_t i = 0; i < 3000; ++i) {
        t += i == 0 ? 0 : i == 700 ? 80 : i < 1000 ? 30 : i == 1500 ? 7200 : i == 2100 ? 0 : 3;
        rows.times.push_back(t);
        for (std::size_t c = 0; c < channel_count; ++c) {
            float value = 20 + float((i * 7 + c * 3) % 23) * 0.37f;
            if (c == twl_channel)
                value = 90 + float((i * 13) % 170);
            if (c == wind_direction_channel)
                value = float((i * 11) % 360);
            if ((i + c) % 97 == 0)
                value = std::nanf("");
            if ((i + c) % 131 == 0)
                value = (i % 2 ? 1 : -1) * 3.4e38f;
            if ((i + c) % 211 == 0)
                value = INFINITY;
            rows.values[c].push_back(value);
        }
    }
    return rows;
}

// `first` rows at 30 s and then `later` rows at 3 s, with a silence of 100 s at row 4500 and failed readings here
// and there: its first rows alone give a usual interval of 30 s and a silence threshold of 90 s, its whole a
// usual interval of 3 s and a threshold of a minute.
LogRows slow_start_run(std::size_t first, std::size_t later)
{
    LogRows rows;
    double t = 1.7e9;
    for (std::size_t i = 0; i < first + later; ++i) {
        t += i == 0 ? 0 : i == 4500 ? 100 : i < first ? 30 : 3;
        rows.times.push_back(t);
        for (std::size_t c = 0; c < channel_count; ++c) {
            float value = 20 + float((i / 50 + c) % 9);
            if (c == twl_channel)
                value = 100 + float((i / 40) % 150);
            if ((i + c) % 301 == 0)
                value = std::nanf("");
            rows.values[c].push_back(value);
        }
    }
    return rows;
}

// Writes `run` as the monitor writes its rows, in a file named for its first row's date and time.
// The run in the bytes the monitor writes.
QByteArray log_bytes(const LogRows &run)
{
    QByteArray bytes = log_header();
    for (std::size_t i = 0; i < run.size(); ++i) {
        Readings r;
        for (std::size_t c = 0; c < channel_count; ++c)
            r[c] = double(run.values[c][i]);
        bytes += data_row(time_of_day_text(wall_clock(run.times[i]).time()), r);
    }
    return bytes;
}

bool write_run(const QString &folder, const LogRows &run, QString &path)
{
    path = QDir(folder).filePath(
        QFileInfo(log_file_path(QStringLiteral("."), wall_clock(run.times.front()).addSecs(-1))).fileName());
    return write_file(path, log_bytes(run));
}

// Rows [first, end) of `rows`, followed by row `end` with every reading left out where there is one.
LogRows day_slice(const LogRows &rows, std::size_t first, std::size_t end)
{
    LogRows day;
    const std::size_t last = std::min(end + 1, rows.size());
    day.times.assign(rows.times.begin() + std::ptrdiff_t(first), rows.times.begin() + std::ptrdiff_t(last));
    for (std::size_t c = 0; c < channel_count; ++c) {
        day.values[c].assign(rows.values[c].begin() + std::ptrdiff_t(first),
                             rows.values[c].begin() + std::ptrdiff_t(last));
        if (last > end)
            day.values[c].back() = std::nanf("");
    }
    return day;
}

// Part of a fixture log: rows from `from` every `step` seconds up to the next part, each with this TWL and indoor
// WBGT.
struct Stretch {
    const char *from;
    int step;
    double twl;
    double wbgt;
};

// A log of `stretches` that ends with a row at `end`, as the monitor writes it, read back.
LogRows read_log(const std::vector<Stretch> &stretches, const char *end)
{
    QByteArray bytes = log_header();
    const auto at = [](const char *time) {
        return QTime::fromString(QString::fromLatin1(time), QStringLiteral("HH:mm:ss"));
    };
    for (std::size_t s = 0; s < stretches.size(); ++s) {
        const QTime until = s + 1 < stretches.size() ? at(stretches[s + 1].from) : at(end).addSecs(1);
        for (QTime t = at(stretches[s].from); t < until; t = t.addSecs(stretches[s].step))
            bytes += log_row(time_of_day_text(t), {{"TWL", stretches[s].twl}, {"WBGT", stretches[s].wbgt}}, 20);
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_055959.csv"));
    if (!write_file(path, bytes))
        return {};
    LogReader reader(path);
    reader.read_more();
    return reader.rows();
}

// Part of a run of rows: every `step` seconds from `from` to `to` (seconds into the run, `to` included), each with
// this humidity.
struct HumidityStretch {
    int from;
    int to;
    int step;
    float humidity;
};

} // namespace

Q_DECLARE_METATYPE(LogRows)
Q_DECLARE_METATYPE(std::vector<Stretch>)
Q_DECLARE_METATYPE(std::vector<HumidityStretch>)

class TestShiftFigures : public QObject {
    Q_OBJECT
private slots:
    void zone_data();
    void zone();
    void hour_average_data();
    void hour_average();
    void silences_data();
    void silences();
    void shift_figures_of_a_run();
    void spike_leaves_no_trace_data();
    void spike_leaves_no_trace();
    void out_of_range_counts_nowhere();
    void lowest_twl_is_the_first_reached();
    void mean_direction_data();
    void mean_direction();
    void minutes_are_time_covered_data();
    void minutes_are_time_covered();
    void out_of_range_minutes_are_time_covered_data();
    void out_of_range_minutes_are_time_covered();
    void growing_figures_are_those_of_a_whole_read_data();
    void growing_figures_are_those_of_a_whole_read();
    void tallies_taken_while_reading_are_those_of_the_readings();
    void digest_of_rows_let_go_is_that_of_the_rows_data();
    void digest_of_rows_let_go_is_that_of_the_rows();
};

void TestShiftFigures::zone_data()
{
    QTest::addColumn<double>("twl");
    QTest::addColumn<int>("zone");
    const int none = -1;
    QTest::newRow("114.99") << 114.99 << int(TwlZone::withdrawal);
    QTest::newRow("115") << 115.0 << int(TwlZone::buffer);
    QTest::newRow("139.99") << 139.99 << int(TwlZone::buffer);
    QTest::newRow("140") << 140.0 << int(TwlZone::acclimatisation);
    QTest::newRow("219.99") << 219.99 << int(TwlZone::acclimatisation);
    QTest::newRow("220") << 220.0 << int(TwlZone::unrestricted);
    QTest::newRow("-inf") << -qInf() << none;
    QTest::newRow("nan") << qQNaN() << none;
}

void TestShiftFigures::zone()
{
    QFETCH(double, twl);
    QFETCH(int, zone);
    const std::optional<TwlZone> got = twl_zone(twl);
    QCOMPARE(got ? int(*got) : -1, zone);
}

void TestShiftFigures::hour_average_data()
{
    QTest::addColumn<int>("silence_end");
    QTest::addColumn<int>("minute");
    QTest::addColumn<double>("average");
    // By hand: the finite values in (t − 60 min, t], given once they cover 45 minutes, each to the next row.
    QTest::newRow("45 values covering 44 minutes: none yet") << 80 << 44 << qQNaN();
    QTest::newRow("45 minutes covered") << 80 << 45 << 22.5;
    QTest::newRow("the first full hour") << 80 << 59 << 29.5;
    QTest::newRow("nan and silence in the window") << 80 << 85 << 2525.0 / 49;
    QTest::newRow("minute 100") << 80 << 100 << 3425.0 / 49;
    QTest::newRow("minute 119") << 80 << 119 << 4565.0 / 49;
    QTest::newRow("after the nan left the window") << 80 << 125 << 4985.0 / 50;
    // A silence of 15 minutes: the window's values cover 44 minutes until the row before the silence leaves it. The
    // row before the window covers time in it, but its value is not in the window.
    QTest::newRow("44 minutes covered in the window") << 84 << 128 << qQNaN();
    QTest::newRow("45 minutes covered in the window") << 84 << 129 << 106.5;
}

void TestShiftFigures::hour_average()
{
    QFETCH(int, silence_end);
    QFETCH(int, minute);
    QFETCH(double, average);
    const MinuteRun run(silence_end);
    QCOMPARE(usual_interval(run.times), 60.0);
    const std::vector<double> averages = rolling_hour_average(run.times, run.values, Coverage(60));
    const double got = averages[run.index_of_minute(minute)];
    if (std::isnan(average))
        QVERIFY2(std::isnan(got), qPrintable(QString::number(got)));
    else
        QCOMPARE(got, average);
}

void TestShiftFigures::silences_data()
{
    QTest::addColumn<std::vector<double>>("times");
    QTest::addColumn<double>("usual");
    QTest::addColumn<std::vector<std::size_t>>("before");
    QTest::newRow("at 5 s a minute is no silence, 61 s is")
        << std::vector<double>{0, 5, 10, 15, 75, 80, 141} << 5.0 << std::vector<std::size_t>{5};
    QTest::newRow("at 30 s three intervals are no silence, 91 s is")
        << std::vector<double>{0, 30, 60, 90, 180, 210, 301} << 30.0 << std::vector<std::size_t>{5};
    QTest::newRow("polls lost more often than not: still the run's own step")
        << std::vector<double>{0, 5, 10, 15, 30, 45, 60, 75} << 5.0 << std::vector<std::size_t>{};
    QTest::newRow("a step too rare to be the usual one")
        << std::vector<double>{0, 1, 61, 121, 181, 241, 301, 361, 421, 481} << 60.0 << std::vector<std::size_t>{};
    QTest::newRow("clock set back: no silence, no step")
        << std::vector<double>{0, 5, 10, 10, 15, 20} << 5.0 << std::vector<std::size_t>{};
    QTest::newRow("repeated times are not steps")
        << std::vector<double>{0, 0, 0, 5, 5, 5, 10, 10, 10, 15, 15, 80} << 5.0 << std::vector<std::size_t>{10};
}

void TestShiftFigures::silences()
{
    QFETCH(std::vector<double>, times);
    QFETCH(double, usual);
    QFETCH(std::vector<std::size_t>, before);
    QCOMPARE(usual_interval(times), usual);
    std::vector<std::size_t> got;
    for (const Silence &silence : find_silences(times, Coverage(usual))) {
        got.push_back(silence.before);
        QCOMPARE(silence.seconds, times[silence.before + 1] - times[silence.before]);
    }
    QCOMPARE(got, before);
}

void TestShiftFigures::shift_figures_of_a_run()
{
    LogRows rows;
    // Ten rows at 10 s, a 100 s silence after the sixth; TWL through every zone, a nan and an inf. Each reading
    // counts the 10 s to the next row, the one before the silence and the last count nothing.
    const double times[] = {0, 10, 20, 30, 40, 50, 150, 160, 170, 180};
    const float twl[] = {250, 220, 219.5f, 140, 139, 115, 114.5f, std::nanf(""), INFINITY, 300};
    for (std::size_t i = 0; i < 10; ++i) {
        rows.times.push_back(1e9 + times[i]);
        for (std::size_t c = 0; c < channel_count; ++c)
            rows.values[c].push_back(c == twl_channel ? twl[i] : float(i));
    }
    const std::vector<double> none(10, std::nan(""));
    std::vector<double> hour = none;
    hour[4] = 31.5;
    hour[8] = 31.25;
    const ShiftFigures figures = shift_figures(rows, 10, hour, none);
    QCOMPARE(figures.rows, std::size_t(10));
    QCOMPARE(figures.silences.size(), std::size_t(1));
    QCOMPARE(figures.silence_total, 100.0);
    QCOMPARE(figures.silence_longest, 100.0);
    const double minute = 10.0 / 60;
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::withdrawal)], 1 * minute);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::buffer)], 1 * minute);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::acclimatisation)], 2 * minute);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::unrestricted)], 2 * minute);
    QCOMPARE(figures.no_twl_minutes, 2 * minute);
    QVERIFY(figures.lowest_twl.found);
    QCOMPARE(figures.lowest_twl.value, 114.5);
    QCOMPARE(figures.lowest_twl.time, 1e9 + 150);
    QCOMPARE(figures.highest_wbgt_hour.value, 31.5);
    QCOMPARE(figures.highest_wbgt_hour.time, 1e9 + 40);
    QVERIFY(!figures.highest_outdoor_wbgt_hour.found);

    const ChannelFigures &t = figures.channels[twl_channel];
    QCOMPARE(t.finite, std::size_t(8));
    QCOMPARE(t.nan, std::size_t(1));
    QCOMPARE(t.infinite, std::size_t(1));
    QCOMPARE(t.min, 114.5);
    QCOMPARE(t.max, 300.0);
    QCOMPARE(t.mean, (250 + 220 + 219.5 + 140 + 139 + 115 + 114.5 + 300) / 8);
    QCOMPARE(figures.channels[0].mean, 4.5);
}

void TestShiftFigures::spike_leaves_no_trace_data()
{
    QTest::addColumn<float>("spike");
    QTest::addColumn<bool>("in_range");
    QTest::addColumn<int>("row");
    // Rows 720 and 1000 fall on either side of where the window's sums are worked out afresh.
    for (const int row : {720, 1000}) {
        const QString at = QStringLiteral(" at row %1").arg(row);
        QTest::newRow(qPrintable(QStringLiteral("failed sensor +3.4e38: out of range") + at))
            << 3.4e38f << false << row;
        QTest::newRow(qPrintable(QStringLiteral("failed sensor -3.4e38: out of range") + at))
            << -3.4e38f << false << row;
        QTest::newRow(qPrintable(QStringLiteral("1e30 taken as a value") + at)) << 1e30f << true << row;
        QTest::newRow(qPrintable(QStringLiteral("149.99, large but in range") + at)) << 149.99f << true << row;
    }
}

void TestShiftFigures::spike_leaves_no_trace()
{
    QFETCH(float, spike);
    QFETCH(bool, in_range);
    QFETCH(int, row);
    // Three hours at 5 s with values just off 25, so that a sum that absorbed them cannot come out right by
    // chance.
    std::vector<double> times;
    std::vector<float> values;
    for (int i = 0; i < 3 * 720; ++i) {
        times.push_back(5.0 * i);
        values.push_back(i == row ? spike : 25.0f + float(i % 7) * 0.01f);
    }
    const PlausibleRange range = in_range ? any_finite : plausible_ranges[channel_index("WBGT")];
    const std::vector<double> averages = rolling_hour_average(times, values, Coverage(5), range);
    // By hand: each window summed on its own.
    for (std::size_t i = 540; i < times.size(); ++i) {
        double sum = 0;
        std::size_t count = 0;
        for (std::size_t j = 0; j <= i; ++j) {
            if (times[j] > times[i] - 3600 && range.holds(values[j])) {
                sum += values[j];
                ++count;
            }
        }
        const double expected = sum / double(count);
        QVERIFY2(
            std::abs(averages[i] - expected) <= 1e-9 * std::abs(expected),
            qPrintable(
                QStringLiteral("row %1: %2, not %3").arg(i).arg(averages[i], 0, 'g', 17).arg(expected, 0, 'g', 17)));
    }
}

void TestShiftFigures::out_of_range_counts_nowhere()
{
    LogRows rows;
    // A TWL sensor that fails for three rows of ten: its code counts in no zone, no extreme and no figure.
    const float twl[] = {250, 240, 3.4e38f, 3.4e38f, -1, 230, 120, 100, 110, 3.4e38f};
    for (std::size_t i = 0; i < 10; ++i) {
        rows.times.push_back(1e9 + 60.0 * double(i));
        for (std::size_t c = 0; c < channel_count; ++c)
            rows.values[c].push_back(c == channel_index("TWL") ? twl[i] : 20);
    }
    const std::vector<double> none(10, std::nan(""));
    const ShiftFigures figures = shift_figures(rows, 60, none, none);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::unrestricted)], 3.0);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::buffer)], 1.0);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::withdrawal)], 2.0);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::acclimatisation)], 0.0);
    QCOMPARE(figures.no_twl_minutes, 3.0);
    QCOMPARE(figures.lowest_twl.value, 100.0);
    const ChannelFigures &t = figures.channels[channel_index("TWL")];
    QCOMPARE(t.out_of_range, std::size_t(4));
    QCOMPARE(t.first_out_of_range, std::size_t(2));
    QCOMPARE(t.last_out_of_range, std::size_t(9));
    QCOMPARE(t.finite, std::size_t(6));
    QCOMPARE(t.max, 250.0);
    QCOMPARE(t.mean, (250 + 240 + 230 + 120 + 100 + 110) / 6.0);
    QCOMPARE(figures.channels[channel_index("GLB")].out_of_range, std::size_t(0));
}

void TestShiftFigures::lowest_twl_is_the_first_reached()
{
    LogRows rows;
    const float twl[] = {150, 120, 130, 120, 125};
    for (std::size_t i = 0; i < 5; ++i) {
        rows.times.push_back(1e9 + 60.0 * double(i));
        for (std::size_t c = 0; c < channel_count; ++c)
            rows.values[c].push_back(c == channel_index("TWL") ? twl[i] : 20);
    }
    const std::vector<double> none(5, std::nan(""));
    const ShiftFigures figures = shift_figures(rows, 60, none, none);
    QCOMPARE(figures.lowest_twl.value, 120.0);
    QCOMPARE(figures.lowest_twl.row, std::size_t(1));
    QCOMPARE(figures.lowest_twl.time, 1e9 + 60);
}

void TestShiftFigures::mean_direction_data()
{
    QTest::addColumn<std::vector<float>>("degrees");
    QTest::addColumn<double>("mean");
    QTest::addColumn<double>("resultant");
    QTest::newRow("either side of north") << std::vector<float>{350, 10} << 0.0 << std::cos(10 * M_PI / 180);
    QTest::newRow("all east") << std::vector<float>{90, 90, 90} << 90.0 << 1.0;
    QTest::newRow("opposite: variable") << std::vector<float>{90, 270} << -1.0 << 0.0;
    QTest::newRow("west of north") << std::vector<float>{300, 330, 360} << 330.0
                                   << (1 + 2 * std::cos(30 * M_PI / 180)) / 3;
    QTest::newRow("out of range left out")
        << std::vector<float>{80, 100, 3.4e38f, -5} << 90.0 << std::cos(10 * M_PI / 180);
}

void TestShiftFigures::mean_direction()
{
    QFETCH(std::vector<float>, degrees);
    QFETCH(double, mean);
    QFETCH(double, resultant);
    const DirectionFigures got = direction_figures(degrees, plausible_ranges[channel_index("WD")]);
    QVERIFY(got.found);
    QVERIFY2(std::abs(got.resultant - resultant) < 1e-6, qPrintable(QString::number(got.resultant)));
    if (mean < 0) {
        QVERIFY(got.resultant < variable_direction);
    } else {
        const double off = std::fmod(got.mean - mean + 540, 360) - 180;
        QVERIFY2(std::abs(off) < 1e-4, qPrintable(QString::number(got.mean)));
        QVERIFY(got.mean >= 0 && got.mean < 360);
    }
}

void TestShiftFigures::minutes_are_time_covered_data()
{
    QTest::addColumn<std::vector<Stretch>>("stretches");
    QTest::addColumn<QString>("end");
    QTest::addColumn<double>("usual");
    QTest::addColumn<double>("withdrawal");
    QTest::addColumn<double>("acclimatisation");
    QTest::addColumn<std::vector<double>>("silences");
    // The highest hourly average of indoor WBGT, nan for none.
    QTest::addColumn<double>("hottest_hour");
    const double none = qQNaN();
    // Every reading covers the time to the next row; a gap longer than a minute, or three usual intervals where
    // that is longer, is a silence.
    QTest::newRow("link answering one poll in three after 07:50")
        << std::vector<Stretch>{{"06:00:00", 5, 100, 27.84}, {"07:50:00", 15, 100, 27.84}} << "14:00:00" << 5.0 << 480.0
        << 0.0 << std::vector<double>{} << double(27.84f);
    QTest::newRow("hottest hour answering one poll in three")
        << std::vector<Stretch>{{"06:00:00", 5, 200, 27.84},
                                {"10:00:00", 15, 100, 32},
                                {"11:00:00", 5, 200, 32},
                                {"11:00:05", 5, 200, 27.84}}
        << "14:00:00" << 5.0 << 60.0 << 420.0 << std::vector<double>{} << 32.0;
    QTest::newRow("an hour's silence") << std::vector<Stretch>{{"06:00:00", 5, 100, 27.84},
                                                               {"07:00:00", 3600, 100, 27.84},
                                                               {"08:00:00", 5, 100, 27.84}}
                                       << "09:00:00" << 5.0 << 120.0 << 0.0 << std::vector<double>{3600}
                                       << double(27.84f);
    QTest::newRow("at 5 s a gap of a minute is covered")
        << std::vector<Stretch>{{"06:00:00", 5, 100, 27.84}, {"06:10:00", 60, 100, 27.84}, {"06:11:00", 5, 100, 27.84}}
        << "06:20:00" << 5.0 << 20.0 << 0.0 << std::vector<double>{} << none;
    QTest::newRow("at 5 s a gap of 61 s is a silence")
        << std::vector<Stretch>{{"06:00:00", 5, 100, 27.84}, {"06:10:00", 61, 100, 27.84}, {"06:11:01", 5, 100, 27.84}}
        << "06:20:01" << 5.0 << 19.0 << 0.0 << std::vector<double>{61} << none;
    QTest::newRow("at 30 s a gap of three intervals is covered")
        << std::vector<Stretch>{{"06:00:00", 30, 100, 27.84},
                                {"07:00:00", 90, 100, 27.84},
                                {"07:01:30", 30, 100, 27.84}}
        << "08:00:00" << 30.0 << 120.0 << 0.0 << std::vector<double>{} << double(27.84f);
    QTest::newRow("at 30 s a gap of 91 s is a silence")
        << std::vector<Stretch>{{"06:00:00", 30, 100, 27.84},
                                {"07:00:00", 91, 100, 27.84},
                                {"07:01:31", 30, 100, 27.84}}
        << "08:00:01" << 30.0 << 118.5 << 0.0 << std::vector<double>{91} << double(27.84f);
}

void TestShiftFigures::minutes_are_time_covered()
{
    QFETCH(std::vector<Stretch>, stretches);
    QFETCH(QString, end);
    QFETCH(double, usual);
    QFETCH(double, withdrawal);
    QFETCH(double, acclimatisation);
    QFETCH(std::vector<double>, silences);
    QFETCH(double, hottest_hour);
    const LogRows rows = read_log(stretches, qPrintable(end));
    QVERIFY(rows.size() > 0);
    GrowingFigures growing(true);
    growing.extend(rows);
    const ShiftFigures figures = growing.shift();
    QCOMPARE(figures.usual, usual);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::withdrawal)], withdrawal);
    QCOMPARE(figures.zone_minutes[std::size_t(TwlZone::acclimatisation)], acclimatisation);
    std::vector<double> got;
    for (const Silence &silence : figures.silences)
        got.push_back(silence.seconds);
    QCOMPARE(got, silences);
    // The minutes and the silences make up the whole span.
    double total = figures.no_twl_minutes * 60 + figures.silence_total;
    for (const double minutes : figures.zone_minutes)
        total += minutes * 60;
    QCOMPARE(total, figures.last_time - figures.first_time);
    if (std::isnan(hottest_hour))
        QVERIFY(!figures.highest_wbgt_hour.found);
    else
        QVERIFY2(std::abs(figures.highest_wbgt_hour.value - hottest_hour) < 1e-6,
                 qPrintable(QString::number(figures.highest_wbgt_hour.value, 'g', 17)));
    const QString wrong = figures_differ(growing, rows);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TestShiftFigures::out_of_range_minutes_are_time_covered_data()
{
    QTest::addColumn<std::vector<HumidityStretch>>("stretches");
    QTest::addColumn<std::size_t>("values");
    QTest::addColumn<double>("minutes");
    // Humidity above 100 %RH is out of range; each such reading covers the time to the next row, as a TWL does.
    QTest::newRow("ten minutes at 5 s with a lost poll inside") << std::vector<HumidityStretch>{{0, 1195, 5, 50},
                                                                                                {1200, 1495, 5, 150},
                                                                                                {1505, 1795, 5, 150},
                                                                                                {1800, 3600, 5, 50}}
                                                                << std::size_t(119) << 10.0;
    QTest::newRow("the last before a silence covers nothing")
        << std::vector<HumidityStretch>{{0, 595, 5, 50}, {600, 900, 5, 150}, {1200, 1800, 5, 50}} << std::size_t(61)
        << 5.0;
    QTest::newRow("the last row covers nothing")
        << std::vector<HumidityStretch>{{0, 595, 5, 50}, {600, 900, 5, 150}} << std::size_t(61) << 5.0;
    QTest::newRow("at 30 s a gap of three intervals is covered")
        << std::vector<HumidityStretch>{{0, 1770, 30, 50}, {1800, 1800, 30, 150}, {1890, 3600, 30, 50}}
        << std::size_t(1) << 1.5;
    QTest::newRow("at 30 s a gap of 91 s is a silence")
        << std::vector<HumidityStretch>{{0, 1770, 30, 50}, {1800, 1800, 30, 150}, {1891, 3601, 30, 50}}
        << std::size_t(1) << 0.0;
}

void TestShiftFigures::out_of_range_minutes_are_time_covered()
{
    QFETCH(std::vector<HumidityStretch>, stretches);
    QFETCH(std::size_t, values);
    QFETCH(double, minutes);
    const std::size_t humidity = channel_index("HUMI");
    LogRows rows;
    for (const HumidityStretch &stretch : stretches) {
        for (int t = stretch.from; t <= stretch.to; t += stretch.step) {
            rows.times.push_back(1.7e9 + t);
            for (std::size_t c = 0; c < channel_count; ++c)
                rows.values[c].push_back(c == humidity ? stretch.humidity : 20);
        }
    }
    // The report's figures of a whole run, of a run taken in as it grows, and of channels tallied as they are read.
    GrowingFigures growing(true);
    for (std::size_t count = 1; count <= rows.size(); count += 97)
        growing.extend(first_rows(rows, count));
    growing.extend(rows);
    ChannelTallies tallies;
    std::array<float, channel_count> row_values{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t c = 0; c < channel_count; ++c)
            row_values[c] = rows.values[c][i];
        tallies.add(i, rows.times[i], row_values);
    }
    const TrendFigures trend = trend_figures(rows);
    const std::vector<double> none(rows.size(), std::nan(""));
    const std::pair<const char *, ShiftFigures> ways[] = {
        {"whole", shift_figures(rows, trend.usual, none, none)},
        {"growing", growing.shift()},
        {"tallied", shift_figures(rows, trend.usual, none, none, &tallies)},
    };
    for (const auto &[way, figures] : ways) {
        const ChannelFigures &f = figures.channels[humidity];
        QVERIFY2(f.out_of_range == values, way);
        QVERIFY2(f.out_of_range_minutes == minutes,
                 qPrintable(QStringLiteral("%1: %2 min").arg(QLatin1String(way)).arg(f.out_of_range_minutes)));
        QVERIFY2(figures.channels[channel_index("GLB")].out_of_range_minutes == 0, way);
    }
}

void TestShiftFigures::growing_figures_are_those_of_a_whole_read_data()
{
    QTest::addColumn<int>("step");
    QTest::newRow("row by row") << 1;
    QTest::newRow("7 rows at a time") << 7;
    QTest::newRow("the rows of an hour at a time") << 720;
}

void TestShiftFigures::growing_figures_are_those_of_a_whole_read()
{
    QFETCH(int, step);
    const LogRows run = awkward_run();
    PlainFigures plain(run);
    GrowingFigures growing(true);
    std::size_t redone = 0;
    for (std::size_t count = std::size_t(step); count < run.size() + std::size_t(step); count += std::size_t(step)) {
        const LogRows rows = first_rows(run, std::min(count, run.size()));
        if (growing.extend(rows))
            ++redone;
        // Row by row, the whole read is worked out again at each row: on every 50th is enough.
        if (step == 1 && count % 50 != 0)
            continue;
        const QString wrong = figures_differ(growing, plain, rows.size());
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("after %1 rows: %2").arg(rows.size()).arg(wrong)));
    }
    QCOMPARE(growing.rows(), run.size());
    const QString wrong = figures_differ(growing, plain, run.size());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // Earlier figures change only when the silence threshold moves: to 90 s with the usual interval of 30 s, and
    // back to a minute once steps of 3 s are a quarter as common.
    QVERIFY2(redone <= 3, qPrintable(QString::number(redone)));
}

void TestShiftFigures::tallies_taken_while_reading_are_those_of_the_readings()
{
    // The awkward run written as the monitor writes it, read once keeping every channel and once keeping the
    // charted ones with the others taken in on the way; then the file is replaced by a shorter one.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20231114_221320.csv"));
    const auto write_run = [&](const LogRows &run) { return write_file(path, log_bytes(run)); };
    const LogRows run = awkward_run();
    QVERIFY(write_run(run));
    std::bitset<channel_count> charted;
    charted.set(twl_channel).set(wbgt_channel).set(outdoor_wbgt_channel);
    LogReader watched(path, charted);
    ChannelTallies tallies;
    watched.watch_rows([&tallies](const RowRead &row) { tallies.add(row.row, row.time, row.values); });

    for (const std::size_t count : {run.size(), std::size_t(500)}) {
        if (count != run.size())
            QVERIFY(write_run(first_rows(run, count)));
        watched.read_more();
        LogReader whole(path);
        whole.read_more();
        QCOMPARE(watched.rows().size(), count);
        const TrendFigures trend = trend_figures(whole.rows());
        const ShiftFigures want = shift_figures(whole.rows(), trend.usual, trend.wbgt_hour, trend.outdoor_wbgt_hour);
        const ShiftFigures got =
            shift_figures(watched.rows(), trend.usual, trend.wbgt_hour, trend.outdoor_wbgt_hour, &tallies);
        const QString differ = shift_figures_differ(got, want);
        QVERIFY2(differ.isEmpty(), qPrintable(QStringLiteral("%1 rows: %2").arg(count).arg(differ)));
        QVERIFY(want.channels[channel_index("HUMI")].out_of_range > 0);
    }
}

void TestShiftFigures::digest_of_rows_let_go_is_that_of_the_rows_data()
{
    QTest::addColumn<LogRows>("run");
    QTest::addColumn<int>("reads");
    QTest::newRow("the awkward run, its rows all held until the rule is known") << awkward_run() << 1;
    QTest::newRow("a steady run longer than the rows held") << slow_start_run(0, 20000) << 1;
    QTest::newRow("a slow start: the first rows' rule is not the run's, read again")
        << slow_start_run(5000, 15000) << 2;
}

void TestShiftFigures::digest_of_rows_let_go_is_that_of_the_rows()
{
    QFETCH(LogRows, run);
    QFETCH(int, reads);
    QTemporaryDir dir;
    QString path;
    QVERIFY(write_run(dir.path(), run, path));
    // The rows as read back, kept: what the digest of rows read and let go must state.
    LogReader whole(path);
    whole.read_more();
    const LogRows &rows = whole.rows();
    QCOMPARE(rows.size(), run.size());
    PlainFigures plain(rows);
    const ShiftFigures want = plain.shift(rows.size());

    AlarmRules rules;
    rules.wbgt_limit = 24;
    std::optional<double> usual;
    RunDigest digest;
    int read = 0;
    for (bool again = true; again;) {
        LogReader reader(path, {});
        reader.keep_no_rows();
        RunDigester digester(usual, true, std::numeric_limits<std::size_t>::max(), rules, {700});
        reader.watch_rows([&digester](const RowRead &row) { digester.add(row); });
        reader.read_more();
        QCOMPARE(reader.rows().times.size(), std::size_t(0));
        QCOMPARE(reader.row_count(), rows.size());
        digest = digester.finish();
        ++read;
        again = !digester.rule_holds();
        usual = digester.run_usual();
        QVERIFY(read <= 2);
    }
    QCOMPARE(read, reads);
    QCOMPARE(digest.rows, rows.size());
    QCOMPARE(digest.last_wall, rows.wall_time(rows.size() - 1));
    const QString differ = shift_figures_differ(digest.figures, want, true);
    QVERIFY2(differ.isEmpty(), qPrintable(differ));
    QVERIFY(want.silence_count > 0);

    // The alarms of the rows kept, under the same rule.
    LogAlarms alarms(rules);
    alarms.extend(rows, want.usual);
    QCOMPARE(digest.events.size(), alarms.events().size());
    QVERIFY(!alarms.events().empty());
    for (std::size_t i = 0; i < digest.events.size(); ++i) {
        const AlarmEvent &a = digest.events[i];
        const AlarmEvent &b = alarms.events()[i];
        QVERIFY2(a.time == b.time && a.reading == b.reading && a.level == b.level && a.state == b.state &&
                     a.since == b.since && a.value == b.value,
                 qPrintable(QStringLiteral("event %1").arg(i)));
    }

    // Each day as the plain figures of its rows state it, with the run's own hourly averages.
    const TrendFigures chart = plain.trend(rows.size());
    QVERIFY(digest.days.size() >= 2);
    std::size_t first = 0;
    for (const DayFigures &day : digest.days) {
        QCOMPARE(day.first_row, first);
        const std::size_t end = first + day.rows;
        for (std::size_t i = first; i < end; ++i)
            QCOMPARE(wall_clock(rows.wall_time(i)).date(), day.date);
        const LogRows slice = day_slice(rows, first, end);
        const ShiftFigures plain_day = PlainFigures(slice).shift(slice.size());
        const ShiftFigures &got = day.figures;
        for (std::size_t z = 0; z < twl_zone_count; ++z)
            QVERIFY2(close(got.zone_minutes[z], plain_day.zone_minutes[z]), qPrintable(day.date.toString()));
        QCOMPARE(got.lowest_twl.found, plain_day.lowest_twl.found);
        QCOMPARE(got.lowest_twl.value, plain_day.lowest_twl.value);
        QCOMPARE(got.lowest_twl.row, first + plain_day.lowest_twl.row);
        QCOMPARE(got.silence_count, plain_day.silence_count);
        QCOMPARE(got.silence_total, plain_day.silence_total);
        Extreme hottest;
        for (std::size_t i = first; i < end; ++i) {
            if (std::isfinite(chart.wbgt_hour[i]) && (!hottest.found || chart.wbgt_hour[i] > hottest.value))
                hottest = {chart.wbgt_hour[i], rows.times[i], true, i};
        }
        QCOMPARE(got.highest_wbgt_hour.found, hottest.found);
        QVERIFY2(close(got.highest_wbgt_hour.value, hottest.value) && got.highest_wbgt_hour.row == hottest.row,
                 qPrintable(day.date.toString()));
        first = end;
    }
    QCOMPARE(first, rows.size());
}

QTEST_GUILESS_MAIN(TestShiftFigures)
#include "tst_shift_figures.moc"
