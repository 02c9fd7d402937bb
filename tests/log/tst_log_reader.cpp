/*
 * Writes small logs into temporary folders, reads them with LogReader and checks the rows, clock
 * times, skipped lines and errors that come out. In most cases a slot ending in _data lists named
 * cases, and the slot of the same name without the ending runs once for each, taking its inputs
 * through QFETCH. The helpers at the top build the bytes of a row, of a whole log or of a copy
 * saved by a spreadsheet. Two tests change state of the whole process, the C locale and the TZ
 * variable, and set it back before they end, because the tests after them run in the same process.
 */
#include "log/log_reader.h"
#include "tests/support/log_fixture.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include <cstdio>

namespace {

// A row with the given time whose TWL field is `twl`, the other fields their column numbers.
QByteArray row(const char *time, const char *twl)
{
    // The text of `twl` goes into the row as it is, so a test can pass "abc" or "" to make a
    // broken row. Columns count from 1 with the time as column 1, so GLB reads 2 and WD, the last,
    // reads 14.
    return text_row(time, {{"TWL", twl}});
}

QString wall_text(double t)
{
    // Shows whole seconds with the date, so that a row dated to the wrong day fails a comparison
    // even when its time of day is right.
    return wall_clock(t).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The log `bytes` as a spreadsheet saves it again: without the byte-order mark, its fields joined by
// `separator` (with decimal commas where that is ';'), every field in quotes or none, the units that the
// spreadsheet's code page lacks as '?', an empty column after the last, and lines ended by `line_end`.
QByteArray resaved(QByteArray bytes, char separator, bool quoted, bool unit_marks, bool empty_column,
                   const QByteArray &line_end)
{
    // The mark goes before the line is split: left in place it would become part of the first
    // field, and end up inside the quotes when the fields are quoted.
    if (bytes.startsWith(byte_order_mark))
        bytes.remove(0, byte_order_mark.size());
    QByteArray out;
    // Splitting at the LF leaves an empty piece after the last line end. It is dropped, as it
    // would otherwise come out as one more line.
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        // Drops the CR that is left of a CR LF line end. The lines given must end in CR LF: one
        // ended by LF alone would lose the last character of its last field.
        QList<QByteArray> fields = line.chopped(1).split(',');
        for (QByteArray &field : fields) {
            // Done after the split at commas, so a new decimal comma does not divide its field:
            // "182.4" becomes "182,4" and stays one field between semicolons.
            if (separator == ';')
                field.replace('.', ',');
            // Each unit sign is several bytes in UTF-8 and becomes one '?', so the header field
            // shrinks as well as changes.
            if (unit_marks)
                field.replace("\u2103", "?").replace("\u33A1", "?").replace("\u00B0", "?");
            if (quoted)
                field = '"' + field + '"';
        }
        // The separator after the last field is what makes the empty column: "a,b" with ';' comes
        // out as "a;b;", which is three fields of which the last is empty.
        out += fields.join(separator) + (empty_column ? QByteArray(1, separator) : QByteArray()) + line_end;
    }
    return out;
}

// A log with decimals, large and small numbers, nan, infinities and an out-of-range reading, over midnight.
QByteArray spreadsheet_source()
{
    // Builds six rows three seconds apart, from 23:59:40 to 23:59:55, and a seventh at 00:00:01
    // the next day.
    QByteArray log = log_header();
    for (int i = 0; i < 6; ++i) {
        Readings readings{};
        // Every channel first gets a value of its own in each row, so that two columns swapped by
        // the reader would show. The three channels below are then overwritten, which is why they
        // come after the loop.
        for (std::size_t c = 0; c < channel_count; ++c)
            readings[c] = 20.25 + double(c) - 3.5 * i;
        readings[channel_index("ATM")] = 1013.25 + i;
        // Row 2 holds nan and row 3 holds 3.4e38, which is just under the largest float, about
        // 3.4028e38. The other rows count down from 180.5.
        readings[channel_index("TWL")] = i == 2 ? qQNaN() : i == 3 ? 3.4e38 : 180.5 - i;
        readings[channel_index("WD")] = i == 4 ? qInf() : 359.75;
        log += data_row(time_of_day_text(QTime(23, 59, 40).addSecs(3 * i)), readings);
    }
    // The last row adds a negative reading and one small enough to be written with an exponent,
    // which the rows above do not have.
    return log + log_row(QStringLiteral("00:00:01"), {{"GLB", -0.5}, {"HUMI", 1e-5}});
}

// Rows of the given times whose TWL is the row's number.
QByteArray rows_at(const QStringList &times)
{
    // The arrays made by toLatin1() and number() are temporaries that live to the end of the full
    // statement, so the pointers handed to row() stay valid while it runs.
    QByteArray rows;
    for (int i = 0; i < times.size(); ++i)
        rows += row(times[i].toLatin1().constData(), QByteArray::number(i + 1).constData());
    return rows;
}

// Runs the rest of a test under time zone `zone` and sets the zone back at its end.
class ZoneForTest {
public:
    // The old value is saved in the initialiser list, before the body overwrites it. Give the
    // object a name: an unnamed one would be destroyed at the end of its own statement, and the
    // test would run under the old zone.
    explicit ZoneForTest(const QByteArray &zone) : before(qgetenv("TZ")), had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        // The C library takes up a changed TZ when tzset is called, so the constructor and the
        // destructor both call it after touching the variable.
        tzset();
    }
    // Runs as well when a failed QVERIFY or QCOMPARE returns from the test early, so a failure
    // does not leave its zone to the tests that follow.
    ~ZoneForTest()
    {
        if (had)
            qputenv("TZ", before);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray before;
    // Whether TZ was set at all. qgetenv gives an empty array both for an unset variable and for
    // one set to nothing, so `before` alone could not tell which of the two to restore.
    bool had;
};

// What a reader handed on of a log, row by row: enough to tell two reads apart.
struct Handed {
    // The four vectors run in parallel: the same index in each is the same row, so whoever adds a
    // row must push to all four.
    std::vector<std::size_t> rows;
    std::vector<double> times;
    std::vector<double> walls;
    std::vector<std::array<float, channel_count>> values;
};

bool same_values(const std::array<float, channel_count> &a, const std::array<float, channel_count> &b)
{
    // Compares bits and not numbers: a nan equals the same nan, which == would deny, and 0.0
    // differs from -0.0, which == would take as equal.
    return std::memcmp(a.data(), b.data(), sizeof(float) * channel_count) == 0;
}

} // namespace

// Lets a LogSpan be a column of test data and be fetched by QFETCH. The macro has to stand outside
// every namespace, hence its place after the unnamed one is closed.
Q_DECLARE_METATYPE(LogSpan)

class TestLogReader : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls each private slot as a test, apart from those ending in _data, which it calls
    // first to fill the table for the slot of the same name. A new test must be declared here to
    // run.
    void read_fixture_data();
    void read_fixture();
    void half_line_is_read_once_complete();
    void header_being_written_is_waited_for();
    void renamed_file_takes_its_modification_date();
    void skip_reasons_data();
    void skip_reasons();
    void date_in_name_data();
    void date_in_name();
    void replacement_data();
    void replacement();
    void finished_log_counts_its_cut_last_line();
    void line_longer_than_a_read_is_skipped_whole();
    void followed_rows_are_not_copied_at_each_row();
    void channel_kept_later_is_read_again();
    void numbers_read_alike_in_every_locale_data();
    void numbers_read_alike_in_every_locale();
    void number_read_as_the_standard_reader_reads_it_data();
    void number_read_as_the_standard_reader_reads_it();
    void decimals_read_correctly_rounded();
    void spreadsheet_copy_reads_as_the_log_data();
    void spreadsheet_copy_reads_as_the_log();
    void other_header_refused_at_its_first_difference_data();
    void other_header_refused_at_its_first_difference();
    void name_time_in_a_summer_time_change_data();
    void name_time_in_a_summer_time_change();
    void link_dated_by_its_target_data();
    void link_dated_by_its_target();
    void set_back_follows_the_poll_step_data();
    void set_back_follows_the_poll_step();
    void files_go_on_across_a_set_back_data();
    void files_go_on_across_a_set_back();
    void rows_in_blocks_are_the_rows_one_by_one_data();
    void rows_in_blocks_are_the_rows_one_by_one();
};

