#include "log/log_reader.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

const QByteArray bom("\xEF\xBB\xBF");
// A function, not a constant: the channel table may not be built yet when this file's constants are.
QByteArray log_header()
{
    return bom + header_row(data_config);
}

// A row with the given time whose TWL column is `twl` and the other twelve columns 1 to 12.
QByteArray row(const char *time, const char *twl)
{
    return QByteArray(time) + ",1,2,3," + twl + ",4,5,6,7,8,9,10,11,12\r\n";
}

QString local_text(double t)
{
    return QDateTime::fromSecsSinceEpoch(qint64(t)).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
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
};

void TestLogReader::read_fixture_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("times");
    QTest::addColumn<QList<double>>("twl");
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
        << name << log_header() + row("02:59:55", "150.0") + row("02:00:00", "151.0") + row("02:00:05", "152.0")
        << QStringList{"2026-07-14 02:59:55", "2026-07-14 02:00:00", "2026-07-14 02:00:05"}
        << QList<double>{150, 151, 152} << QList<qint64>{} << QString();
    QTest::newRow("clock set back 11 h 59 min") << name << log_header() + row("23:59:00", "1") + row("12:00:01", "2")
                                                << QStringList{"2026-07-14 23:59:00", "2026-07-14 12:00:01"}
                                                << QList<double>{1, 2} << QList<qint64>{} << QString();
    QTest::newRow("half-written last line")
        << name << log_header() + row("06:00:05", "182.4") + QByteArray("06:00:10,1,2,3,18")
        << QStringList{"2026-07-14 06:00:05"} << QList<double>{182.4} << QList<qint64>{} << QString();
    QTest::newRow("last line without its LF")
        << name << log_header() + row("06:00:05", "182.4") + row("06:00:10", "181.0").chopped(1)
        << QStringList{"2026-07-14 06:00:05"} << QList<double>{182.4} << QList<qint64>{} << QString();
    QTest::newRow("broken rows") << name
                                 << log_header() + row("06:00:05", "1") + "06:00:10,1,2,3\r\n" +
                                        row("06:00:15", "abc") + row("06:00:20", "12x") + row("6:00:25", "5") +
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
    QFETCH(QList<double>, twl);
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
    for (const double t : rows.times)
        read_times << local_text(t);
    QCOMPARE(read_times, times);
    QCOMPARE(rows.values[3].size(), std::size_t(twl.size()));
    for (int i = 0; i < twl.size(); ++i) {
        const float expected = float(twl[i]);
        const float got = rows.values[3][std::size_t(i)];
        QVERIFY2(got == expected || (std::isnan(got) && std::isnan(expected)),
                 qPrintable(QStringLiteral("row %1: %2, not %3").arg(i).arg(got).arg(expected)));
        // The other columns are read too, in their order.
        QCOMPARE(rows.values[12][std::size_t(i)], 12.0f);
        QCOMPARE(rows.values[0][std::size_t(i)], 1.0f);
    }
    QList<qint64> read_skipped;
    for (const SkippedLine &line : reader.skipped()) {
        read_skipped << line.line;
        QVERIFY(!line.reason.isEmpty());
    }
    QCOMPARE(read_skipped, skipped_lines);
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
    QCOMPARE(reader.rows().values[3][1], 181.5f);
    QCOMPARE(local_text(reader.rows().times[1]), QStringLiteral("2026-07-14 06:00:10"));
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
    QVERIFY(file.setFileTime(QDateTime(QDate(2026, 3, 2), QTime(8, 0)), QFileDevice::FileModificationTime));
    file.close();

    LogReader reader(path);
    reader.read_more();
    QVERIFY(reader.date_from_modification());
    QCOMPARE(reader.first_date(), QDate(2026, 3, 2));
    QCOMPARE(local_text(reader.rows().times[0]), QStringLiteral("2026-03-02 23:59:59"));
    QCOMPARE(local_text(reader.rows().times[1]), QStringLiteral("2026-03-03 00:00:04"));
}

QTEST_GUILESS_MAIN(TestLogReader)
#include "tst_log_reader.moc"
