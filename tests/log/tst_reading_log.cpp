/*
 * Checks the log-writing functions from the smallest piece up: number, time and CSV text first,
 * then the header row and file name, then real files in temporary folders. Expected bytes are
 * spelled out by hand or, for numbers, also computed by a second routine, so the code under test
 * is not its own judge. The file tests share one pattern: create_log settles the path, append_row
 * adds rows, and the whole file is read back and compared. The last test puts obstacles in the
 * file's place, or arms global fault settings that replacement write() and ftruncate() functions
 * consult, then checks both the error text and what is left on disk.
 */
#include "log/reading_log.h"
#include "tests/support/file_faults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Kept apart from expected_header because header_row() returns the header without it; only a file
// on disk starts with these three bytes.
const QByteArray bom("\xEF\xBB\xBF");

// Spelled out byte by byte so a fault in the code that builds it cannot also hide here.
const QByteArray expected_header("Time,GLB Globe Temp(\xE2\x84\x83),WET Wet Bulb Temp(\xE2\x84\x83),"
                                 "DEW Dew Point(\xE2\x84\x83),TWL Thermal Work Limit(W/\xE3\x8E\xA1),"
                                 "HI Heat Index(\xE2\x84\x83),WBGT Indoor WBGT(\xE2\x84\x83),"
                                 "OWBGT Outdoor WBGT(\xE2\x84\x83),WCI Wind Chill Index(\xE2\x84\x83),"
                                 "HUMI Humidity(%RH),DRY Dry Bulb Temp(\xE2\x84\x83),ATM Atmosphere(hPa),"
                                 "WS Wind Speed(m/s),WD Wind Direction(\xC2\xB0)\r\n");

// In the column order of expected_header after Time. With an eight-character time in front,
// data_row() makes 83 bytes of this, line end included; the partial-write cases below rely on
// their cut falling inside that length.
const Readings some_readings = {31.2f, 24.6f, 21.35f, 182.4f,   33.05f, 26.7f, 27.05f,
                                31.2f, 62.5f, 30.15f, 1013.25f, 1.8f,   247.0f};

// An unreadable file yields a marker naming its path instead of stopping the test, so the
// comparison that follows fails and shows which file was missing.
QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<cannot read ") + path.toUtf8() + '>';
    return file.readAll();
}

// The same text by another route: the C library's correctly rounded "%.2f", then the fewest
// significant digits that read back, laid out by hand.
QString reference_text(double x)
{
    // Comes before any formatting because a NaN may carry a sign bit, which printf could show; the
    // expected text is "nan" either way.
    if (std::isnan(x))
        return QStringLiteral("nan");
    if (std::isinf(x))
        return x < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    // The largest double needs 309 digits before the point, so sign, point, two decimals and
    // terminator still fit.
    char fixed[400];
    std::snprintf(fixed, sizeof fixed, "%.2f", x);
    // Rounding to two decimals happens here, once; everything after only looks for the shortest
    // spelling of the rounded value. 0.125 becomes "0.12" and from then on is the double nearest
    // 0.12.
    const double rounded = std::strtod(fixed, nullptr);
    char sci[64];
    // Precision counts digits after the first, so 16 means 17 significant digits, enough to read
    // any double back exactly. For 23.45 the loop stops at precision 3 with "2.345e+01".
    for (int precision = 0; precision <= 16; ++precision) {
        std::snprintf(sci, sizeof sci, "%.*e", precision, rounded);
        if (std::strtod(sci, nullptr) == rounded)
            break;
    }
    QString s = QString::fromLatin1(sci);
    // Taken from the text rather than by comparing with zero, so that negative zero keeps its
    // sign: -0.001 rounds to "-0.00", becomes "-0e+00" here and ends as "-0.0".
    const bool negative = s.startsWith(QLatin1Char('-'));
    if (negative)
        s.remove(0, 1);
    // Splits "2.345e+01" into the digits "2345" and the exponent 1, from which the point is placed
    // again below.
    const int e = s.indexOf(QLatin1Char('e'));
    const int exponent = s.mid(e + 1).toInt();
    const QString digits = s.left(e).remove(QLatin1Char('.'));
    QString out;
    // From 1e16 upwards the text is scientific, with no point after a lone digit and at least two
    // exponent digits: 1e16 gives "1e+16", not "1.0e+16".
    if (std::fabs(rounded) >= 1e16) {
        out = digits.left(1) + (digits.size() > 1 ? QLatin1Char('.') + digits.mid(1) : QString()) +
              QStringLiteral("e+") + QStringLiteral("%1").arg(exponent, 2, 10, QLatin1Char('0'));
    } else if (exponent >= 0) {
        // 23.45 has exponent 1, so "2345" splits into "23" and "45". 100 has the single digit "1"
        // and exponent 2, so it is padded to "100" and gets "0" as its fraction.
        const QString fraction = digits.mid(exponent + 1);
        out = digits.left(exponent + 1).leftJustified(exponent + 1, QLatin1Char('0')) + QLatin1Char('.') +
              (fraction.isEmpty() ? QStringLiteral("0") : fraction);
    } else {
        // Reached only for values rounded to between 0.01 and 0.99, since zero has exponent 0.
        // 0.01 has exponent -2 and gets one zero before its digit; 0.12 has exponent -1 and gets
        // none.
        out = QStringLiteral("0.") + QString(-exponent - 1, QLatin1Char('0')) + digits;
    }
    return negative ? QLatin1Char('-') + out : out;
}