// The rows carry a time of day and no date, so the dates expected here follow from the file's name
// and from how the time of day moves from row to row.
void TestLogReader::read_fixture_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("times");
    QTest::addColumn<QList<double>>("twl_values");
    QTest::addColumn<QList<qint64>>("skipped_lines");
    // Empty where the log must be read. Otherwise it is a text that the message of the LogError
    // must contain, here the file's name.
    QTest::addColumn<QString>("error");

    const QString name = QStringLiteral("TWL_Log_20260714_060000.csv");
    QTest::newRow("plain rows") << name << log_header() + row("06:00:05", "182.4") + row("06:00:10", "181.95")
                                << QStringList{"2026-07-14 06:00:05", "2026-07-14 06:00:10"}
                                << QList<double>{182.4, 181.95} << QList<qint64>{} << QString();
    // The number after the name's time takes no part in the date: the row is dated as it would be
    // without it.
    QTest::newRow("_2 name") << QStringLiteral("TWL_Log_20260714_060000_2.csv")
                             << log_header() + row("06:00:01", "200.0") << QStringList{"2026-07-14 06:00:01"}
                             << QList<double>{200} << QList<qint64>{} << QString();
    // From 23:59:55 to 00:00:00 the clock reads almost a day less. A step back that large is a new
    // day and not a clock that was set back.
    QTest::newRow("over midnight") << QStringLiteral("TWL_Log_20260714_230000.csv")
                                   << log_header() + row("23:59:55", "150.0") + row("00:00:00", "151.0") +
                                          row("00:00:05", "152.0")
                                   << QStringList{"2026-07-14 23:59:55", "2026-07-15 00:00:00", "2026-07-15 00:00:05"}
                                   << QList<double>{150, 151, 152} << QList<qint64>{} << QString();
    // The first row has no row before it, so it is held against the time in the name: 00:00:04 is
    // earlier than 23:59:59 and falls on the next day.
    QTest::newRow("first row after midnight")
        << QStringLiteral("TWL_Log_20260714_235959.csv") << log_header() + row("00:00:04", "150.0")
        << QStringList{"2026-07-15 00:00:04"} << QList<double>{150} << QList<qint64>{} << QString();
    // Each midnight moves the date on by one, so a log may cover more than two days: the steps
    // back from 12:00:01 to 00:00:00 are twelve hours each.
    QTest::newRow("two midnights") << QStringLiteral("TWL_Log_20260714_120000.csv")
                                   << log_header() + row("12:00:01", "1") + row("00:00:00", "2") +
                                          row("12:00:01", "3") + row("00:00:00", "4")
                                   << QStringList{"2026-07-14 12:00:01", "2026-07-15 00:00:00", "2026-07-15 12:00:01",
                                                  "2026-07-16 00:00:00"}
                                   << QList<double>{1, 2, 3, 4} << QList<qint64>{} << QString();
    // From 02:59:55 to 02:00:00 is 59 minutes 55 seconds back, little enough to be a clock set
    // back, so the date stays.
    QTest::newRow("clock set back an hour")
        << QStringLiteral("TWL_Log_20260714_020000.csv")
        << log_header() + row("02:59:55", "150.0") + row("02:00:00", "151.0") + row("02:00:05", "152.0")
        << QStringList{"2026-07-14 02:59:55", "2026-07-14 02:00:00", "2026-07-14 02:00:05"}
        << QList<double>{150, 151, 152} << QList<qint64>{} << QString();
    // With the next case this pins the limit: 7200 seconds back still counts as a clock set back
    // on the same day, and 7201 seconds back is the next day.
    QTest::newRow("clock set back 2 h: the same day")
        << name << log_header() + row("13:59:00", "1") + row("11:59:00", "2")
        << QStringList{"2026-07-14 13:59:00", "2026-07-14 11:59:00"} << QList<double>{1, 2} << QList<qint64>{}
        << QString();
    QTest::newRow("back 2 h 1 s: the next day after a silence")
        << name << log_header() + row("13:59:00", "1") + row("11:58:59", "2")
        << QStringList{"2026-07-14 13:59:00", "2026-07-15 11:58:59"} << QList<double>{1, 2} << QList<qint64>{}
        << QString();
    // The third row reads 23:35:00 after 00:20:00. Taken as a step forward that would be 23 hours
    // 15 minutes, so it is read as 45 minutes back, which returns it to the 14th. The midnight
    // after it leads to the 15th a second time.
    QTest::newRow("clock set back over midnight")
        << QStringLiteral("TWL_Log_20260714_220000.csv")
        << log_header() + row("23:59:00", "1") + row("00:20:00", "2") + row("23:35:00", "3") + row("00:00:00", "4")
        << QStringList{"2026-07-14 23:59:00", "2026-07-15 00:20:00", "2026-07-14 23:35:00", "2026-07-15 00:00:00"}
        << QList<double>{1, 2, 3, 4} << QList<qint64>{} << QString();
    // The two hours allowed between rows do not apply to the first row: being earlier than the
    // name's time is enough to put it on the next day.
    QTest::newRow("first row before the name's time: the next day")
        << QStringLiteral("TWL_Log_20260714_200000.csv") << log_header() + row("09:00:00", "1")
        << QStringList{"2026-07-15 09:00:00"} << QList<double>{1} << QList<qint64>{} << QString();
    // An hour of one digit is accepted, as in "0:00:05". A minute of one digit is not, which the
    // broken rows below show with "06:0:25".
    QTest::newRow("spreadsheet times") << QStringLiteral("TWL_Log_20260714_000000.csv")
                                       << log_header() + row("0:00:05", "1") + row("9:59:59", "2") +
                                              row("10:00:00", "3")
                                       << QStringList{"2026-07-14 00:00:05", "2026-07-14 09:59:59",
                                                      "2026-07-14 10:00:00"}
                                       << QList<double>{1, 2, 3} << QList<qint64>{} << QString();
    // A number too large or too small for a double is still a number: it reads as an infinity of
    // its sign or as 0, and the row is not skipped.
    QTest::newRow("beyond a double") << name
                                     << log_header() + row("06:00:05", "1e999") + row("06:00:10", "-1e999") +
                                            row("06:00:15", "1e-999")
                                     << QStringList{"2026-07-14 06:00:05", "2026-07-14 06:00:10", "2026-07-14 06:00:15"}
                                     << QList<double>{qInf(), -qInf(), 0} << QList<qint64>{} << QString();
    // The rest of this line may still be on its way, so it is neither a row nor a skipped line.
    QTest::newRow("half-written last line")
        << name << log_header() + row("06:00:05", "182.4") + QByteArray("06:00:10,1,2,3,18")
        << QStringList{"2026-07-14 06:00:05"} << QList<double>{182.4} << QList<qint64>{} << QString();
    // chopped(1) takes off the LF. The row's fields are all there, yet it is not read: the line
    // end, and not the number of fields, says that a line is complete.
    QTest::newRow("last line without its LF")
        << name << log_header() + row("06:00:05", "182.4") + row("06:00:10", "181.0").chopped(1)
        << QStringList{"2026-07-14 06:00:05"} << QList<double>{182.4} << QList<qint64>{} << QString();
    // Line by line: 2 is good, 3 has four fields, 4 to 7 hold a bad number, a number with a tail,
    // a bad time and an empty field, 8 is empty, 9 is good, and 10 has an empty field put in after
    // its time. A broken line does not stop the rows after it from being read.
    QTest::newRow("broken rows") << name
                                 << log_header() + row("06:00:05", "1") + "06:00:10,1,2,3\r\n" +
                                        row("06:00:15", "abc") + row("06:00:20", "12x") + row("06:0:25", "5") +
                                        row("06:00:30", "") + "\r\n" + row("06:00:35", "7") +
                                        row("06:00:40", "8").insert(9, ",")
                                 << QStringList{"2026-07-14 06:00:05", "2026-07-14 06:00:35"} << QList<double>{1, 7}
                                 << QList<qint64>{3, 4, 5, 6, 7, 8, 10} << QString();
    QTest::newRow("nan and infinities") << name
                                        << log_header() + row("06:00:05", "nan") + row("06:00:10", "inf") +
                                               row("06:00:15", "-inf") + row("06:00:20", "1e+16")
                                        << QStringList{"2026-07-14 06:00:05", "2026-07-14 06:00:10",
                                                       "2026-07-14 06:00:15", "2026-07-14 06:00:20"}
                                        << QList<double>{qQNaN(), qInf(), -qInf(), 1e16} << QList<qint64>{}
                                        << QString();
    // log_header() begins with the byte-order mark and header_row() does not. Both must be taken
    // as the header.
    QTest::newRow("header without byte-order mark")
        << name << header_row(data_config) + row("06:00:05", "1") << QStringList{"2026-07-14 06:00:05"}
        << QList<double>{1} << QList<qint64>{} << QString();
    // One word of one column name differs. That refuses the log as a whole, even though the row
    // under the header would be readable.
    QByteArray other_header = log_header();
    other_header.replace("WBGT Indoor", "WBGT Inside");
    QTest::newRow("header mismatch") << name << other_header + row("06:00:05", "1") << QStringList{} << QList<double>{}
                                     << QList<qint64>{} << name;
    QTest::newRow("not a log at all") << name << QByteArray("a,b,c\r\n1,2,3\r\n") << QStringList{} << QList<double>{}
                                      << QList<qint64>{} << name;
}

