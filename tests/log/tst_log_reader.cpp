#include "log/log_reader.h"
#include "tests/support/log_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <cstdio>

namespace {

// A row with the given time whose TWL field is `twl`, the other fields their column numbers.
QByteArray row(const char *time, const char *twl)
{
    return text_row(time, {{"TWL", twl}});
}

QString wall_text(double t)
{
    return wall_clock(t).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

class TestLogReader : public QObject {
    Q_OBJECT
private slots:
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
    void files_go_on_across_a_set_back_data();
    void files_go_on_across_a_set_back();
};

void TestLogReader::read_fixture_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("times");
    QTest::addColumn<QList<double>>("twl_values");
    QTest::addColumn<QList<qint64>>("skipped_lines");
    QTest::addColumn<QString>("error");

    const QString name = QStringLiteral("TWL_Log_20260714_060000.csv");
    QTest::newRow("plain rows") << name << log_header() + row("06:00:05", "182.4") + row("06:00:10", "181.95")
                                << QStringList{"2026-07-14 06:00:05", "2026-07-14 06:00:10"}
                                << QList<double>{182.4, 181.95} << QList<qint64>{} << QString();
    QTest::newRow("_2 name") << QStringLiteral("TWL_Log_20260714_060000_2.csv")
                             << log_header() + row("06:00:01", "200.0") << QStringList{"2026-07-14 06:00:01"}
                             << QList<double>{200} << QList<qint64>{} << QString();
    QTest::newRow("over midnight") << QStringLiteral("TWL_Log_20260714_230000.csv")
                                   << log_header() + row("23:59:55", "150.0") + row("00:00:00", "151.0") +
                                          row("00:00:05", "152.0")
                                   << QStringList{"2026-07-14 23:59:55", "2026-07-15 00:00:00", "2026-07-15 00:00:05"}
                                   << QList<double>{150, 151, 152} << QList<qint64>{} << QString();
    QTest::newRow("first row after midnight")
        << QStringLiteral("TWL_Log_20260714_235959.csv") << log_header() + row("00:00:04", "150.0")
        << QStringList{"2026-07-15 00:00:04"} << QList<double>{150} << QList<qint64>{} << QString();
    QTest::newRow("two midnights") << QStringLiteral("TWL_Log_20260714_120000.csv")
                                   << log_header() + row("12:00:01", "1") + row("00:00:00", "2") +
                                          row("12:00:01", "3") + row("00:00:00", "4")
                                   << QStringList{"2026-07-14 12:00:01", "2026-07-15 00:00:00", "2026-07-15 12:00:01",
                                                  "2026-07-16 00:00:00"}
                                   << QList<double>{1, 2, 3, 4} << QList<qint64>{} << QString();
    QTest::newRow("clock set back an hour")
        << QStringLiteral("TWL_Log_20260714_020000.csv")
        << log_header() + row("02:59:55", "150.0") + row("02:00:00", "151.0") + row("02:00:05", "152.0")
        << QStringList{"2026-07-14 02:59:55", "2026-07-14 02:00:00", "2026-07-14 02:00:05"}
        << QList<double>{150, 151, 152} << QList<qint64>{} << QString();
    QTest::newRow("clock set back 2 h: the same day")
        << name << log_header() + row("13:59:00", "1") + row("11:59:00", "2")
        << QStringList{"2026-07-14 13:59:00", "2026-07-14 11:59:00"} << QList<double>{1, 2} << QList<qint64>{}
        << QString();
    QTest::newRow("back 2 h 1 s: the next day after a silence")
        << name << log_header() + row("13:59:00", "1") + row("11:58:59", "2")
        << QStringList{"2026-07-14 13:59:00", "2026-07-15 11:58:59"} << QList<double>{1, 2} << QList<qint64>{}
        << QString();
    QTest::newRow("clock set back over midnight")
        << QStringLiteral("TWL_Log_20260714_220000.csv")
        << log_header() + row("23:59:00", "1") + row("00:20:00", "2") + row("23:35:00", "3") + row("00:00:00", "4")
        << QStringList{"2026-07-14 23:59:00", "2026-07-15 00:20:00", "2026-07-14 23:35:00", "2026-07-15 00:00:00"}
        << QList<double>{1, 2, 3, 4} << QList<qint64>{} << QString();
    QTest::newRow("first row before the name's time: the next day")
        << QStringLiteral("TWL_Log_20260714_200000.csv") << log_header() + row("09:00:00", "1")
        << QStringList{"2026-07-15 09:00:00"} << QList<double>{1} << QList<qint64>{} << QString();
    QTest::newRow("spreadsheet times") << QStringLiteral("TWL_Log_20260714_000000.csv")
                                       << log_header() + row("0:00:05", "1") + row("9:59:59", "2") +
                                              row("10:00:00", "3")
                                       << QStringList{"2026-07-14 00:00:05", "2026-07-14 09:59:59",
                                                      "2026-07-14 10:00:00"}
                                       << QList<double>{1, 2, 3} << QList<qint64>{} << QString();
    QTest::newRow("beyond a double") << name
                                     << log_header() + row("06:00:05", "1e999") + row("06:00:10", "-1e999") +
                                            row("06:00:15", "1e-999")
                                     << QStringList{"2026-07-14 06:00:05", "2026-07-14 06:00:10", "2026-07-14 06:00:15"}
                                     << QList<double>{qInf(), -qInf(), 0} << QList<qint64>{} << QString();
    QTest::newRow("half-written last line")
        << name << log_header() + row("06:00:05", "182.4") + QByteArray("06:00:10,1,2,3,18")
        << QStringList{"2026-07-14 06:00:05"} << QList<double>{182.4} << QList<qint64>{} << QString();
    QTest::newRow("last line without its LF")
        << name << log_header() + row("06:00:05", "182.4") + row("06:00:10", "181.0").chopped(1)
        << QStringList{"2026-07-14 06:00:05"} << QList<double>{182.4} << QList<qint64>{} << QString();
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
    QTest::newRow("header without byte-order mark")
        << name << header_row(data_config) + row("06:00:05", "1") << QStringList{"2026-07-14 06:00:05"}
        << QList<double>{1} << QList<qint64>{} << QString();
    QByteArray other_header = log_header();
    other_header.replace("WBGT Indoor", "WBGT Inside");
    QTest::newRow("header mismatch") << name << other_header + row("06:00:05", "1") << QStringList{} << QList<double>{}
                                     << QList<qint64>{} << name;
    QTest::newRow("not a log at all") << name << QByteArray("a,b,c\r\n1,2,3\r\n") << QStringList{} << QList<double>{}
                                      << QList<qint64>{} << name;
}

void TestLogReader::read_fixture()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, times);
    QFETCH(QList<double>, twl_values);
    QFETCH(QList<qint64>, skipped_lines);
    QFETCH(QString, error);

    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QVERIFY(write_file(path, bytes));
    LogReader reader(path);
    try {
        reader.read_more();
        QVERIFY2(error.isEmpty(), "expected an error");
    } catch (const LogError &e) {
        QVERIFY2(!error.isEmpty(), e.what());
        QVERIFY2(QString::fromUtf8(e.what()).contains(error), e.what());
        return;
    }
    QVERIFY(!reader.date_from_modification());

    const LogRows &rows = reader.rows();
    QStringList read_times;
    for (std::size_t i = 0; i < rows.size(); ++i)
        read_times << wall_text(rows.wall_time(i));
    QCOMPARE(read_times, times);
    // Whatever the clock did, the time line keeps the order the rows were written in.
    QVERIFY(std::is_sorted(rows.times.begin(), rows.times.end()));
    QCOMPARE(rows.values[channel_index("TWL")].size(), std::size_t(twl_values.size()));
    for (int i = 0; i < twl_values.size(); ++i) {
        const float expected = float(twl_values[i]);
        const float got = rows.values[channel_index("TWL")][std::size_t(i)];
        QVERIFY2(got == expected || (std::isnan(got) && std::isnan(expected)),
                 qPrintable(QStringLiteral("row %1: %2, not %3").arg(i).arg(got).arg(expected)));
        // The other columns are read too, in their order.
        QCOMPARE(rows.values[channel_index("WD")][std::size_t(i)], 14.0f);
        QCOMPARE(rows.values[channel_index("GLB")][std::size_t(i)], 2.0f);
    }
    QList<qint64> read_skipped;
    for (const SkippedLine &line : reader.skipped()) {
        read_skipped << line.line;
        QVERIFY(!line.reason.isEmpty());
    }
    QCOMPARE(read_skipped, skipped_lines);

    // Kept to TWL alone: the same rows, skips and TWL readings to the bit, and no column of the other channels.
    const std::size_t twl = channel_index("TWL");
    LogReader twl_only(path, std::bitset<channel_count>().set(twl));
    twl_only.read_more();
    QCOMPARE(twl_only.rows().times, rows.times);
    QCOMPARE(twl_only.skipped().size(), reader.skipped().size());
    for (std::size_t c = 0; c < channel_count; ++c) {
        const std::vector<float> &kept = twl_only.rows().values[c];
        if (c != twl) {
            QVERIFY2(kept.empty(), qPrintable(data_config[c].short_name));
            continue;
        }
        QCOMPARE(kept.size(), rows.values[c].size());
        QVERIFY(std::memcmp(kept.data(), rows.values[c].data(), kept.size() * sizeof(float)) == 0);
    }
}