// The path goes in and out: create_log may change it to a name that was still free. An empty
// result means success, so callers compare with QString() and see the reason when that fails.
QString create_or_fail(QString &path)
{
    const std::optional<QString> failure = create_log(path, data_config);
    return failure.value_or(QString());
}

// The description of the LogError that append_row threw, or nothing when it succeeded.
std::optional<QString> append_or_fail(const QString &path, const QByteArray &row)
{
    // Only LogError is turned into text; an exception of another type passes through to the
    // caller.
    try {
        append_row(path, data_config, row);
    } catch (const LogError &e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

} // namespace

namespace {
// What the stand-ins below do to the calls this process makes while a test has armed them; nothing otherwise.
struct WriteFaults {
    // Negative means off. It goes back to -1 once used, so only one write is cut short.
    int short_to = -1;     // the next write longer than this writes only this many bytes
    int then_fail = 0;     // and the write after that fails with this errno
    int truncate_fail = 0; // ftruncate fails with this errno
};
// Shared by the test body and the two functions below. It is armed only around a single append,
// because those functions do not look at which descriptor they are given.
WriteFaults write_faults;
// Puts the faults in order: then_fail waits until this is true. Nothing in write() clears it, so a
// test must do so before arming new faults.
bool short_write_done = false;
} // namespace

// Stand in for the C library's write() and ftruncate() in this test binary, as the disk does when it takes part
// of a write (a signal, a pipe's or a quota's limit) or refuses one.
extern "C" ssize_t write(int fd, const void *bytes, size_t count)
{
    using Write = ssize_t (*)(int, const void *, size_t);
    // RTLD_NEXT finds the definition that follows this one in the library search order, which is
    // how the real write() is reached instead of this function calling itself. The static keeps
    // the address after the first lookup.
    static const auto next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (write_faults.short_to >= 0 && count > size_t(write_faults.short_to)) {
        short_write_done = true;
        // The exchange disarms the fault before passing the call on. With short_to at 10, a write
        // of 83 bytes returns 10, and a second write for the other 73 goes through whole.
        return next(fd, bytes, size_t(std::exchange(write_faults.short_to, -1)));
    }
    if (short_write_done && write_faults.then_fail != 0) {
        // Cleared as it is used, so exactly one write fails and any later one reaches the disk.
        errno = std::exchange(write_faults.then_fail, 0);
        return -1;
    }
    return next(fd, bytes, count);
}

extern "C" int ftruncate(int fd, off_t length)
{
    using Ftruncate = int (*)(int, off_t);
    static const auto next = reinterpret_cast<Ftruncate>(dlsym(RTLD_NEXT, "ftruncate"));
    // Unlike the write faults, this one is not used up: each call fails until the test resets
    // write_faults.
    if (write_faults.truncate_fail != 0) {
        errno = write_faults.truncate_fail;
        return -1;
    }
    return next(fd, length);
}

// Qt Test runs the private slots as tests. A slot whose name ends in _data is no test of its own:
// it fills the table whose rows are fed one by one to the slot it is named after.
class TestReadingLog : public QObject {
    Q_OBJECT
private slots:
    void value_text_data();
    void value_text();
    void value_text_matches_reference();
    void time_of_day_text_data();
    void time_of_day_text();
    void csv_field_data();
    void csv_field();
    void header_row();
    void log_file_path_data();
    void log_file_path();
    void file_is_byte_exact();
    void taken_name_gets_next_number();
    void deleted_file_gets_header_back();
    void creation_failure_data();
    void creation_failure();
    void removed_folder_fails_append_until_it_returns();
    void append_writes_whole_rows_data();
    void append_writes_whole_rows();
};

void TestReadingLog::value_text_data()
{
    QTest::addColumn<double>("reading");
    QTest::addColumn<QString>("text");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    QTest::newRow("whole") << 25.0 << "25.0";
    // Labels ending in f stand for a float widened to double. The widened value carries extra
    // digits, and rounding to two decimals has to remove them.
    QTest::newRow("23.45f") << 23.450000762939453 << "23.45";
    QTest::newRow("1013.25") << 1013.25 << "1013.25";
    QTest::newRow("-0.04f") << -0.03999999910593033 << "-0.04";
    QTest::newRow("0.01f") << 0.009999999776482582 << "0.01";
    QTest::newRow("-0.001f keeps its sign") << -0.0010000000474974513 << "-0.0";
    // At this size rounding to two decimals changes nothing, so all 17 digits needed to read the
    // double back appear.
    QTest::newRow("float max") << 3.4028234663852886e+38 << "3.4028234663852886e+38";
    QTest::newRow("-float max") << -3.4028234663852886e+38 << "-3.4028234663852886e+38";
    QTest::newRow("zero") << 0.0 << "0.0";
    QTest::newRow("negative zero") << -0.0 << "-0.0";
    QTest::newRow("nan") << nan << "nan";
    QTest::newRow("nan with sign bit") << std::copysign(nan, -1.0) << "nan";
    QTest::newRow("inf") << inf << "inf";
    QTest::newRow("-inf") << -inf << "-inf";
    // Exact ties exist only at odd multiples of 1/8; they go to the even second decimal.
    QTest::newRow("tie 0.125 down") << 0.125 << "0.12";
    QTest::newRow("tie 0.375 up") << 0.375 << "0.38";
    QTest::newRow("tie 0.625 down") << 0.625 << "0.62";
    QTest::newRow("tie 0.875 up") << 0.875 << "0.88";
    QTest::newRow("tie -2.125 down") << -2.125 << "-2.12";
    // Not ties once the binary value is read exactly.
    QTest::newRow("2.675 lies below") << 2.675 << "2.67";
    QTest::newRow("0.005 lies above") << 0.005 << "0.01";
    // As a float, 0.005 is slightly less than 0.005, so it rounds to zero and only the sign is
    // left, while the double in the row above is slightly more and rounds to 0.01.
    QTest::newRow("-0.005f lies above") << double(-0.005f) << "-0.0";
    QTest::newRow("carry into the units") << 99.996 << "100.0";
    QTest::newRow("smallest float") << double(1.4e-45f) << "0.0";
    QTest::newRow("1e16f") << double(1e16f) << "1.0000000272564224e+16";
    QTest::newRow("1e16 one digit") << 1e16 << "1e+16";
    // Doubles are 2 apart here, so this is the last value before the switch to scientific text.
    QTest::newRow("just below 1e16") << 9999999999999998.0 << "9999999999999998.0";
    // Two decimals do not always survive: the shortest text that reads back wins.
    QTest::newRow("shorter than two places") << 1000000000000000.125 << "1000000000000000.1";
}

void TestReadingLog::value_text()
{
    QFETCH(double, reading);
    QFETCH(QString, text);
    // The leading :: is needed because the slot has the same name as the function under test and
    // would hide it. The other slots do likewise.
    QCOMPARE(::value_text(reading), text);
}

void TestReadingLog::value_text_matches_reference()
{
    // Reports only the first difference; a broken rounding would otherwise flood the log.
    auto differs = [](double x) {
        const QString got = ::value_text(x);
        const QString want = reference_text(x);
        // Prints the input with 17 significant digits, which identify the double exactly, so a
        // failing value can be copied into the table above.
        return got == want ? QString() : QStringLiteral("%1 gave %2, expected %3").arg(x, 0, 'g', 17).arg(got, want);
    };

    // Steps of 1/8 from -2500 to 2500 are exact in binary, so the odd steps are true ties and must
    // go to the even second decimal.
    for (int eighths = -20000; eighths <= 20000; ++eighths) {
        if (const QString failure = differs(eighths / 8.0); !failure.isEmpty())
            QFAIL(qPrintable(failure));
    }

    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    QRandomGenerator random(0x7317);
    for (int i = 0; i < 20000; ++i) {
        // Any bit pattern the wire can carry, tiny and huge alike.
        const quint32 bits = random.generate();
        float any;
        // Copying the bytes reinterprets them as a float without breaking the aliasing rules, as a
        // pointer cast would.
        std::memcpy(&any, &bits, sizeof any);
        // And what an instrument in a mine or a field would send.
        const float typical = float(random.bounded(1200.0) - 100.0);
        // Infinities and NaNs are replaced by 0.0; they have rows of their own in the table. The
        // typical values run from -100 up to 1100.
        for (double x : {std::isfinite(any) ? double(any) : 0.0, double(typical)}) {
            if (const QString failure = differs(x); !failure.isEmpty())
                QFAIL(qPrintable(failure));
        }
    }
}

void TestReadingLog::time_of_day_text_data()
{
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("text");
    QTest::newRow("midnight") << QTime(0, 0, 0) << "00:00:00";
    QTest::newRow("single digits") << QTime(8, 5, 9) << "08:05:09";
    QTest::newRow("afternoon is 24-hour") << QTime(13, 0, 0) << "13:00:00";
    // Dropped, not rounded: rounding up would turn the last second of the day into 00:00:00.
    QTest::newRow("milliseconds dropped") << QTime(23, 59, 59, 999) << "23:59:59";
}

void TestReadingLog::time_of_day_text()
{
    QFETCH(QTime, time);
    QFETCH(QString, text);
    QCOMPARE(::time_of_day_text(time), text);
}

// A field is quoted only if it holds a comma, a double quote, CR or LF, and quotes inside it are
// doubled. Spaces at the ends and non-ASCII text do not cause quoting.
void TestReadingLog::csv_field_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain") << "GLB Globe Temp(\u2103)"
                           << "GLB Globe Temp(\u2103)";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("spaces stay bare") << " a b "
                                      << " a b ";
    QTest::newRow("comma") << "a,b"
                           << "\"a,b\"";
    QTest::newRow("double quote") << "say \"hi\""
                                  << "\"say \"\"hi\"\"\"";
    QTest::newRow("CR") << "a\rb"
                        << "\"a\rb\"";
    QTest::newRow("LF") << "a\nb"
                        << "\"a\nb\"";
}