// Reads each case twice, with all channels kept and with TWL alone, and checks that keeping fewer
// channels changes nothing but the columns held.
void TestLogReader::read_fixture()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, times);
    QFETCH(QList<double>, twl_values);
    QFETCH(QList<qint64>, skipped_lines);
    QFETCH(QString, error);

    QTemporaryDir dir;
    // The file has to bear the name of the case, since the reader takes the date from it.
    const QString path = dir.filePath(name);
    QVERIFY(write_file(path, bytes));
    LogReader reader(path);
    try {
        reader.read_more();
        // Reached when nothing was thrown, so a case that expects an error fails here. A failed
        // check returns from the test.
        QVERIFY2(error.isEmpty(), "expected an error");
    } catch (const LogError &e) {
        QVERIFY2(!error.isEmpty(), e.what());
        QVERIFY2(QString::fromUtf8(e.what()).contains(error), e.what());
        // A refused log has no rows to compare, so the case ends with its message.
        return;
    }
    // Each name in the table has a date, so the file's modification time must not have been used.
    QVERIFY(!reader.date_from_modification());

    const LogRows &rows = reader.rows();
    QStringList read_times;
    // Uses wall_time and not `times`: after a clock is set back `times` goes on rising, while the
    // clock time repeats an hour already seen.
    for (std::size_t i = 0; i < rows.size(); ++i)
        read_times << wall_text(rows.wall_time(i));
    QCOMPARE(read_times, times);
    // Whatever the clock did, the time line keeps the order the rows were written in.
    QVERIFY(std::is_sorted(rows.times.begin(), rows.times.end()));
    // The lengths are compared first, because the loop below indexes the column by the number of
    // expected values.
    QCOMPARE(rows.values[channel_index("TWL")].size(), std::size_t(twl_values.size()));
    for (int i = 0; i < twl_values.size(); ++i) {
        // The readings are held as floats, so the expected double is narrowed the same way: 182.4
        // as a float is not equal to 182.4 as a double.
        const float expected = float(twl_values[i]);
        const float got = rows.values[channel_index("TWL")][std::size_t(i)];
        // A nan is not equal to itself, so it needs its own test beside ==.
        QVERIFY2(got == expected || (std::isnan(got) && std::isnan(expected)),
                 qPrintable(QStringLiteral("row %1: %2, not %3").arg(i).arg(got).arg(expected)));
        // The other columns are read too, in their order.
        QCOMPARE(rows.values[channel_index("WD")][std::size_t(i)], 14.0f);
        QCOMPARE(rows.values[channel_index("GLB")][std::size_t(i)], 2.0f);
    }
    QList<qint64> read_skipped;
    for (const SkippedLine &line : reader.skipped()) {
        read_skipped << line.line;
        // The wording of the reasons is checked in skip_reasons. Here it is enough that each
        // skipped line has one.
        QVERIFY(!line.reason.isEmpty());
    }
    QCOMPARE(read_skipped, skipped_lines);

    // Kept to TWL alone: the same rows, skips and TWL readings to the bit, and no column of the other channels.
    const std::size_t twl = channel_index("TWL");
    // set() returns the bitset itself, so this passes a set with the one bit of TWL.
    LogReader twl_only(path, std::bitset<channel_count>().set(twl));
    twl_only.read_more();
    QCOMPARE(twl_only.rows().times, rows.times);
    QCOMPARE(twl_only.skipped().size(), reader.skipped().size());
    for (std::size_t c = 0; c < channel_count; ++c) {
        const std::vector<float> &kept = twl_only.rows().values[c];
        if (c != twl) {
            // A channel that is not kept has an empty vector, not one filled with zeros. Code that
            // indexes a column by row must know that the channel is kept.
            QVERIFY2(kept.empty(), qPrintable(data_config[c].short_name));
            continue;
        }
        QCOMPARE(kept.size(), rows.values[c].size());
        QVERIFY(std::memcmp(kept.data(), rows.values[c].data(), kept.size() * sizeof(float)) == 0);
    }
}

// A reader that follows a growing log must hold back the start of a line and join it with the rest
// on the next read, without losing it or reading it as two lines.
void TestLogReader::half_line_is_read_once_complete()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    const QByteArray whole = row("06:00:10", "181.5");
    // Twelve bytes end inside the row: the time takes the first eight, and a few of the fields
    // follow.
    QVERIFY(write_file(path, log_header() + row("06:00:05", "182.4") + whole.left(12)));
    LogReader reader(path);
    reader.read_more();
    QCOMPARE(reader.rows().size(), std::size_t(1));

    QFile file(path);
    // Appending keeps the same file with its old bytes in front, so the reader goes on from where
    // it stopped.
    QVERIFY(file.open(QIODevice::Append));
    file.write(whole.mid(12));
    file.close();
    QVERIFY(reader.read_more());
    QCOMPARE(reader.rows().size(), std::size_t(2));
    QCOMPARE(reader.rows().values[channel_index("TWL")][1], 181.5f);
    // Passing `times` in place of wall_time works here because the clock was not set back in this
    // log, so the two agree.
    QCOMPARE(wall_text(reader.rows().times[1]), QStringLiteral("2026-07-14 06:00:10"));
    // Had the first read counted the half line as broken, it would still be listed here.
    QVERIFY(reader.skipped().empty());
}

// A header that is merely unfinished is no error, unlike one that differs: read_more returns
// without throwing, and the reader tries again next time.
void TestLogReader::header_being_written_is_waited_for()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    // The first 40 bytes hold the byte-order mark and the start of the header, with no line end.
    QVERIFY(write_file(path, log_header().left(40)));
    LogReader reader(path);
    reader.read_more();
    QVERIFY(!reader.has_header());

    QVERIFY(write_file(path, log_header() + row("06:00:05", "1")));
    reader.read_more();
    QVERIFY(reader.has_header());
    QCOMPARE(reader.rows().size(), std::size_t(1));
}

// Without a date in the name, the date is worked out backwards from the last row, and the rows
// before it are dated from there.
void TestLogReader::renamed_file_takes_its_modification_date()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shift monday.csv"));
    QVERIFY(write_file(path, log_header() + row("23:59:59", "1") + row("00:00:04", "2")));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Set through an open file, which setFileTime needs, and after the log was written, since
    // writing would change the time again.
    QVERIFY(file.setFileTime(QDateTime(QDate(2026, 3, 3), QTime(8, 0)), QFileDevice::FileModificationTime));
    file.close();

    // The last append made the modification time: the last row is the latest moment at or before it.
    LogReader reader(path);
    reader.read_more();
    QVERIFY(reader.date_from_modification());
    // The last row, 00:00:04, is the latest such time at or before 08:00 on 3 March, so it is on
    // the 3rd. The row before it crosses midnight, so the first date is the 2nd.
    QCOMPARE(reader.first_date(), QDate(2026, 3, 2));
    QCOMPARE(wall_text(reader.rows().times[0]), QStringLiteral("2026-03-02 23:59:59"));
    QCOMPARE(wall_text(reader.rows().times[1]), QStringLiteral("2026-03-03 00:00:04"));

    // Modified before the last row's time of day that day: the last row was the day before.
    QVERIFY(file.open(QIODevice::ReadWrite));
    // One second before the last row's 00:00:04, so that row cannot be on 3 March and falls on the
    // 2nd.
    QVERIFY(file.setFileTime(QDateTime(QDate(2026, 3, 3), QTime(0, 0, 3)), QFileDevice::FileModificationTime));
    file.close();
    // A new reader, so that nothing the first one worked out can take part in the dates.
    LogReader again(path);
    again.read_more();
    QCOMPARE(wall_text(again.rows().times[1]), QStringLiteral("2026-03-02 00:00:04"));
}