void TestLogReader::half_line_is_read_once_complete()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    const QByteArray whole = row("06:00:10", "181.5");
    QVERIFY(write_file(path, log_header() + row("06:00:05", "182.4") + whole.left(12)));
    LogReader reader(path);
    reader.read_more();
    QCOMPARE(reader.rows().size(), std::size_t(1));

    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    file.write(whole.mid(12));
    file.close();
    QVERIFY(reader.read_more());
    QCOMPARE(reader.rows().size(), std::size_t(2));
    QCOMPARE(reader.rows().values[channel_index("TWL")][1], 181.5f);
    QCOMPARE(wall_text(reader.rows().times[1]), QStringLiteral("2026-07-14 06:00:10"));
    QVERIFY(reader.skipped().empty());
}

void TestLogReader::header_being_written_is_waited_for()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TWL_Log_20260714_060000.csv"));
    QVERIFY(write_file(path, log_header().left(40)));
    LogReader reader(path);
    reader.read_more();
    QVERIFY(!reader.has_header());

    QVERIFY(write_file(path, log_header() + row("06:00:05", "1")));
    reader.read_more();
    QVERIFY(reader.has_header());
    QCOMPARE(reader.rows().size(), std::size_t(1));
}

void TestLogReader::renamed_file_takes_its_modification_date()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shift monday.csv"));
    QVERIFY(write_file(path, log_header() + row("23:59:59", "1") + row("00:00:04", "2")));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime(QDate(2026, 3, 3), QTime(8, 0)), QFileDevice::FileModificationTime));
    file.close();

    // The last append made the modification time: the last row is the latest moment at or before it.
    LogReader reader(path);
    reader.read_more();
    QVERIFY(reader.date_from_modification());
    QCOMPARE(reader.first_date(), QDate(2026, 3, 2));
    QCOMPARE(wall_text(reader.rows().times[0]), QStringLiteral("2026-03-02 23:59:59"));
    QCOMPARE(wall_text(reader.rows().times[1]), QStringLiteral("2026-03-03 00:00:04"));

    // Modified before the last row's time of day that day: the last row was the day before.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime(QDate(2026, 3, 3), QTime(0, 0, 3)), QFileDevice::FileModificationTime));
    file.close();
    LogReader again(path);
    again.read_more();
    QCOMPARE(wall_text(again.rows().times[1]), QStringLiteral("2026-03-02 00:00:04"));
}