void TestReadingLog::csv_field()
{
    QFETCH(QString, field);
    QFETCH(QString, written);
    QCOMPARE(::csv_field(field), written);
}

void TestReadingLog::header_row()
{
    QCOMPARE(::header_row(data_config), expected_header);

    // Puts a comma into one channel name, in a copy so that the shared table stays as it is. The
    // quotes must enclose the whole composed field, short name and unit included, and the next
    // column must stay bare.
    ChannelTable odd = data_config;
    odd[0].full = QStringLiteral("Globe, black");
    QVERIFY(::header_row(odd).startsWith("Time,\"GLB Globe, black(\xE2\x84\x83)\",WET "));
}

void TestReadingLog::log_file_path_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("path");

    const QDateTime morning(QDate(2024, 3, 5), QTime(7, 8, 9));
    const QString sep = QDir::separator();
    // A separator is added only where the folder does not already end in one; the two rows below
    // make sure none is doubled, even for the root.
    QTest::newRow("folder without separator")
        << "/data/logs" << morning << QString("/data/logs" + sep + "TWL_Log_20240305_070809.csv");
    QTest::newRow("folder with separator") << "/data/logs/" << morning << "/data/logs/TWL_Log_20240305_070809.csv";
    QTest::newRow("root") << "/" << morning << "/TWL_Log_20240305_070809.csv";
    // A relative folder with a non-ASCII name must come through as given, neither made absolute
    // nor re-encoded.
    QTest::newRow("folder text kept") << "../l\u00e4ufe" << QDateTime(QDate(2023, 12, 31), QTime(23, 59, 58))
                                      << QString("../l\u00e4ufe" + sep + "TWL_Log_20231231_235958.csv");
}

