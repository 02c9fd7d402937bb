#include "log/reading_log.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

namespace {

const QString program = QStringLiteral(VARNEK_TREND_PATH);

struct Run {
    int status;
    QProcess::ExitStatus how;
    QByteArray err;
};

// varnek-trend with `arguments`, its address space held to `limit` bytes; one malloc arena, so that the threads
// Qt starts do not each reserve one and make the room left depend on the machine. A window draws offscreen.
Run run_within(const QStringList &arguments, const QString &log, rlim_t limit, bool window = false)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    if (window)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QFileInfo(log).absolutePath());
    process.setProcessEnvironment(env);
    process.setChildProcessModifier([limit] {
        const rlimit address_space{limit, limit};
        ::setrlimit(RLIMIT_AS, &address_space);
        // Whatever happens, no core file.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
    });
    process.start(program, arguments);
    // A window that opened would stay open: it did not run out of memory.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return {-1, QProcess::CrashExit, "still running: the window opened"};
    }
    return {process.exitCode(), process.exitStatus(), process.readAllStandardError()};
}

Run report_within(const QString &log, const QString &pdf, rlim_t limit)
{
    return run_within({QStringLiteral("--report"), pdf, log}, log, limit);
}

QByteArray log_of(int rows)
{
    QByteArray bytes = QByteArray("\xEF\xBB\xBF") + header_row(data_config);
    Readings r;
    for (std::size_t c = 0; c < channel_count; ++c)
        r[c] = 20 + double(c);
    for (int i = 0; i < rows; ++i)
        bytes += data_row(time_of_day_text(QTime(0, 0).addSecs(i % 86400)), r);
    return bytes;
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestTrendMemory : public QObject {
    Q_OBJECT
private slots:
    void out_of_memory_is_one_line_and_status_1();
};

void TestTrendMemory::out_of_memory_is_one_line_and_status_1()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer reserves terabytes of address space; a limit on it cannot be tested here");
#endif
    QTemporaryDir dir;
    const QString small = dir.filePath(QStringLiteral("TWL_Log_20260714_000000.csv"));
    const QString medium = dir.filePath(QStringLiteral("TWL_Log_20260715_000000.csv"));
    const QString large = dir.filePath(QStringLiteral("TWL_Log_20260716_000000.csv"));
    QVERIFY(write_file(small, log_of(10)));
    QVERIFY(write_file(medium, log_of(100000)));
    QVERIFY(write_file(large, log_of(1000000)));

    // The least address space in which the report of a log succeeds, to within 4 MiB.
    const auto least_for = [&](const QString &log) {
        rlim_t low = 64 << 20, high = 4096ULL << 20;
        while (high - low > (4 << 20)) {
            const rlim_t middle = low + (high - low) / 2;
            (report_within(log, dir.filePath(QStringLiteral("least.pdf")), middle).status == 0 ? high : low) = middle;
        }
        return high;
    };
    const rlim_t high = least_for(small);
    // The report is drawn from what the rows add up to, not from the rows: a million of them fit in the room of a
    // hundred thousand, give or take what the allocator rounds to, where keeping their charted readings and hourly
    // averages would take some 30 MiB more. (Under a hundred thousand rows, fewer threads read them.)
    const Run large_report =
        report_within(large, dir.filePath(QStringLiteral("large.pdf")), least_for(medium) + (12 << 20));
    QVERIFY2(large_report.status == 0 && large_report.how == QProcess::NormalExit, large_report.err.constData());
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("large.pdf"))));

    // The window keeps the rows, which a million of need some 70 MiB more than that: wherever the memory runs out
    // (while the log is read, or while it is drawn), the end is the same plain one.
    for (const rlim_t extra : {0, 16, 24}) {
        const Run run = run_within({large}, large, high + (extra << 20), true);
        const QByteArray where = QByteArray::number(extra) + " MiB more: " + run.err;
        QVERIFY2(run.how == QProcess::NormalExit && run.status == 1, where.constData());
        QVERIFY2(run.err.count('\n') == 1 && run.err.startsWith("varnek-trend: ") && run.err.contains("memory"),
                 where.constData());
    }
}

QTEST_MAIN(TestTrendMemory)
#include "tst_trend_memory.moc"