// The reasons are compared word for word, so a change to a message in the reader needs the same
// change here.
void TestLogReader::skip_reasons_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("reason");
    // 14 is the time and 13 channels. The number of fields is checked for the row as a whole, and
    // the reason then names no column.
    QTest::newRow("too few fields") << QByteArray("06:00:10,1,2,3\r\n") << QStringLiteral("4 fields, not 14");
    QTest::newRow("a comma too many") << row("06:00:10", "1").insert(9, ",") << QStringLiteral("15 fields, not 14");
    // An empty field is not taken as nan or 0: it makes the whole row a skipped line.
    QTest::newRow("GLB empty") << text_row("06:00:10", {{"GLB", ""}})
                               << QStringLiteral("\"\" in column 2 is not a number");
    QTest::newRow("TWL a word") << row("06:00:10", "abc") << QStringLiteral("\"abc\" in column 5 is not a number");
    // The number must fill its field: the digits of "12x" would read as 12, but the rest makes it
    // no number.
    QTest::newRow("TWL a number and more")
        << row("06:00:10", "12x") << QStringLiteral("\"12x\" in column 5 is not a number");
    // A decimal comma in a log whose fields are parted by commas splits the reading in two, so it
    // shows up as a field too many and not as a bad number.
    QTest::newRow("WD last field") << text_row("06:00:10", {{"WD", "1,5"}}) << QStringLiteral("15 fields, not 14");
    QTest::newRow("WD a word") << text_row("06:00:10", {{"WD", "north"}})
                               << QStringLiteral("\"north\" in column 14 is not a number");
    // The minutes need two digits. The hour of one digit would have been accepted.
    QTest::newRow("time with one minute digit")
        << row("6:0:25", "1") << QStringLiteral("\"6:0:25\" is not a time of day");
    QTest::newRow("hour 24") << row("24:00:00", "1") << QStringLiteral("\"24:00:00\" is not a time of day");
    // The bytes 0x1b and 0x07 come out spelled as \x1b and \x07, so the reason itself holds no
    // control byte when it is shown.
    QTest::newRow("control bytes shown escaped")
        << row("\x1b[2J\x07", "1") << QStringLiteral("\"\\x1b[2J\\x07\" is not a time of day");
}

void TestLogReader::skip_reasons()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QVERIFY(write_file(path, log_header() + row("06:00:05", "1") + line));
    LogReader reader(path);
    reader.read_more();
    QCOMPARE(reader.rows().size(), std::size_t(1));
    QCOMPARE(reader.skipped().size(), std::size_t(1));
    QCOMPARE(reader.skipped().front().line, qint64(3));
    QCOMPARE(reader.skipped().front().reason, reason);
}

void TestLogReader::date_in_name_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QDateTime>("named");
    // In UTC, so that the zone of the machine that runs the test has no part in the comparison.
    const QDateTime named(QDate(2026, 7, 14), QTime(9, 30, 15), Qt::UTC);
    QTest::newRow("the monitor's") << QStringLiteral("TWL_Log_20260714_093015.csv") << named;
    QTest::newRow("second of the same second") << QStringLiteral("TWL_Log_20260714_093015_2.csv") << named;
    // The date is found inside the name, not just at its start: words before it, a number after it
    // and either case of letters make no difference.
    QTest::newRow("copy with a prefix") << QStringLiteral("Kopie von TWL_Log_20260714_093015.csv") << named;
    QTest::newRow("copy with a number") << QStringLiteral("TWL_Log_20260714_093015(2).csv") << named;
    QTest::newRow("capital extension") << QStringLiteral("TWL_Log_20260714_093015.CSV") << named;
    QTest::newRow("lower case") << QStringLiteral("twl_log_20260714_093015.csv") << named;
    // An invalid QDateTime stands for a name without a usable date. The two cases after this one
    // have digits in the right place, but month 13 with day 32, and a date of seven digits.
    QTest::newRow("no date") << QStringLiteral("monday shift.csv") << QDateTime();
    QTest::newRow("no such day") << QStringLiteral("TWL_Log_20261332_093015.csv") << QDateTime();
    QTest::newRow("too few digits") << QStringLiteral("TWL_Log_2026071_093015.csv") << QDateTime();
}

// Checks the name on its own and then through a reader, which must fall back on the modification
// time exactly when the name gives no date.
void TestLogReader::date_in_name()
{
    QFETCH(QString, name);
    QFETCH(QDateTime, named);
    QCOMPARE(date_in_log_name(name), named);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QVERIFY(write_file(path, log_header() + row("10:00:00", "1")));
    LogReader reader(path);
    reader.read_more();
    QCOMPARE(reader.date_from_modification(), !named.isValid());
    // 10:00:00 is later than the name's 09:30:15, so the row is on the day named. For the other
    // names the day depends on when the test runs, so it is not checked.
    if (named.isValid())
        QCOMPARE(wall_text(reader.rows().times[0]), QStringLiteral("2026-07-14 10:00:00"));
}

// `changed` is what read_more returns. `restarted` says that the rows held were dropped and the
// file read from its start.
void TestLogReader::replacement_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<bool>("restarted");
    QTest::addColumn<QList<double>>("twl_values");
    QTest::newRow("unchanged: nothing new") << QStringLiteral("none") << false << false << QList<double>{200, 190};
    QTest::newRow("appended") << QStringLiteral("append") << true << false << QList<double>{200, 190, 180};
    QTest::newRow("renamed over") << QStringLiteral("rename") << true << true << QList<double>{150};
    QTest::newRow("shrunk") << QStringLiteral("shrink") << true << true << QList<double>{125};
    // 190 becomes 191, so the file keeps its length: a comparison of sizes would not notice this
    // rewrite.
    QTest::newRow("same size rewritten in place")
        << QStringLiteral("same size") << true << true << QList<double>{200, 191};
    // The file is longer than before but no append. Read on from the old end, it would give 200,
    // 190 and 180, keeping a row that is no longer there.
    QTest::newRow("grown from a rewrite")
        << QStringLiteral("rewrite longer") << true << true << QList<double>{200, 191, 180};
}

void TestLogReader::replacement()
{
    QFETCH(QString, how);
    QFETCH(bool, changed);
    QFETCH(bool, restarted);
    QFETCH(QList<double>, twl_values);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    const QByteArray start = log_header() + row("06:00:05", "200") + row("06:00:10", "190");
    QVERIFY(write_file(path, start));
    LogReader reader(path);
    QVERIFY(reader.read_more());
    QVERIFY(!reader.restarted());

    if (how == QLatin1String("append")) {
        QVERIFY(append_file(path, row("06:00:15", "180")));
    } else if (how == QLatin1String("rename")) {
        const QString other = dir.filePath(QStringLiteral("next.csv"));
        QVERIFY(write_file(other, log_header() + row("07:00:00", "150")));
        // The C function replaces a file that has the target's name, where QFile::rename would
        // refuse. The path then leads to a different file, whose contents share no row with the
        // old one.
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    } else if (how == QLatin1String("shrink")) {
        QVERIFY(write_file(path, log_header() + row("08:00:00", "125")));
    } else if (how == QLatin1String("same size")) {
        QVERIFY(write_file(path, log_header() + row("06:00:05", "200") + row("06:00:10", "191")));
    } else if (how == QLatin1String("rewrite longer")) {
        QVERIFY(
            write_file(path, log_header() + row("06:00:05", "200") + row("06:00:10", "191") + row("06:00:15", "180")));
    }
    QCOMPARE(reader.read_more(), changed);
    QCOMPARE(reader.restarted(), restarted);
    QList<double> read;
    // These readings are whole numbers that a float holds exactly, so widened to double they equal
    // the expected values.
    for (const float value : reader.rows().values[channel_index("TWL")])
        read << double(value);
    QCOMPARE(read, twl_values);
    // Looking again at a file that has not changed since finds nothing new.
    QVERIFY(!reader.read_more());
    // The flag speaks of the latest read_more alone: true after a restart, it is false again once
    // a read finds nothing to start over for.
    QVERIFY(!reader.restarted());
}

// While a log is followed, a last line without its end is waited for. finish() says that no more
// will come, and the line then counts as skipped.
void TestLogReader::finished_log_counts_its_cut_last_line()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QVERIFY(write_file(path, log_header() + row("06:00:05", "1") + row("06:00:10", "2").chopped(1)));
    LogReader reader(path);
    reader.read_more();
    QVERIFY(reader.skipped().empty());
    reader.finish();
    QCOMPARE(reader.rows().size(), std::size_t(1));
    QCOMPARE(reader.skipped().size(), std::size_t(1));
    QCOMPARE(reader.skipped().front().line, qint64(3));
    QVERIFY(reader.skipped().front().reason.contains(QStringLiteral("no line end")));
}