void TestReadingLog::log_file_path()
{
    QFETCH(QString, folder);
    QFETCH(QDateTime, when);
    QFETCH(QString, path);
    QCOMPARE(::log_file_path(folder, when), path);
}

void TestReadingLog::file_is_byte_exact()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QString path = tmp.filePath(QStringLiteral("TWL_Log_20240305_070809.csv"));
    QCOMPARE(create_or_fail(path), QString());

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Sends the awkward values of value_text_data through a real file, to show that a row uses the
    // same number text, NaN and infinities included.
    const Readings odd = {25.0,
                          23.450000762939453,
                          -0.03999999910593033,
                          0.009999999776482582,
                          -0.0010000000474974513,
                          3.4028234663852886e+38,
                          nan,
                          inf,
                          -inf,
                          0.125,
                          0.375,
                          1e16f,
                          0.0};
    append_row(path, data_config, data_row(QStringLiteral("08:05:09"), some_readings));
    append_row(path, data_config, data_row(QStringLiteral("23:59:59"), odd));

    // The file is written out in full, with its line ends, so this check does not lean on bom and
    // expected_header.
    const QByteArray expected =
        "\xEF\xBB\xBF"
        "Time,GLB Globe Temp(\xE2\x84\x83),WET Wet Bulb Temp(\xE2\x84\x83),DEW Dew Point(\xE2\x84\x83),"
        "TWL Thermal Work Limit(W/\xE3\x8E\xA1),HI Heat Index(\xE2\x84\x83),WBGT Indoor WBGT(\xE2\x84\x83),"
        "OWBGT Outdoor WBGT(\xE2\x84\x83),WCI Wind Chill Index(\xE2\x84\x83),HUMI Humidity(%RH),"
        "DRY Dry Bulb Temp(\xE2\x84\x83),ATM Atmosphere(hPa),WS Wind Speed(m/s),WD Wind Direction(\xC2\xB0)\r\n"
        "08:05:09,31.2,24.6,21.35,182.4,33.05,26.7,27.05,31.2,62.5,30.15,1013.25,1.8,247.0\r\n"
        "23:59:59,25.0,23.45,-0.04,0.01,-0.0,3.4028234663852886e+38,nan,inf,-inf,0.12,0.38,"
        "1.0000000272564224e+16,0.0\r\n";
    QCOMPARE(file_bytes(path), expected);
}

