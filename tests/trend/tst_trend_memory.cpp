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

// varnek-trend --report on `log`, its address space held to `limit` bytes; one malloc arena, so that the threads
// Qt starts do not each reserve one and make the room left depend on the machine.
Run report_within(const QString &log, const QString &pdf, rlim_t limit)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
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
    process.start(program, {QStringLiteral("--report"), pdf, log});
    process.waitForFinished(120000);
    return {process.exitCode(), process.exitStatus(), process.readAllStandardError()};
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
    const QString large = dir.filePath(QStringLiteral("TWL_Log_20260715_000000.csv"));
    QVERIFY(write_file(small, log_of(10)));
    QVERIFY(write_file(large, log_of(1000000)));

    // The least address space in which the report of a small log succeeds, to within 8 MiB.
    rlim_t low = 64 << 20, high = 4096ULL << 20;
    QCOMPARE(report_within(small, dir.filePath(QStringLiteral("small.pdf")), high).status, 0);
    while (high - low > (8 << 20)) {
        const rlim_t middle = low + (high - low) / 2;
        (report_within(small, dir.filePath(QStringLiteral("small.pdf")), middle).status == 0 ? high : low) = middle;
    }
    // A million rows need some 70 MiB more than that; 24 MiB more is not enough. Wherever between the two the
    // memory runs out (while the log is read, or while the report is drawn), the end is the same plain one.
    for (const rlim_t extra : {0, 16, 24, 32, 40, 48, 56, 64, 72}) {
        // Near the edge one run may succeed where one with a little more room fails: a report an earlier run
        // wrote is not this run's, which must leave none of its own.
        QFile::remove(dir.filePath(QStringLiteral("large.pdf")));
        const Run run = report_within(large, dir.filePath(QStringLiteral("large.pdf")), high + (extra << 20));
        const QByteArray where = QByteArray::number(extra) + " MiB more: " + run.err;
        QVERIFY2(run.how == QProcess::NormalExit, where.constData());
        if (extra <= 24)
            QVERIFY2(run.status == 1, where.constData());
        if (run.status != 0) {
            QVERIFY2(run.status == 1, where.constData());
            QVERIFY2(run.err.count('\n') == 1 && run.err.startsWith("varnek-trend: ") && run.err.contains("memory"),
                     where.constData());
            QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("large.pdf"))));
        }
    }
}

QTEST_MAIN(TestTrendMemory)
#include "tst_trend_memory.moc"