void TestLogReader::line_longer_than_a_read_is_skipped_whole()
{
    // A file that was overwritten with anything but a log, after a few rows: a line of megabytes, bigger than
    // one read of the file. It is one skipped line, and the rows after it are read, whether the line is there
    // at once or still being appended.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    // 9 << 20 is 9 MiB of one letter, without a line end inside.
    const QByteArray junk(9 << 20, 'x');
    QVERIFY(write_file(path, log_header() + row("06:00:05", "1") + junk + "\r\n" + row("06:00:10", "2")));
    LogReader whole(path);
    whole.read_more();
    QCOMPARE(whole.rows().size(), std::size_t(2));
    QCOMPARE(whole.rows().values[channel_index("TWL")][1], 2.0f);
    QCOMPARE(whole.skipped().size(), std::size_t(1));
    QCOMPARE(whole.skipped().front().line, qint64(3));

    // Now 5 MiB of the line are there and its end is missing, so the reader meets the end of the
    // file in the middle of it.
    QVERIFY(write_file(path, log_header() + row("06:00:05", "1") + junk.left(5 << 20)));
    LogReader followed(path);
    followed.read_more();
    QCOMPARE(followed.rows().size(), std::size_t(1));
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    // The other 4 MiB, the line end and a good row. The reader must still know that it is inside a
    // line to be dropped, or the rest would count as a second broken line.
    file.write(junk.mid(5 << 20) + "\r\n" + row("06:00:10", "2"));
    file.close();
    QVERIFY(followed.read_more());
    QCOMPARE(followed.rows().size(), std::size_t(2));
    QCOMPARE(followed.skipped().size(), std::size_t(1));
    QCOMPARE(followed.skipped().front().line, qint64(3));
}

// The set of channels to keep can change while a log is followed. Adding one needs a new read of
// the file, dropping one does not.
void TestLogReader::channel_kept_later_is_read_again()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QVERIFY(write_file(path, log_header() + text_row("06:00:05", {{"TWL", "200"}, {"HUMI", "40.5"}}) +
                                 text_row("06:00:10", {{"TWL", "190"}, {"HUMI", "41.5"}})));
    const std::size_t twl = channel_index("TWL"), humidity = channel_index("HUMI"), dry = channel_index("DRY");
    LogReader reader(path, std::bitset<channel_count>().set(twl));
    reader.read_more();
    QVERIFY(reader.rows().values[humidity].empty());

    // Humidity's readings are in the file alone: until it is read again, the rows do not hold them.
    reader.keep(std::bitset<channel_count>().set(twl).set(humidity));
    // readings() tells which channels the rows hold now, not which were asked for, so it does not
    // change with keep() when a channel is added.
    QCOMPARE(reader.readings(), std::bitset<channel_count>().set(twl));
    // Returns true although the file has not changed: the channel added is reason enough to read
    // it again.
    QVERIFY(reader.read_more());
    QVERIFY(reader.restarted());
    QCOMPARE(reader.rows().values[humidity], std::vector<float>({40.5f, 41.5f}));
    QCOMPARE(reader.rows().values[twl], std::vector<float>({200.0f, 190.0f}));
    QCOMPARE(reader.readings(), std::bitset<channel_count>().set(twl).set(humidity));

    // Dropped, it is let go at once, and nothing is read again.
    reader.keep(std::bitset<channel_count>().set(twl));
    // Checked before any read_more, as the column must be emptied by keep() itself.
    QVERIFY(reader.rows().values[humidity].empty());
    QVERIFY(!reader.read_more());
    QVERIFY(!reader.restarted());

    // A file that cannot be read just then leaves the channel to be read when it can.
    reader.keep(std::bitset<channel_count>().set(twl).set(dry));
    QVERIFY(QFile::rename(path, path + QStringLiteral(".away")));
    // With the file away the read throws, and it must not have touched what the reader holds: the
    // next two checks find the old channel and both rows still there.
    QVERIFY_THROWS_EXCEPTION(LogError, reader.read_more());
    QCOMPARE(reader.readings(), std::bitset<channel_count>().set(twl));
    QCOMPARE(reader.rows().size(), std::size_t(2));
    QVERIFY(QFile::rename(path + QStringLiteral(".away"), path));
    // The wish for the added channel outlives the failed read, without a second call of keep().
    QVERIFY(reader.read_more());
    QVERIFY(reader.restarted());
    QCOMPARE(reader.rows().values[dry].size(), std::size_t(2));
    QCOMPARE(reader.readings(), std::bitset<channel_count>().set(twl).set(dry));
}

void TestLogReader::followed_rows_are_not_copied_at_each_row()
{
    // A day at 5 s read at once, then followed for 3,000 rows more, read one at a time as the monitor writes them:
    // the columns make room now and then, not at each row (which for a long log is a copy of all of it per row).
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_000000.csv"));
    QByteArray day = log_header();
    // 17,280 rows of 5 seconds are 86,400 seconds, one whole day, and the last row is at 23:59:55.
    for (int i = 0; i < 17280; ++i)
        day += row(QTime(0, 0).addSecs(5 * i).toString(QStringLiteral("HH:mm:ss")).toLatin1().constData(), "200");
    QVERIFY(write_file(path, day));
    LogReader reader(path);
    reader.read_more();
    QCOMPARE(reader.rows().size(), std::size_t(17280));
    int moves = 0;
    for (int i = 0; i < 3000; ++i) {
        // The address of the column's data. When it differs after the read, the vector has moved
        // to a larger block and copied its contents.
        const double *before = reader.rows().times.data();
        QVERIFY(append_file(
            path,
            row(QTime(0, 0).addSecs(5 * i + 1).toString(QStringLiteral("HH:mm:ss")).toLatin1().constData(), "210")));
        QVERIFY(reader.read_more());
        moves += reader.rows().times.data() != before;
    }
    QCOMPARE(reader.rows().size(), std::size_t(20280));
    // A vector that grows by a share of its size moves rarely: by half, from 17,280 to 25,920,
    // would be room for all 3,000 rows after one move. Growing by just what each row needs would
    // give about 3,000 moves.
    QVERIFY2(moves <= 3, qPrintable(QString::number(moves)));
}

void TestLogReader::numbers_read_alike_in_every_locale_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<double>("value");
    // A decimal comma locale reads "1.5e999" as 1.0 through the C library; the log is written the same everywhere.
    for (const char *locale : {"C", "de_DE.UTF-8"}) {
        const QByteArray name(locale);
        QTest::addRow("%s: plain", locale) << name << QByteArray("182.45") << 182.45;
        QTest::addRow("%s: past a double", locale) << name << QByteArray("1.5e999") << qInf();
        QTest::addRow("%s: past a double, negative", locale) << name << QByteArray("-1.5e999") << -qInf();
        // Neither part is too large on its own, but twenty digits times 10 to the 300 is about
        // 1.2e319, past the largest double of about 1.8e308.
        QTest::addRow("%s: past a double in digits", locale)
            << name << QByteArray("12345678901234567890e300") << qInf();
        // The exponent has twenty digits, so it cannot be judged by reading it into an integer: it
        // has to be found too large without that.
        QTest::addRow("%s: exponent past any int", locale) << name << QByteArray("2.5e99999999999999999999") << qInf();
        QTest::addRow("%s: below a double", locale) << name << QByteArray("1.5e-999") << 0.0;
        // The value is 1e-325, below half of the smallest double above zero, about 4.9e-324, so it
        // rounds to 0.
        QTest::addRow("%s: below a double after zeros", locale) << name << QByteArray("0.00001e-320") << 0.0;
        // The result keeps its minus sign as -0.0, which the test checks through signbit.
        QTest::addRow("%s: below a double, negative", locale) << name << QByteArray("-7.5e-400") << -0.0;
    }
}

void TestLogReader::numbers_read_alike_in_every_locale()
{
    QFETCH(QByteArray, locale);
    QFETCH(QByteArray, text);
    QFETCH(double, value);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QVERIFY(write_file(path, log_header() + row("06:00:05", text.constData())));
    // Copied into a string, because the text that setlocale points to may be overwritten by the
    // next call.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // setlocale gives null for a locale that the machine does not have. The case then fails with a
    // hint and does not pass by quietly running under the old locale.
    QVERIFY2(
        std::setlocale(LC_ALL, locale.constData()),
        qPrintable(
            QStringLiteral("locale %1 is missing: scripts/install-deps.sh makes it").arg(QString::fromLatin1(locale))));
    LogReader reader(path);
    reader.read_more();
    // Set back before the checks: a failed check returns at once, and the tests after it would run
    // under the wrong locale.
    std::setlocale(LC_ALL, before.c_str());
    QCOMPARE(reader.rows().size(), std::size_t(1));
    const float got = reader.rows().values[channel_index("TWL")][0];
    QCOMPARE(got, float(value));
    // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
    QCOMPARE(std::signbit(got), std::signbit(value));
}

