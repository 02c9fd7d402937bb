/*
 * Checks how DayFiles spreads rows over one CSV file per local day, and what becomes of rows when
 * the folder vanishes, a write stops short or a file cannot be made. The tests append through
 * append_or_fail(), which turns a LogError into a message, and then compare whole files byte for
 * byte with a header and rows built by the log's own functions. To see when data is forced to
 * disk, the program defines its own fdatasync, which notes each call in data_syncs and passes it
 * on to the real one.
 */
#include "log/reading_log.h"
#include "logd/day_files.h"
#include "tests/support/file_faults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each fdatasync this program makes: the file and its size then, so a test sees what reached the disk.
QList<std::pair<QString, qint64>> data_syncs;

} // namespace

// Ahead of the C library's in this program, the day files' own among its callers.
extern "C" int fdatasync(int fd)
{
    // Zeroed first, so that a failing fstat() records a size of 0 and not a chance value.
    struct stat info {};
    ::fstat(fd, &info);
    // A descriptor carries no name, but on Linux its entry under /proc/self/fd is a link to the
    // open file. Noted before the real call, so the size is what had been written when the sync
    // was asked for.
    data_syncs.append({QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget(), qint64(info.st_size)});
    // RTLD_NEXT looks for the symbol after this program's own, which finds the C library's; a
    // plain call by name would end up here again without end. Being static, the lookup is done
    // once.
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}

namespace {

// The same values go into every row, so rows differ only in their time and can be told apart by
// it.
const Readings sample = {31.2, 24.6, 21.35, 182.4, 33.05, 26.7, 27.05, 31.2, 62.5, 30.15, 1013.25, 1.8, 247.0};

// A file that cannot be opened gives an empty array, which no expected content here equals, as
// each starts with the header.
QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sorted by name, which is also the order in time, since the name holds the date and then the
// time.
QStringList logs_in(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("TWL_Log_*.csv")}, QDir::Files, QDir::Name);
}

QByteArray row_at(const QString &time)
{
    return data_row(time, sample);
}