void TestLogReader::skip_reasons_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("reason");
    QTest::newRow("too few fields") << QByteArray("06:00:10,1,2,3\r\n") << QStringLiteral("4 fields, not 14");
    QTest::newRow("a comma too many") << row("06:00:10", "1").insert(9, ",") << QStringLiteral("15 fields, not 14");
    QTest::newRow("GLB empty") << text_row("06:00:10", {{"GLB", ""}})
                               << QStringLiteral("\"\" in column 2 is not a number");
    QTest::newRow("TWL a word") << row("06:00:10", "abc") << QStringLiteral("\"abc\" in column 5 is not a number");
    QTest::newRow("TWL a number and more")
        << row("06:00:10", "12x") << QStringLiteral("\"12x\" in column 5 is not a number");
    QTest::newRow("WD last field") << text_row("06:00:10", {{"WD", "1,5"}}) << QStringLiteral("15 fields, not 14");
    QTest::newRow("WD a word") << text_row("06:00:10", {{"WD", "north"}})
                               << QStringLiteral("\"north\" in column 14 is not a number");
    QTest::newRow("time with one minute digit")
        << row("6:0:25", "1") << QStringLiteral("\"6:0:25\" is not a time of day");
    QTest::newRow("hour 24") << row("24:00:00", "1") << QStringLiteral("\"24:00:00\" is not a time of day");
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
    const QDateTime named(QDate(2026, 7, 14), QTime(9, 30, 15));
    QTest::newRow("the monitor's") << QStringLiteral("TWL_Log_20260714_093015.csv") << named;
    QTest::newRow("second of the same second") << QStringLiteral("TWL_Log_20260714_093015_2.csv") << named;
    QTest::newRow("copy with a prefix") << QStringLiteral("Kopie von TWL_Log_20260714_093015.csv") << named;
    QTest::newRow("copy with a number") << QStringLiteral("TWL_Log_20260714_093015(2).csv") << named;
    QTest::newRow("capital extension") << QStringLiteral("TWL_Log_20260714_093015.CSV") << named;
    QTest::newRow("lower case") << QStringLiteral("twl_log_20260714_093015.csv") << named;
    QTest::newRow("no date") << QStringLiteral("monday shift.csv") << QDateTime();
    QTest::newRow("no such day") << QStringLiteral("TWL_Log_20261332_093015.csv") << QDateTime();
    QTest::newRow("too few digits") << QStringLiteral("TWL_Log_2026071_093015.csv") << QDateTime();
}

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
    if (named.isValid())
        QCOMPARE(wall_text(reader.rows().times[0]), QStringLiteral("2026-07-14 10:00:00"));
}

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
    QTest::newRow("same size rewritten in place")
        << QStringLiteral("same size") << true << true << QList<double>{200, 191};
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
    for (const float value : reader.rows().values[channel_index("TWL")])
        read << double(value);
    QCOMPARE(read, twl_values);
    // Looking again at a file that has not changed since finds nothing new.
    QVERIFY(!reader.read_more());
    QVERIFY(!reader.restarted());
}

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
    const QByteArray junk(9 << 20, 'x');
    QVERIFY(write_file(path, log_header() + row("06:00:05", "1") + junk + "\r\n" + row("06:00:10", "2")));
    LogReader whole(path);
    whole.read_more();
    QCOMPARE(whole.rows().size(), std::size_t(2));
    QCOMPARE(whole.rows().values[channel_index("TWL")][1], 2.0f);
    QCOMPARE(whole.skipped().size(), std::size_t(1));
    QCOMPARE(whole.skipped().front().line, qint64(3));

    QVERIFY(write_file(path, log_header() + row("06:00:05", "1") + junk.left(5 << 20)));
    LogReader followed(path);
    followed.read_more();
    QCOMPARE(followed.rows().size(), std::size_t(1));
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    file.write(junk.mid(5 << 20) + "\r\n" + row("06:00:10", "2"));
    file.close();
    QVERIFY(followed.read_more());
    QCOMPARE(followed.rows().size(), std::size_t(2));
    QCOMPARE(followed.skipped().size(), std::size_t(1));
    QCOMPARE(followed.skipped().front().line, qint64(3));
}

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
    QCOMPARE(reader.readings(), std::bitset<channel_count>().set(twl));
    QVERIFY(reader.read_more());
    QVERIFY(reader.restarted());
    QCOMPARE(reader.rows().values[humidity], std::vector<float>({40.5f, 41.5f}));
    QCOMPARE(reader.rows().values[twl], std::vector<float>({200.0f, 190.0f}));
    QCOMPARE(reader.readings(), std::bitset<channel_count>().set(twl).set(humidity));

    // Dropped, it is let go at once, and nothing is read again.
    reader.keep(std::bitset<channel_count>().set(twl));
    QVERIFY(reader.rows().values[humidity].empty());
    QVERIFY(!reader.read_more());
    QVERIFY(!reader.restarted());

    // A file that cannot be read just then leaves the channel to be read when it can.
    reader.keep(std::bitset<channel_count>().set(twl).set(dry));
    QVERIFY(QFile::rename(path, path + QStringLiteral(".away")));
    QVERIFY_THROWS_EXCEPTION(LogError, reader.read_more());
    QCOMPARE(reader.readings(), std::bitset<channel_count>().set(twl));
    QCOMPARE(reader.rows().size(), std::size_t(2));
    QVERIFY(QFile::rename(path + QStringLiteral(".away"), path));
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
    for (int i = 0; i < 17280; ++i)
        day += row(QTime(0, 0).addSecs(5 * i).toString(QStringLiteral("HH:mm:ss")).toLatin1().constData(), "200");
    QVERIFY(write_file(path, day));
    LogReader reader(path);
    reader.read_more();
    QCOMPARE(reader.rows().size(), std::size_t(17280));
    int moves = 0;
    for (int i = 0; i < 3000; ++i) {
        const double *before = reader.rows().times.data();
        QVERIFY(append_file(
            path,
            row(QTime(0, 0).addSecs(5 * i + 1).toString(QStringLiteral("HH:mm:ss")).toLatin1().constData(), "210")));
        QVERIFY(reader.read_more());
        moves += reader.rows().times.data() != before;
    }
    QCOMPARE(reader.rows().size(), std::size_t(20280));
    QVERIFY2(moves <= 3, qPrintable(QString::number(moves)));
}

void TestLogReader::files_go_on_across_a_set_back_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("contents");
    QTest::addColumn<double>("boundary_step");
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
    LogReader reader(dir.path());
    reader.read_more();
    const LogRows &rows = reader.rows();
    QCOMPARE(reader.runs().size(), std::size_t(2));
    const std::size_t first = reader.runs()[1].first_row;
    QCOMPARE(rows.times[first] - rows.times[first - 1], boundary_step);
    QCOMPARE(rows.set_backs.size(), std::size_t(1));
    QCOMPARE(rows.set_backs.front().seconds, set_back);
    QCOMPARE(wall_text(rows.wall_time(rows.size() - 1)), last_wall);
}

QTEST_GUILESS_MAIN(TestLogReader)
#include "tst_log_reader.moc"