void TestLogReader::number_read_as_the_standard_reader_reads_it_data()
{
    // Among them: 15 and 16 digits in a row, 9007199254740993, which is one more than 2 to the 53
    // and has no double of its own, texts that stop being a number part of the way ("1.2.3",
    // "2.5e"), and texts that hold none ("-", "+1").
    QTest::addColumn<QByteArray>("text");
    // The texts at the edges of the short way plain decimals are read: each must end where from_chars ends and
    // give its value to the last bit.
    for (const char *text : {"0",
                             "-0",
                             "-0.00",
                             "7",
                             "25.0",
                             "-0.04",
                             "1013.25",
                             ".5",
                             "-.5",
                             "5.",
                             "-5.",
                             "1.2.3",
                             "12x",
                             "3,4",
                             "1e5",
                             "1.5E-3",
                             "2.5e",
                             "1.5e+2",
                             "999999999999999",
                             "9999999999999999",
                             "123456789012.345",
                             "1234567890123.4567",
                             "0.000000000000001",
                             "0.0000000000000001",
                             "000000000000000001.5",
                             "9007199254740993",
                             "0.1",
                             "0.3",
                             "2.675",
                             "nan",
                             "-inf",
                             "infinity",
                             "-",
                             ".",
                             "-.",
                             "+1"}) {
        // The text is also the name of its case, so a failure names the number that was read
        // wrongly.
        QTest::newRow(text) << QByteArray(text);
    }
}

void TestLogReader::number_read_as_the_standard_reader_reads_it()
{
    QFETCH(QByteArray, text);
    const char *begin = text.constData();
    const char *end = begin + text.size();
    double got = 0;
    const char *after = read_number(begin, end, got);
    double want = 0;
    const std::from_chars_result parsed = std::from_chars(begin, end, want);
    // read_number returns the place where the number ended, or null when there is none. QCOMPARE
    // compares two char pointers as texts, which serves here: both point into the same text, so
    // the rests are equal just when the places are.
    QCOMPARE(after, parsed.ec == std::errc() ? parsed.ptr : nullptr);
    if (after) {
        // Bits are compared, so that a last digit rounded the other way, or the sign of -0, does
        // not pass.
        QCOMPARE(std::memcmp(&got, &want, sizeof got), 0);
    }
}

void TestLogReader::decimals_read_correctly_rounded()
{
    // Every reading the monitor writes from -1000.00 to 1000.00, and long decimals of every length and point, read
    // as the standard reader reads them; only the first difference is told.
    QRandomGenerator random(7);
    // True when the number does not reach the end of its text or differs in a bit. What from_chars
    // returns is not looked at, as the texts made below are plain decimals that it reads to their
    // end.
    const auto differs = [](const QByteArray &text) {
        double got = 0;
        double want = 0;
        const char *after = read_number(text.constData(), text.constData() + text.size(), got);
        std::from_chars(text.constData(), text.constData() + text.size(), want);
        return after != text.constData() + text.size() || std::memcmp(&got, &want, sizeof got) != 0;
    };
    // Counted in whole hundredths, so each of the 200,001 values is hit exactly. Adding 0.01 again
    // and again would drift off them.
    for (int hundredths = -100000; hundredths <= 100000; ++hundredths) {
        const QByteArray text = QByteArray::number(hundredths / 100.0, 'f', 2);
        QVERIFY2(!differs(text), text.constData());
    }
    for (int i = 0; i < 200000; ++i) {
        // One to 17 digits. A double holds integers exactly up to 2 to the 53, a number of 16
        // digits, so the longest texts go past what fits without rounding.
        const int digits = 1 + int(random.bounded(17));
        QByteArray text;
        for (int d = 0; d < digits; ++d)
            text += char('0' + random.bounded(10));
        // The point may come before the first digit or after the last, so ".5" and "5." are among
        // the texts.
        text.insert(int(random.bounded(digits + 1)), '.');
        if (random.bounded(2))
            text.prepend('-');
        QVERIFY2(!differs(text), text.constData());
    }
}

// The first case is the log unchanged, which shows that the comparison itself holds before the
// altered copies are tried.
void TestLogReader::spreadsheet_copy_reads_as_the_log_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray log = spreadsheet_source();
    QTest::newRow("as written") << log;
    // A semicolon as separator goes with decimal commas, so the reader has to tell from the file
    // which of the two a comma is.
    QTest::newRow("semicolons, decimal commas, units as ?, empty column")
        << resaved(log, ';', false, true, true, "\r\n");
    QTest::newRow("semicolons, every field quoted, LF") << resaved(log, ';', true, false, false, "\n");
    QTest::newRow("commas, every field quoted, units as ?") << resaved(log, ',', true, true, false, "\r\n");
    // Here each line has 15 fields, header included, and the last is empty. Under the usual header
    // of 14 columns a row of 15 fields is skipped.
    QTest::newRow("commas and an empty column") << resaved(log, ',', false, false, true, "\r\n");
}

// The log itself is read first and its rows are the standard: the copy must give the same ones.
void TestLogReader::spreadsheet_copy_reads_as_the_log()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString name = QStringLiteral("TWL_Log_20260714_235900.csv");
    const QString own = dir.filePath(name);
    QVERIFY(write_file(own, spreadsheet_source()));
    // "copy " before the name leaves its date readable, so both files are dated alike and their
    // times can be compared.
    const QString copy = dir.filePath(QStringLiteral("copy ") + name);
    QVERIFY(write_file(copy, bytes));
    LogReader expected(own);
    expected.read_more();
    LogReader reader(copy);
    try {
        reader.read_more();
    } catch (const LogError &e) {
        QFAIL(e.what());
    }
    QCOMPARE(reader.skipped().size(), std::size_t(0));
    // Six rows before midnight and one after it. Without this check, two readers that both read
    // nothing would agree.
    QCOMPARE(expected.rows().size(), std::size_t(7));
    QCOMPARE(reader.rows().times, expected.rows().times);
    for (std::size_t c = 0; c < channel_count; ++c) {
        const std::vector<float> &got = reader.rows().values[c];
        const std::vector<float> &want = expected.rows().values[c];
        QCOMPARE(got.size(), want.size());
        // To the bit, which also covers the nan and the infinities of the source.
        QVERIFY2(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)) == 0,
                 qPrintable(data_config[c].short_name));
    }
}

void TestLogReader::other_header_refused_at_its_first_difference_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("reason");
    // Without its CR LF, which the test adds again, so that a case can append to the last column.
    const QByteArray own = header_row(data_config).chopped(2);
    // The header as a spreadsheet saves it, with semicolons, '?' for the units and an empty last
    // column. It gets no line end here, for the same reason.
    const QByteArray spreadsheet = resaved(own + "\r\n", ';', false, true, true, "");
    // A copy is made first, because replace() changes the array it is called on.
    QTest::newRow("a name changed") << QByteArray(own).replace("WBGT Indoor", "WBGT Inside")
                                    << QStringLiteral("column 7 of its first line is \"WBGT Inside WBGT(\u2103)\", not "
                                                      "\"WBGT Indoor WBGT(\u2103)\"");
    // The '?' in the file's unit is accepted, so column 7 is refused for its name. The message
    // shows the field as the file has it, beside the field expected.
    QTest::newRow("a name changed, spreadsheet copy")
        << QByteArray(spreadsheet).replace("WBGT Indoor", "WBGT Inside")
        << QStringLiteral("column 7 of its first line is \"WBGT Inside WBGT(?)\", not \"WBGT Indoor WBGT(\u2103)\"");
    // A '?' stands for a unit sign and for nothing else: in place of a letter it is a difference.
    QTest::newRow("? where no unit is") << QByteArray(spreadsheet).replace("Dew Point", "Dew P?int")
                                        << QStringLiteral("column 4 of its first line is \"DEW Dew P?int(?)\", not "
                                                          "\"DEW Dew Point(\u2103)\"");
    QTest::newRow("another unit") << QByteArray(own).replace("m/s", "km/h")
                                  << QStringLiteral("column 13 of its first line is \"WS Wind Speed(km/h)\", not "
                                                    "\"WS Wind Speed(m/s)\"");
    // Cut before the comma that leads to TWL, so four columns are left and the fifth is the one
    // missed.
    QTest::newRow("columns missing") << own.left(own.indexOf(",TWL"))
                                     << QStringLiteral("its first line ends after column 4, where the monitor "
                                                       "writes \"TWL Thermal Work Limit(W/\u33A1)\" next");
    // An empty column after the last is accepted, but one with a text in it is refused.
    QTest::newRow("a column more") << own + ",Note"
                                   << QStringLiteral("its first line goes on after column 14: \"Note\"");
    QTest::newRow("not a log at all") << QByteArray("a,b,c")
                                      << QStringLiteral("column 1 of its first line is \"a\", not \"Time\"");
    // Without a separator that the reader knows, the whole line is one field. The text expected
    // here is the start of the message, and the check with startsWith asks for no more.
    QTest::newRow("tabs") << QByteArray(own).replace(',', '\t')
                          << QStringLiteral("column 1 of its first line is \"Time\\x09GLB Globe Temp(\u2103)\\x09W");
}

