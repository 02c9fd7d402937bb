#include "log/reading_log.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

const QString program = QStringLiteral(VARNEK_TREND_PATH);
const QString log_name = QStringLiteral("TWL_Log_20260714_055959.csv");

// Two hours at one row a minute from 06:00: TWL falls 2 W/㎡ a minute from 300 through every zone (nan at
// minute 10), indoor WBGT rises 0.1 ℃ a minute from 20, outdoor WBGT is 25 but inf at minute 30; no rows
// from minute 100 to 104; a broken line after minute 50, which is line 53.
QByteArray fixture_log()
{
    QByteArray bytes = QByteArray("\xEF\xBB\xBF") + header_row(data_config);
    for (int i = 0; i < 120; ++i) {
        if (i >= 100 && i <= 104)
            continue;
        Readings r;
        for (std::size_t c = 0; c < channel_count; ++c)
            r[c] = double(i);
        r[3] = i == 10 ? std::nan("") : 300 - 2.0 * i;
        r[5] = 20 + 0.1 * i;
        r[6] = i == 30 ? INFINITY : 25;
        bytes += data_row(time_of_day_text(QTime(6, 0).addSecs(60 * i)), r);
        if (i == 50)
            bytes += "06:50:30,1,2\r\n";
    }
    return bytes;
}

const QTemporaryDir &runtime_dir()
{
    static QTemporaryDir dir;
    return dir;
}

struct Run {
    int code;
    QByteArray out;
    QByteArray err;
};

// Runs varnek-trend as a user would with no display at all.
Run run(const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    // A login session has its runtime folder; without one Qt warns on standard error, which is checked here.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir().path());
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return {-1, {}, "did not finish"};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The PDF's text with runs of white space made single spaces and the "ff" and "fi" ligatures spelled out.
QString pdf_text(const QString &pdf)
{
    QProcess process;
    process.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    if (!process.waitForFinished(30000))
        return {};
    QString text = QString::fromUtf8(process.readAllStandardOutput());
    text.replace(QChar(0xFB00), QStringLiteral("ff")).replace(QChar(0xFB01), QStringLiteral("fi"));
    return text.replace(QRegularExpression(QStringLiteral("[ \\t]+")), QStringLiteral(" "));
}

} // namespace

class TestTrendProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void report_states_the_figures();
    void renamed_log_says_where_its_date_is_from();
    void chart_alone();
    void help_needs_no_display();
    void usage_data();
    void usage();
    void unreadable_data();
    void unreadable();
    void failed_chart_takes_the_report_with_it();

private:
    QTemporaryDir dir;
    QString log_path;
};

void TestTrendProgram::initTestCase()
{
    QVERIFY(QFile::exists(program));
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        QFAIL("pdftotext (poppler-utils) is needed; scripts/install-deps.sh installs it");
    log_path = dir.filePath(log_name);
    QVERIFY(write_file(log_path, fixture_log()));
}