void TestReadingLog::taken_name_gets_next_number()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString first = tmp.filePath(QStringLiteral("TWL_Log_20240305_070809.csv"));
    // Has a row that a new log would not have, so overwriting or appending to the earlier file
    // would show.
    const QByteArray earlier = bom + expected_header + "07:08:10,1.0\r\n";
    {
        // The inner block closes the file, and so flushes it, before create_log looks at the
        // folder.
        QFile file(first);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    }

    QString second = first;
    QCOMPARE(create_or_fail(second), QString());
    QCOMPARE(second, tmp.filePath(QStringLiteral("TWL_Log_20240305_070809_2.csv")));
    // Starts from the first name again, so the search has to pass both the original and _2 to
    // arrive at _3.
    QString third = first;
    QCOMPARE(create_or_fail(third), QString());
    QCOMPARE(third, tmp.filePath(QStringLiteral("TWL_Log_20240305_070809_3.csv")));

    QCOMPARE(file_bytes(first), earlier);
    QCOMPARE(file_bytes(second), QByteArray(bom + expected_header));
    QCOMPARE(file_bytes(third), QByteArray(bom + expected_header));
}

void TestReadingLog::deleted_file_gets_header_back()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QString path = tmp.filePath(QStringLiteral("TWL_Log_20240305_070809.csv"));
    QCOMPARE(create_or_fail(path), QString());
    append_row(path, data_config, data_row(QStringLiteral("08:05:09"), some_readings));
    QVERIFY(QFile::remove(path));

    const QByteArray row = data_row(QStringLiteral("08:05:10"), some_readings);
    // The path stays valid after its file is gone: the append has to make the file again, with
    // byte order mark and header before the row.
    append_row(path, data_config, row);
    QCOMPARE(file_bytes(path), QByteArray(bom + expected_header + row));
}