void TestLogReader::other_header_refused_at_its_first_difference()
{
    QFETCH(QByteArray, header);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    // The row after the header is a good one, so it is the header alone that refuses the file.
    QVERIFY(write_file(path, header + "\r\n" + row("06:00:05", "1")));
    LogReader reader(path);
    try {
        reader.read_more();
        // Reached when the header was accepted, which is the failure this test looks for.
        QFAIL("read");
    } catch (const LogError &e) {
        const QString message = QString::fromUtf8(e.what());
        QVERIFY2(message.startsWith(path + QStringLiteral(": not a log of the monitor: ") + reason), e.what());
    }
}

void TestLogReader::name_time_in_a_summer_time_change_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("times");
    QTest::addColumn<QStringList>("wall_times");
    // The name is the monitor's clock, whatever this machine's clock did that night.
    QTest::newRow("in the hour summer time skips")
        << QByteArray("Europe/Berlin") << QStringLiteral("TWL_Log_20260329_023000.csv")
        << QStringList{"02:30:05", "02:30:10"} << QStringList{"2026-03-29 02:30:05", "2026-03-29 02:30:10"};
    // 02:29:00 is one minute before the time in the name, so this first row belongs to the next
    // day. The skipped hour must not shift that comparison.
    QTest::newRow("in the hour summer time skips, first row next day")
        << QByteArray("Europe/Berlin") << QStringLiteral("TWL_Log_20260329_023000.csv") << QStringList{"02:29:00"}
        << QStringList{"2026-03-30 02:29:00"};
    // From 02:30:05 to 02:00:00 the clock goes back about half an hour, and the row keeps both its
    // date and the time that was written.
    QTest::newRow("in the hour that comes twice")
        << QByteArray("Europe/Berlin") << QStringLiteral("TWL_Log_20261025_023000.csv")
        << QStringList{"02:30:05", "02:00:00"} << QStringList{"2026-10-25 02:30:05", "2026-10-25 02:00:00"};
    // This zone is 14 hours ahead of UTC, so a date that passed through the local zone on its way
    // would come out as another day.
    QTest::newRow("far from here") << QByteArray("Pacific/Kiritimati") << QStringLiteral("TWL_Log_20260329_023000.csv")
                                   << QStringList{"02:30:05"} << QStringList{"2026-03-29 02:30:05"};
}

void TestLogReader::name_time_in_a_summer_time_change()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, name);
    QFETCH(QStringList, times);
    QFETCH(QStringList, wall_times);
    // Made before the reader and kept to the end of the test, so that the reading and the
    // conversion back to text both happen in the zone.
    const ZoneForTest in_zone(zone);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QVERIFY(write_file(path, log_header() + rows_at(times)));
    LogReader reader(path);
    reader.read_more();
    QVERIFY(!reader.date_from_modification());
    QStringList read;
    for (std::size_t i = 0; i < reader.rows().size(); ++i)
        read << wall_text(reader.rows().wall_time(i));
    QCOMPARE(read, wall_times);
}

// The dates are looked for in this order: the name of the file that the link leads to, then the
// name of the link, and the modification time after both.
void TestLogReader::link_dated_by_its_target_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("first");
    QTest::newRow("undated link") << QStringLiteral("TWL_Log_20260714_060000.csv") << QStringLiteral("today.csv")
                                  << QStringLiteral("2026-07-14 06:00:05");
    QTest::newRow("link with another date")
        << QStringLiteral("TWL_Log_20260714_060000.csv") << QStringLiteral("TWL_Log_20260101_000000.csv")
        << QStringLiteral("2026-07-14 06:00:05");
    QTest::newRow("through a link to a link")
        << QStringLiteral("TWL_Log_20260714_060000.csv") << QStringLiteral("latest -> today.csv")
        << QStringLiteral("2026-07-14 06:00:05");
    QTest::newRow("undated target, dated link")
        << QStringLiteral("shift.csv") << QStringLiteral("TWL_Log_20260714_060000.csv")
        << QStringLiteral("2026-07-14 06:00:05");
}

void TestLogReader::link_dated_by_its_target()
{
    QFETCH(QString, target);
    QFETCH(QString, link);
    QFETCH(QString, first);
    QTemporaryDir dir;
    // The target lies in a folder of its own, so a link may have any name without meeting it.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("data")));
    const QString target_path = dir.filePath(QStringLiteral("data/") + target);
    QVERIFY(write_file(target_path, log_header() + row("06:00:05", "1")));
    // Dated 1 March by the clock, so a date from it would show.
    QFile file(target_path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime(QDate(2026, 3, 1), QTime(8, 0)), QFileDevice::FileModificationTime));
    file.close();
    // "a -> b": a links to b, which links to the target.
    const QStringList chain = link.split(QStringLiteral(" -> "));
    QString path = target_path;
    // Goes from the last name to the first, as each link is made to point at the path before it:
    // for "latest -> today.csv", today.csv is linked to the target, then latest to today.csv.
    // `path` ends as the outermost link.
    for (auto name = chain.crbegin(); name != chain.crend(); ++name) {
        const QString link_path = dir.filePath(*name);
        QVERIFY(QFile::link(path, link_path));
        path = link_path;
    }
    LogReader reader(path);
    reader.read_more();
    QCOMPARE(wall_text(reader.rows().times[0]), first);
}

// `steps` are the seconds from each row to the next on the time line, which does not go back.
// Where the clock was set back the real step is unknown, and the usual step between rows stands in
// for it.
void TestLogReader::set_back_follows_the_poll_step_data()
{
    QTest::addColumn<QStringList>("times");
    QTest::addColumn<QList<double>>("steps");
    QTest::newRow("set back in a steady run")
        << QStringList{"02:59:50", "02:59:55", "02:00:00", "02:00:05"} << QList<double>{5, 5, 5};
    // The silence lasts 1795 seconds, from 02:00:05 to 02:30:00. The step after it must be 5, the
    // usual one, and not the length of the silence.
    QTest::newRow("set back right after a silence")
        << QStringList{"02:00:00", "02:00:05", "02:30:00", "02:00:00", "02:00:05"} << QList<double>{5, 1795, 5, 5};
    QTest::newRow("set back after a silence and one row")
        << QStringList{"02:00:00", "02:00:05", "02:30:00", "02:30:05", "02:00:00"} << QList<double>{5, 1795, 5, 5};
    QTest::newRow("two set backs after a silence")
        << QStringList{"02:00:00", "02:00:05", "02:30:00", "02:10:00", "02:05:00", "02:05:05"}
        << QList<double>{5, 1795, 5, 5, 5};
    // Even three seconds back count as a set back, so that step is 10. The one after is 603, from
    // 02:09:57 to 02:20:00 on the clock.
    QTest::newRow("a row a few seconds early, between two silences")
        << QStringList{"02:00:00", "02:00:10", "02:10:00", "02:09:57", "02:20:00"} << QList<double>{10, 590, 10, 603};
}

void TestLogReader::set_back_follows_the_poll_step()
{
    QFETCH(QStringList, times);
    QFETCH(QList<double>, steps);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_010000.csv"));
    QVERIFY(write_file(path, log_header() + rows_at(times)));
    LogReader reader(path);
    reader.read_more();
    const std::vector<double> &line = reader.rows().times;
    QCOMPARE(line.size(), std::size_t(times.size()));
    QList<double> read;
    // The times are whole seconds, which a double holds exactly, so the differences can be
    // compared with ==.
    for (std::size_t i = 1; i < line.size(); ++i)
        read << line[i] - line[i - 1];
    QCOMPARE(read, steps);
    // Each row keeps its own clock time.
    for (std::size_t i = 0; i < line.size(); ++i)
        QCOMPARE(wall_clock(reader.rows().wall_time(i)).time().toString(QStringLiteral("HH:mm:ss")),
                 times[qsizetype(i)]);
}

void TestLogReader::files_go_on_across_a_set_back_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("contents");
    // The seconds on the time line from the last row of the first file to the first row of the
    // second.
    QTest::addColumn<double>("boundary_step");
    // By how much the clock read less than in the row before: 02:59:59 to 02:00:00 is 3599
    // seconds, and 08:00:00 to 07:00:00 is 3600.
    QTest::addColumn<double>("set_back");
    QTest::addColumn<QString>("last_wall");
    // The clock went back an hour on the first day: the next day's file goes on a second after it, with no second
    // set back and no hour of silence.
    QTest::newRow("set back the day before")
        << QStringList{QStringLiteral("TWL_Log_20261025_000000.csv"), QStringLiteral("TWL_Log_20261026_000000.csv")}
        << QList<QByteArray>{row("02:59:58", "1") + row("02:59:59", "2") + row("02:00:00", "3") + row("23:59:59", "4"),
                             row("00:00:00", "5")}
        << 1.0 << 3599.0 << QStringLiteral("2026-10-26 00:00:00");
    // A log begun while the one before still ran: its clock read earlier than the last row before it.
    QTest::newRow("files that overlap") << QStringList{QStringLiteral("TWL_Log_20260713_060000.csv"),
                                                       QStringLiteral("TWL_Log_20260713_070000.csv")}
                                        << QList<QByteArray>{row("07:59:50", "1") + row("08:00:00", "2"),
                                                             row("07:00:00", "3")}
                                        << 10.0 << 3600.0 << QStringLiteral("2026-07-13 07:00:00");
}