void TestTrendProgram::report_states_the_figures()
{
    const QString pdf = dir.filePath(QStringLiteral("report.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, log_path});
    QVERIFY2(result.code == 0, result.err.constData());
    const QString text = pdf_text(pdf);
    const QStringList expected{
        QStringLiteral("Started: Tuesday 14 July 2026, 06:00:00"),
        QStringLiteral("Span: 1 h 59 min"),
        QStringLiteral("Rows: 115, at a usual interval of 1 min"),
        QStringLiteral("Lines skipped (not readable as rows): 1"),
        QStringLiteral("line 53: 3 fields, not 14"),
        QStringLiteral("Gaps: 1, total 6 min, longest 6 min"),
        QStringLiteral("07:39:00 to 07:45:00 (6 min)"),
        QStringLiteral("Withdrawal (below 115): 22.0 min"),
        QStringLiteral("Buffer (115 to under 140): 12.0 min"),
        QStringLiteral("Acclimatisation (140 to under 220): 40.0 min"),
        QStringLiteral("Unrestricted (220 and above): 40.0 min"),
        QStringLiteral("Lowest TWL: 62.00 W/㎡ at 07:59:00"),
        QStringLiteral("Highest 60-min indoor WBGT: 28.84 ℃ at 07:59:00"),
        QStringLiteral("Highest 60-min outdoor WBGT: 25.00 ℃ at"),
        QStringLiteral("TWL Thermal Work Limit (W/㎡) 62.00 "),
        QStringLiteral("WBGT Indoor WBGT (℃) 20.00 25.77 31.90 0 0"),
        QStringLiteral("OWBGT Outdoor WBGT (℃) 25.00 25.00 25.00 0 1"),
        QStringLiteral("TWL Thermal Work Limit (W/㎡) 62.00 183.86 300.00 1 0"),
        QStringLiteral("Page 1 of 2"),
        QStringLiteral("Page 2 of 2"),
        QStringLiteral("Unrestricted (from 220)"),
    };
    for (const QString &line : expected)
        QVERIFY2(text.contains(line), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(line, text)));
    QVERIFY(!text.contains(QStringLiteral("WBGT limit")));

    const Run limited =
        run({QStringLiteral("--wbgt-limit"), QStringLiteral("28.5"), QStringLiteral("--report"), pdf, log_path});
    QCOMPARE(limited.code, 0);
    QVERIFY(pdf_text(pdf).contains(QStringLiteral("WBGT limit drawn, as given: 28.5 ℃")));
}

void TestTrendProgram::renamed_log_says_where_its_date_is_from()
{
    const QString renamed = dir.filePath(QStringLiteral("monday shift.csv"));
    QVERIFY(QFile::copy(log_path, renamed));
    QFile file(renamed);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime(QDate(2026, 3, 2), QTime(9, 0)), QFileDevice::FileModificationTime));
    file.close();
    const QString pdf = dir.filePath(QStringLiteral("renamed.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, renamed});
    QVERIFY2(result.code == 0, result.err.constData());
    const QString text = pdf_text(pdf);
    QVERIFY2(text.contains(QStringLiteral("Started: Monday 2 March 2026, 06:00:00")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("The file name carries no date: the dates are from the file's modification")),
             qPrintable(text));
}

void TestTrendProgram::chart_alone()
{
    const QString png = dir.filePath(QStringLiteral("chart.png"));
    const Run result = run({QStringLiteral("--png"), png, log_path});
    QVERIFY2(result.code == 0, result.err.constData());
    const QImage image(png);
    QCOMPARE(image.size(), QSize(1400, 900));
}

void TestTrendProgram::help_needs_no_display()
{
    const Run result = run({QStringLiteral("--help")});
    QCOMPARE(result.code, 0);
    QVERIFY2(result.out.startsWith("Usage: varnek-trend [options] [FILE]"), result.out.constData());
    QVERIFY(result.out.contains("--wbgt-limit <DEGREES>"));
}

void TestTrendProgram::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--colour")};
    QTest::newRow("--report without its value") << QStringList{QStringLiteral("--report")};
    QTest::newRow("--report without FILE") << QStringList{QStringLiteral("--report"), QStringLiteral("out.pdf")};
    QTest::newRow("two files") << QStringList{QStringLiteral("--png"), QStringLiteral("out.png"),
                                              QStringLiteral("a.csv"), QStringLiteral("b.csv")};
    QTest::newRow("limit not a number") << QStringList{QStringLiteral("--wbgt-limit"), QStringLiteral("hot"),
                                                       QStringLiteral("--png"), QStringLiteral("out.png"),
                                                       QStringLiteral("a.csv")};
}

void TestTrendProgram::usage()
{
    QFETCH(QStringList, arguments);
    const Run result = run(arguments);
    QCOMPARE(result.code, 2);
    QVERIFY(result.err.startsWith("varnek-trend: "));
    QVERIFY(!QFile::exists(QStringLiteral("out.pdf")) && !QFile::exists(QStringLiteral("out.png")));
}

void TestTrendProgram::unreadable_data()
{
    QTest::addColumn<QString>("log");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("out_folder");
    QTest::newRow("no such file") << QStringLiteral("TWL_Log_20260101_000000.csv") << QByteArray() << QString();
    QTest::newRow("header of another program")
        << QStringLiteral("TWL_Log_20260101_000001.csv") << QByteArray("Time,A,B\r\n00:00:01,1,2\r\n") << QString();
    QTest::newRow("empty file") << QStringLiteral("TWL_Log_20260101_000002.csv") << QByteArray("") << QString();
    QTest::newRow("report folder missing") << log_name << QByteArray() << QStringLiteral("missing");
}

void TestTrendProgram::unreadable()
{
    QFETCH(QString, log);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, out_folder);
    QTemporaryDir out_dir;
    const QString path = log == log_name ? log_path : out_dir.filePath(log);
    if (log != log_name && !bytes.isNull())
        QVERIFY(write_file(path, bytes));
    const QString folder = out_folder.isEmpty() ? out_dir.path() : out_dir.filePath(out_folder);
    for (const QString &option : {QStringLiteral("--report"), QStringLiteral("--png")}) {
        const Run result = run({option, folder + QStringLiteral("/out"), path});
        QCOMPARE(result.code, 1);
        QVERIFY2(result.err.startsWith("varnek-trend: ") && result.err.count('\n') == 1, result.err.constData());
        // The message names the file that failed.
        QVERIFY2(result.err.contains(QFileInfo(out_folder.isEmpty() ? log : out_folder).fileName().toUtf8()),
                 result.err.constData());
        QStringList left = QDir(out_dir.path()).entryList(QDir::Files);
        left.removeAll(log);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    }
}

void TestTrendProgram::failed_chart_takes_the_report_with_it()
{
    QTemporaryDir out_dir;
    const QString pdf = out_dir.filePath(QStringLiteral("report.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, QStringLiteral("--png"),
                            out_dir.filePath(QStringLiteral("missing/chart.png")), log_path});
    QCOMPARE(result.code, 1);
    QVERIFY2(QDir(out_dir.path()).entryList(QDir::Files).isEmpty(), "the report of a failed run was left behind");
}

QTEST_GUILESS_MAIN(TestTrendProgram)
#include "tst_trend_program.moc"