void TestReadingLog::creation_failure_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::newRow("folder is a regular file") << "file";
    QTest::newRow("folder missing") << "missing";
    QTest::newRow("read-only folder") << "read-only";
}

void TestReadingLog::creation_failure()
{
    QFETCH(QString, obstacle);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString folder = tmp.filePath(QStringLiteral("logs"));
    // A regular file where the folder should be makes any path below it impossible to open.
    if (obstacle == "file") {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (obstacle == "read-only") {
        QVERIFY(QDir().mkdir(folder));
        // Open to all but for writing, so that only the folder's own bits stop the write.
        const auto open_to_all = QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                 QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(tmp.path(), open_to_all | QFileDevice::WriteOwner));
        QVERIFY(QFile::setPermissions(folder, open_to_all));
    }

    const QString wanted = folder + QStringLiteral("/TWL_Log_20240305_070809.csv");
    QString path = wanted;
    QString description;
    {
        // Lives for the create call only; the block ends before the permissions are put back.
        const WithoutRootsFileRights as_the_service_user;
        description = create_or_fail(path);
    }
    // Gives the owner write access again so the temporary folder can be cleaned up. The result is
    // ignored because in the missing-folder case there is nothing to change.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QVERIFY2(description.contains(QStringLiteral("TWL_Log_20240305_070809.csv")), qPrintable(description));
    // The message must be longer than the path and a short separator, so a bare path without a
    // reason does not pass.
    QVERIFY2(description.size() > QDir::toNativeSeparators(wanted).size() + 3, qPrintable(description));
    // A failed creation must not leave the caller with a changed name.
    QCOMPARE(path, wanted);
    QVERIFY(!QFile::exists(wanted));
}

void TestReadingLog::removed_folder_fails_append_until_it_returns()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString folder = tmp.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkdir(folder));
    QString path = folder + QStringLiteral("/TWL_Log_20240305_070809.csv");
    QCOMPARE(create_or_fail(path), QString());
    QVERIFY(QDir(folder).removeRecursively());

    QString description;
    try {
        append_row(path, data_config, data_row(QStringLiteral("08:05:09"), some_readings));
    } catch (const LogError &e) {
        description = QString::fromUtf8(e.what());
    }
    QVERIFY2(description.contains(QStringLiteral("TWL_Log_20240305_070809.csv")), qPrintable(description));
    QVERIFY2(description.size() > QDir::toNativeSeparators(path).size() + 3, qPrintable(description));
    // The append must not create the folder on its own; it only recovers once the folder is back.
    QVERIFY(!QFile::exists(folder));

    QVERIFY(QDir().mkdir(folder));
    const QByteArray row = data_row(QStringLiteral("08:05:10"), some_readings);
    append_row(path, data_config, row);
    QCOMPARE(file_bytes(path), QByteArray(bom + expected_header + row));
}