// Returns nothing on success and the message on failure, so "!append_or_fail(...)" in the tests
// means that the row was written. Exceptions other than LogError pass through and fail the test.
std::optional<QString> append_or_fail(DayFiles &files, const QDateTime &taken)
{
    try {
        files.append(taken, sample);
    } catch (const LogError &e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

} // namespace

// The tests share one temporary folder, but each works in a subfolder of its own, so files of one
// never show up in the listing of another.
class TestDayFiles : public QObject {
    Q_OBJECT

private slots:
    void a_file_per_local_day();
    void a_vanished_folder_is_made_again_and_the_day_goes_on_in_its_file();
    void a_failed_write_loses_the_row_whole_and_the_next_one_is_written();
    void a_file_that_cannot_be_made_is_made_at_the_next_row();
    void a_named_folder_that_went_away_is_not_made_again();
    void a_linked_folder_takes_the_rows();
    void each_row_is_on_the_disk_when_append_returns();

private:
    QTemporaryDir tmp;
};

void TestDayFiles::a_file_per_local_day()
{
    const QString folder = tmp.path() + QStringLiteral("/midnight");
    QVERIFY(QDir().mkpath(folder));
    const QDate day(2026, 6, 14);
    const QDateTime start(day, QTime(23, 59, 50));
    DayFiles files(folder, start, DayFiles::Missing::Make);
    // The first file is made by the constructor, before any row, and takes its name from the start
    // time.
    QCOMPARE(logs_in(folder), QStringList{"TWL_Log_20260614_235950.csv"});

    // One poll a second across midnight, as a 1 s interval gives.
    QByteArray before, after;
    // Starting from 23:59:50, seconds 1 to 9 fall on the old day and 10 to 20 on the new one,
    // which gives the 9 and 11 rows counted below. The row at 00:00:00 exactly belongs to the new
    // day.
    for (int s = 1; s <= 20; ++s) {
        const QDateTime taken = start.addSecs(s);
        QVERIFY(!append_or_fail(files, taken));
        (taken.date() == day ? before : after) += row_at(taken.time().toString("HH:mm:ss"));
    }
    QCOMPARE(logs_in(folder), (QStringList{"TWL_Log_20260614_235950.csv", "TWL_Log_20260615_000000.csv"}));
    // A new day's file starts with the byte order mark and header again, so that it can be read on
    // its own.
    const QByteArray head = byte_order_mark + header_row(data_config);
    QCOMPARE(file_bytes(folder + "/TWL_Log_20260614_235950.csv"), head + before);
    QCOMPARE(file_bytes(folder + "/TWL_Log_20260615_000000.csv"), head + after);
    QCOMPARE(before.count("\r\n"), 9);
    QCOMPARE(after.count("\r\n"), 11);
    QCOMPARE(files.path(), folder + "/TWL_Log_20260615_000000.csv");
}

void TestDayFiles::a_vanished_folder_is_made_again_and_the_day_goes_on_in_its_file()
{
    const QString folder = tmp.path() + QStringLiteral("/vanishing");
    QVERIFY(QDir().mkpath(folder));
    const QDateTime start(QDate(2026, 6, 14), QTime(10, 0, 0));
    DayFiles files(folder, start, DayFiles::Missing::Make);
    QVERIFY(!append_or_fail(files, start.addSecs(5)));
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(!append_or_fail(files, start.addSecs(10)));
    // The file made again keeps the name from the start, 100000, and not the time of the row that
    // brought it back. The row of 10:00:05 went with the folder, so only the header and the new
    // row are in it.
    QCOMPARE(logs_in(folder), QStringList{"TWL_Log_20260614_100000.csv"});
    QCOMPARE(file_bytes(files.path()), byte_order_mark + header_row(data_config) + row_at("10:00:10"));
}

void TestDayFiles::a_failed_write_loses_the_row_whole_and_the_next_one_is_written()
{
    const QString folder = tmp.path() + QStringLiteral("/full");
    QVERIFY(QDir().mkpath(folder));
    const QDateTime start(QDate(2026, 6, 14), QTime(10, 0, 0));
    DayFiles files(folder, start, DayFiles::Missing::Make);
    QVERIFY(!append_or_fail(files, start.addSecs(5)));
    const QByteArray head = byte_order_mark + header_row(data_config);
    const QByteArray one = head + row_at("10:00:05");
    {
        // Room for half a row: the write stops short, as on a disk that runs full.
        FileSizeLimit limit(rlim_t(one.size() + row_at("10:00:10").size() / 2));
        const std::optional<QString> failure = append_or_fail(files, start.addSecs(10));
        QVERIFY(failure);
        QVERIFY2(failure->startsWith(files.path() + ": "), qPrintable(*failure));
        // The half row that fitted has been taken off again. Left in place, it would run together
        // with the next row and spoil both.
        QCOMPARE(file_bytes(files.path()), one);
    }
    // Outside the block, so the size limit no longer applies; the same object goes on without
    // being made anew.
    QVERIFY(!append_or_fail(files, start.addSecs(15)));
    QCOMPARE(file_bytes(files.path()), one + row_at("10:00:15"));
}

void TestDayFiles::a_file_that_cannot_be_made_is_made_at_the_next_row()
{
    const QString folder = tmp.path() + QStringLiteral("/late");
    QVERIFY(QDir().mkpath(folder));
    const QDateTime start(QDate(2026, 6, 14), QTime(10, 0, 0));
    // An optional, so that the object can be constructed under the size limit and still be used
    // after the block.
    std::optional<DayFiles> files;
    {
        // Too little room even for the header.
        FileSizeLimit limit(8);
        files.emplace(folder, start, DayFiles::Missing::Make);
        // The constructor does not throw when it cannot make the file: an empty path marks that
        // there is none yet, and each append tries again.
        QVERIFY(files->path().isEmpty());
        QVERIFY(append_or_fail(*files, start.addSecs(5)));
    }
    QVERIFY(!append_or_fail(*files, start.addSecs(10)));
    // The name is from the row that succeeded, 10:00:10, not from the start or the failed row. The
    // single entry also shows that the failed attempts left no file behind.
    QCOMPARE(logs_in(folder), QStringList{"TWL_Log_20260614_100010.csv"});
    QCOMPARE(file_bytes(files->path()), byte_order_mark + header_row(data_config) + row_at("10:00:10"));
}

void TestDayFiles::a_named_folder_that_went_away_is_not_made_again()
{
    // A stick mounted on `mount`, the folder on it: unmounted, the folder goes and `mount` stays.
    const QString mount = tmp.path() + QStringLiteral("/stick");
    const QString folder = mount + QStringLiteral("/logs");
    QVERIFY(QDir().mkpath(folder));
    const QDateTime start(QDate(2026, 6, 14), QTime(10, 0, 0));
    // Wait, unlike Make, leaves a missing folder alone. Making it again would put the rows on the
    // disk below the mount point, hidden once the stick is back.
    DayFiles files(folder, start, DayFiles::Missing::Wait);
    QVERIFY(!append_or_fail(files, start.addSecs(5)));
    const QString path = files.path();
    QVERIFY(QDir(folder).removeRecursively());

    // Tried twice, so that the first failure is seen not to change how the second is handled.
    for (int s : {10, 15}) {
        const std::optional<QString> failure = append_or_fail(files, start.addSecs(s));
        QVERIFY(failure);
        QCOMPARE(*failure, folder + ": the folder is not there (a disk not mounted?); rows are lost until it is back");
        QVERIFY(!QFileInfo::exists(folder));
    }

    // Mounted again, with the file the rows went to.
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(!append_or_fail(files, start.addSecs(20)));
    // The day goes on under its first name. The folder comes back empty here, so the file is made
    // again with a header and holds only the row written since.
    QCOMPARE(files.path(), path);
    QCOMPARE(logs_in(folder), QStringList{"TWL_Log_20260614_100000.csv"});
    QCOMPARE(file_bytes(path), byte_order_mark + header_row(data_config) + row_at("10:00:20"));
}

void TestDayFiles::a_linked_folder_takes_the_rows()
{
    const QString disk = tmp.path() + QStringLiteral("/data-disk");
    const QString link = tmp.path() + QStringLiteral("/heat-logs");
    QVERIFY(QDir().mkpath(disk));
    QVERIFY(QFile::link(disk, link));
    const QDateTime start(QDate(2026, 6, 14), QTime(10, 0, 0));
    // With Wait, the check that the folder is there must follow the link and accept the folder it
    // leads to.
    DayFiles files(link, start, DayFiles::Missing::Wait);
    QByteArray rows;
    for (int s : {5, 10, 15}) {
        QVERIFY(!append_or_fail(files, start.addSecs(s)));
        rows += row_at(start.addSecs(s).time().toString("HH:mm:ss"));
    }
    QCOMPARE(logs_in(disk), QStringList{"TWL_Log_20260614_100000.csv"});
    QCOMPARE(file_bytes(disk + "/TWL_Log_20260614_100000.csv"), byte_order_mark + header_row(data_config) + rows);
}

void TestDayFiles::each_row_is_on_the_disk_when_append_returns()
{
    const QString folder = tmp.path() + QStringLiteral("/synced");
    QVERIFY(QDir().mkpath(folder));
    const QDateTime start(QDate(2026, 6, 14), QTime(10, 0, 0));
    DayFiles files(folder, start, DayFiles::Missing::Make);
    // The recorded names come from /proc with links resolved, so the path is brought to the same
    // form; the temporary folder may itself lie behind a link.
    const QString path = QFileInfo(files.path()).canonicalFilePath();
    for (int s : {5, 10}) {
        // Drops what the constructor or the row before has synced, leaving only the calls of this
        // append.
        data_syncs.clear();
        QVERIFY(!append_or_fail(files, start.addSecs(s)));
        // Synced once, after the whole row was written.
        QCOMPARE(data_syncs, (QList<std::pair<QString, qint64>>{{path, QFileInfo(path).size()}}));
    }
}

QTEST_GUILESS_MAIN(TestDayFiles)
#include "tst_day_files.moc"