void TestLogReader::files_go_on_across_a_set_back()
{
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, contents);
    QFETCH(double, boundary_step);
    QFETCH(double, set_back);
    QFETCH(QString, last_wall);
    QTemporaryDir dir;
    for (qsizetype i = 0; i < names.size(); ++i)
        QVERIFY(write_file(dir.filePath(names[i]), log_header() + contents[i]));
    // The reader is given the folder and reads the files in it as one log, in the order of their
    // dates.
    LogReader reader(dir.path());
    reader.read_more();
    const LogRows &rows = reader.rows();
    QCOMPARE(reader.runs().size(), std::size_t(2));
    // Each file is one run here, so the first row of the second run is the first row after the
    // boundary.
    const std::size_t first = reader.runs()[1].first_row;
    QCOMPARE(rows.times[first] - rows.times[first - 1], boundary_step);
    // One set back over both files: in the first case it lies inside the first file, in the second
    // it is the boundary itself.
    QCOMPARE(rows.set_backs.size(), std::size_t(1));
    QCOMPARE(rows.set_backs.front().seconds, set_back);
    QCOMPARE(wall_text(rows.wall_time(rows.size() - 1)), last_wall);
}

void TestLogReader::rows_in_blocks_are_the_rows_one_by_one_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<LogSpan>("span");
    // Some 120,000 rows at 1 s, more than a read takes at once and long enough to be read on several threads, with
    // every kind of line that is not a plain row among them: a spreadsheet's quoted row, a line of garbage, a cut
    // row, an exponent, the header again (a second log joined on) and a clock set back.
    QByteArray log = log_header();
    // Starts one second after the time in the file's name, 05:59:59, so the first row is on the
    // day named.
    QTime at(6, 0);
    for (int i = 0; i < 120000; ++i) {
        const QString time = time_of_day_text(at);
        // The first condition that fits decides, so each i gives one line. The quoted row is good
        // and is read. The garbage and the cut row end up among the skipped lines.
        if (i % 4999 == 17)
            log += "\"" + time.toLatin1() + "\",1,2,3,4,5,6,7,8,9,10,11,12,13\r\n";
        else if (i % 7001 == 5)
            log += "garbage " + QByteArray::number(i) + "\r\n";
        else if (i % 9001 == 3)
            log += time.toLatin1() + ",1,2\r\n";
        else if (i == 12345)
            log += header_row(data_config);
        else
            log += text_row(time.toLatin1(), {{"TWL", QByteArray::number(100 + i % 150)}, {"WBGT", "2.5e1"}});
        // After row 20000, at 11:33:20, the next is at 11:03:20. QTime wraps at midnight, so the
        // log runs on into the 15th.
        at = i == 20000 ? at.addSecs(-1800) : at.addSecs(1);
    }
    QTest::newRow("every row") << log << LogSpan{};
    // A line longer than what a thread reads past its slice, which two or more slices fall inside, and a last line
    // the log stops in the middle of.
    QByteArray long_line = log;
    // Put in at the start of the first line after 3 MiB, so that it is a line by itself and does
    // not cut a row in two.
    long_line.insert(long_line.indexOf('\n', 3 << 20) + 1, QByteArray(300000, 'x') + "\r\n");
    QTest::newRow("a very long line") << long_line + "16:00:00,1,2" << LogSpan{};
    // Begins two hours into the log, so rows are left out at the front. The clock set back and the
    // second header come later and stay inside.
    QTest::newRow("a shift of it") << log
                                   << LogSpan{QDateTime(QDate(2026, 7, 14), QTime(8, 0), Qt::UTC),
                                              QDateTime(QDate(2026, 7, 16), QTime(12, 0), Qt::UTC)};
}

// The same bytes are read once with a callback for each row and once with a callback for blocks,
// and all that the two readers report must agree.
void TestLogReader::rows_in_blocks_are_the_rows_one_by_one()
{
    QFETCH(QByteArray, bytes);
    QFETCH(LogSpan, span);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_055959.csv"));
    QVERIFY(write_file(path, bytes));
    // Guards the test itself: a log of 4 MiB or less might be taken in one read, and the joins
    // between blocks would go untested.
    QVERIFY(bytes.size() > 4 << 20);

    LogReader one_by_one(path);
    one_by_one.keep_span(span);
    Handed want;
    // Set before read_more, as the rows are handed on while it runs.
    one_by_one.watch_rows([&want](const RowRead &row) {
        want.rows.push_back(row.row);
        want.times.push_back(row.time);
        want.walls.push_back(row.wall);
        want.values.push_back(row.values);
    });
    one_by_one.read_more();

    LogReader in_blocks(path);
    // This reader does not store the rows themselves, so their number comes from row_count(). Its
    // set backs, date changes and runs are still held and are compared below.
    in_blocks.keep_no_rows();
    in_blocks.keep_span(span);
    Handed got;
    std::size_t blocks = 0;
    in_blocks.watch_blocks([&got, &blocks](const RowBlock &block) {
        // Each block must begin where the one before ended, with no gap and no row twice. A
        // failure here returns from the lambda alone: the test is marked as failed and goes on
        // without the rows of that block.
        QCOMPARE(block.first_row, got.rows.size());
        for_each_row(block,
                     [&got](std::size_t row, double time, double wall, const std::array<float, channel_count> &values) {
                         got.rows.push_back(row);
                         got.times.push_back(time);
                         got.walls.push_back(wall);
                         got.values.push_back(values);
                     });
        // Empty blocks are not counted, so the number tells how many blocks brought rows.
        blocks += block.count > 0;
    });
    in_blocks.read_more();

    // With a single block there would be no join between blocks, and the comparison would prove
    // little.
    QVERIFY2(blocks > 1, qPrintable(QStringLiteral("%1 rows in %2 blocks").arg(got.rows.size()).arg(blocks)));
    QCOMPARE(in_blocks.row_count(), one_by_one.rows().size());
    QCOMPARE(got.rows, want.rows);
    QCOMPARE(got.times, want.times);
    QCOMPARE(got.walls, want.walls);
    // Given both ends of both ranges, std::equal also finds a difference in length.
    QVERIFY(std::equal(got.values.begin(), got.values.end(), want.values.begin(), want.values.end(), same_values));
    QCOMPARE(in_blocks.skipped_count(), one_by_one.skipped().size());
    for (std::size_t i = 0; i < one_by_one.skipped().size(); ++i) {
        QCOMPARE(in_blocks.skipped()[i].line, one_by_one.skipped()[i].line);
        QCOMPARE(in_blocks.skipped()[i].reason, one_by_one.skipped()[i].reason);
    }
    // Makes sure that the loop above had lines to compare.
    QVERIFY(one_by_one.skipped().size() >= 6);
    const LogRows &a = in_blocks.rows();
    const LogRows &b = one_by_one.rows();
    QCOMPARE(a.set_backs.size(), b.set_backs.size());
    // The same for the set backs: two empty lists would agree as well.
    QVERIFY(!b.set_backs.empty());
    for (std::size_t i = 0; i < a.set_backs.size(); ++i)
        QVERIFY(a.set_backs[i].row == b.set_backs[i].row && a.set_backs[i].time == b.set_backs[i].time &&
                a.set_backs[i].total == b.set_backs[i].total &&
                a.set_backs[i].wall_before == b.set_backs[i].wall_before);
    QCOMPARE(a.date_changes.size(), b.date_changes.size());
    for (std::size_t i = 0; i < a.date_changes.size(); ++i)
        QVERIFY(a.date_changes[i].row == b.date_changes[i].row && a.date_changes[i].line == b.date_changes[i].line &&
                a.date_changes[i].date == b.date_changes[i].date);
    QCOMPARE(in_blocks.runs().size(), one_by_one.runs().size());
    // One run from the start of the log and one from the header in its middle.
    QCOMPARE(in_blocks.runs().size(), std::size_t(2));
    for (std::size_t i = 0; i < in_blocks.runs().size(); ++i)
        QVERIFY(in_blocks.runs()[i].header_line == one_by_one.runs()[i].header_line &&
                in_blocks.runs()[i].first_row == one_by_one.runs()[i].first_row &&
                in_blocks.runs()[i].date == one_by_one.runs()[i].date);
}

// Runs the tests with a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestLogReader)
#include "tst_log_reader.moc"