void TestReadingLog::append_writes_whole_rows_data()
{
    QTest::addColumn<QString>("fault");
    // The whole reason given after the path; empty where the row goes in.
    QTest::addColumn<QString>("reason");

    // Both FIFO cases are needed because they open differently: without a reader, a non-blocking
    // open for writing fails and a blocking one waits, while with a reader it succeeds and the row
    // could vanish into the pipe.
    QTest::newRow("FIFO in its place") << "fifo"
                                       << "not a regular file but a FIFO";
    QTest::newRow("FIFO with a reader in its place") << "fifo with reader"
                                                     << "not a regular file but a FIFO";
    QTest::newRow("folder in its place") << "directory"
                                         << "not a regular file but a directory";
    QTest::newRow("link to another file in its place") << "symlink"
                                                       << "not a regular file but a symbolic link";
    // Following this link while creating a file would make one at its target, which is checked for
    // near the end of the test.
    QTest::newRow("dangling link in its place") << "dangling symlink"
                                                << "not a regular file but a symbolic link";
    QTest::newRow("disk full part-way through the row") << "disk full"
                                                        << "No space left on device";
    QTest::newRow("file size limit part-way through the row") << "size limit"
                                                              << "File too large";
    QTest::newRow("deleted, then disk full") << "vanished, disk full"
                                             << "No space left on device";
    QTest::newRow("deleted, then file size limit part-way through the header") << "vanished, size limit"
                                                                               << "File too large";
    QTest::newRow("emptied by another program") << "emptied"
                                                << "";
    // A short write is no failure: the rest follows it, and the row is in once, whole.
    QTest::newRow("short write, then the rest") << "short write"
                                                << "";
    QTest::newRow("short write, then an error") << "short write, error"
                                                << "Input/output error";
    QTest::newRow("short write, then an error, and the part cannot be taken back")
        << "short write, error, no truncate"
        << "Input/output error, and the part of the row written could not be taken back: Operation not permitted";
}

void TestReadingLog::append_writes_whole_rows()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    const bool needs_disk = fault.contains(QLatin1String("disk full"));
    SmallDisk disk;
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Only the disk-full rows need the small disk; the others use the temporary folder and run
    // even where mounting is not allowed.
    if (needs_disk && disk.folder().isEmpty())
        QSKIP(qPrintable("cannot mount a small tmpfs here (" + disk.why_not() + "); the size-limit rows cover it"));
    const QString folder = needs_disk ? disk.folder() : tmp.path();
    QString path = folder + QStringLiteral("/TWL_Log_20240305_070809.csv");
    QCOMPARE(create_or_fail(path), QString());
    const QByteArray row = data_row(QStringLiteral("08:05:09"), some_readings);
    append_row(path, data_config, row);

    const QByteArray fresh_log = bom + expected_header;
    const QString elsewhere = folder + QStringLiteral("/elsewhere.csv");
    const QByteArray elsewhere_bytes("another program's file\r\n");
    // Declared out here so the limit stays in force after the branch that sets it, through the
    // append and the checks, until it is lifted.
    std::optional<FileSizeLimit> limit;
    int fifo_reader = -1;
    // QVERIFY and QCOMPARE return from the function on failure, so the descriptor is closed by a
    // guard rather than at the end.
    const auto close_reader = qScopeGuard([&] {
        if (fifo_reader >= 0)
            ::close(fifo_reader);
    });
    if (fault.startsWith(QLatin1String("fifo"))) {
        QVERIFY(QFile::remove(path));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        // Opened without blocking, since there is no writer yet and a plain open would wait for
        // one.
        if (fault == "fifo with reader")
            fifo_reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    } else if (fault == "directory") {
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
    } else if (fault == "symlink" || fault == "dangling symlink") {
        QVERIFY(QFile::remove(path));
        if (fault == "symlink") {
            QFile other(elsewhere);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write(elsewhere_bytes);
        }
        QVERIFY(QFile::link(elsewhere, path));
    } else if (fault == "disk full") {
        // Grow the log until its last block has room for part of a row, but not all of it.
        const qsizetype block = 4096;
        // Stops when the free part of the last block is between 1 and 82 bytes for an 83-byte row.
        // A size that is an exact multiple of the block is passed over, because then the next row
        // would need a new block and none of it would fit.
        while (QFileInfo(path).size() % block == 0 || block - QFileInfo(path).size() % block >= row.size())
            append_row(path, data_config, row);
        disk.fill();
    } else if (fault == "size limit") {
        // Lets 38 of the row's 83 bytes in, so the cut falls inside the row.
        limit.emplace(rlim_t(QFileInfo(path).size() + 38));
    } else if (fault == "vanished, disk full") {
        QVERIFY(QFile::remove(path));
        disk.fill();
    } else if (fault == "vanished, size limit") {
        QVERIFY(QFile::remove(path));
        // The byte order mark and header together are longer than 100 bytes, so the cut comes
        // before the row is reached.
        limit.emplace(rlim_t(100));
    } else if (fault == "emptied") {
        QVERIFY(QFile::resize(path, 0));
    }
    // Prepared locally and copied to write_faults just before the append, so the file reads in
    // between are not affected. The checks further down still need these values after the global
    // is cleared.
    WriteFaults faults;
    if (fault.startsWith(QLatin1String("short write")))
        faults.short_to = 10;
    if (fault.contains(QLatin1String("error")))
        faults.then_fail = EIO;
    if (fault.contains(QLatin1String("no truncate")))
        faults.truncate_fail = EPERM;
    const QFileInfo before_info(path);
    // isFile() follows links, so a link to a regular file has to be ruled out separately.
    const bool was_log = before_info.isFile() && !before_info.isSymLink();
    // Only a real log is read: opening a FIFO here would wait for a writer, and a deleted file
    // would give the marker text.
    const QByteArray before = was_log ? file_bytes(path) : QByteArray();

    // The old way blocked in open() on a FIFO without a reader, for good; end the test rather than hang.
    ::alarm(30);
    // An earlier table row may have left this set, and then_fail would then strike before any
    // short write.
    short_write_done = false;
    write_faults = faults;
    const std::optional<QString> failure = append_or_fail(path, row);
    // Disarmed at once, before the checks do any file work or print anything.
    write_faults = WriteFaults();
    ::alarm(0);

    const QByteArray next = data_row(QStringLiteral("08:05:10"), some_readings);
    // An emptied log counts as a new one: header first, then the row.
    const QByteArray with_row = (before.isEmpty() ? fresh_log : before) + row;
    if (reason.isEmpty()) {
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        QCOMPARE(file_bytes(path), with_row);
        // A second append shows that the header is not written twice and the log can still be
        // used.
        append_row(path, data_config, next);
        QCOMPARE(file_bytes(path), with_row + next);
        return;
    }

    QVERIFY2(failure, "the append did not fail");
    // The whole message is compared, so nothing may be added to the path, the colon and the
    // reason.
    QCOMPARE(*failure, QDir::toNativeSeparators(path) + QStringLiteral(": ") + reason);
    if (faults.truncate_fail != 0) {
        // Said so, and nothing else to be done: the start of the row stays.
        QCOMPARE(file_bytes(path), before + row.first(faults.short_to));
        return;
    }
    // Nothing of the row is left behind: not half of it, not an empty log without its header.
    const QFileInfo after_info(path);
    // exists() follows links and is false for a dangling one, so isSymLink() is needed to see that
    // the link itself is still there.
    QCOMPARE(after_info.exists() || after_info.isSymLink(), before_info.exists() || before_info.isSymLink());
    if (was_log)
        QCOMPARE(file_bytes(path), before);
    if (fault == "symlink")
        QCOMPARE(file_bytes(elsewhere), elsewhere_bytes);
    if (fifo_reader >= 0) {
        char got[256];
        // Not one byte may have reached the pipe: read() gives 0 when no writer is connected, or
        // -1 when one is but has sent nothing.
        QVERIFY(::read(fifo_reader, got, sizeof got) <= 0);
    }
    QVERIFY(!QFile::exists(elsewhere) || fault == "symlink");

    // Once the fault is gone, the next row is whole and starts on a line of its own.
    if (limit)
        limit->lift();
    disk.make_room();
    // Clears away whatever took the log's place. Removing a link removes only the link, and after
    // the deleted cases there may be nothing to remove, so that result is not checked.
    if (!was_log) {
        if (after_info.isDir())
            QVERIFY(QDir().rmdir(path));
        else
            QFile::remove(path);
    }
    append_row(path, data_config, next);
    // An intact log simply continues after its old rows, while a cleared path starts again with
    // the header.
    QCOMPARE(file_bytes(path), QByteArray((was_log ? before : fresh_log) + next));
}

// Runs without a display. The .moc file is included below because the Q_OBJECT class is defined in
// a source file, and its generated code needs to see that definition.
QTEST_GUILESS_MAIN(TestReadingLog)
#include "tst_reading_log.moc"
