/*
 * Runs the built varnek-trend as a child process on logs written for the purpose, then checks its
 * exit code, its output streams and the text or size of the files it wrote. A test builds log
 * bytes row by row, writes them to a temporary folder, calls run() and usually reads the PDF back
 * through pdf_text(), which needs pdftotext. Data-driven tests take their cases from the slot of
 * the same name ending in _data. initTestCase() writes the log that several tests share, so it has
 * to succeed before them. The expected figures follow from the row counts and values of the
 * fixtures, so a changed fixture moves them.
 */
#include "log/reading_log.h"
#include "tests/support/log_fixture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The macro has to expand to a plain string literal, because QStringLiteral builds its string at
// compile time. initTestCase() checks that a file exists at this path.
const QString program = QStringLiteral(VARNEK_TREND_PATH);
// The report takes its start date from this name. The time in it, 05:59:59, is one second ahead of
// the first fixture row at 06:00:00, so that row stays on 14 July. A first row well before the
// name's time is read as the next day, as the 20:00:00 case further down shows.
const QString log_name = QStringLiteral("TWL_Log_20260714_055959.csv");

// Two hours at one row a minute from 06:00: TWL falls 2 W/㎡ a minute from 300 through every zone (nan at
// minute 10), indoor WBGT rises 0.1 ℃ a minute from 20, outdoor WBGT is 25 but inf at minute 30; no rows
// from minute 100 to 104; a broken line after minute 50, which is line 53.
QByteArray fixture_log()
{
    // The result has 117 lines: the header, 115 rows (120 minutes less the 5 left out) and the
    // broken line. The report's row count and the line number it names for the skipped line both
    // depend on this layout.
    QByteArray bytes = log_header();
    for (int i = 0; i < 120; ++i) {
        if (i >= 100 && i <= 104)
            continue;
        Readings r;
        // Channels not set below hold the minute number, which gives them figures easy to work
        // out: the mean over the 115 rows is 6630 / 115 = 57.65. Humidity passes 100 only after
        // the silence, so minutes 105 to 119 give 15 values out of range.
        for (std::size_t c = 0; c < channel_count; ++c)
            r[c] = double(i);
        // The slope puts rows exactly on two zone limits: 220 at minute 40 and 140 at minute 80,
        // both of which count in the upper zone. The limit of 115 falls between minutes 92 (116)
        // and 93 (114).
        r[channel_index("TWL")] = i == 10 ? std::nan("") : 300 - 2.0 * i;
        r[channel_index("WBGT")] = 20 + 0.1 * i;
        r[channel_index("OWBGT")] = i == 30 ? INFINITY : 25;
        bytes += data_row(time_of_day_text(QTime(6, 0).addSecs(60 * i)), r);
        // Three fields where a row has 14, a time and 13 channels. The rows on either side are
        // still a minute apart, so the skipped line opens no silence.
        if (i == 50)
            bytes += "06:50:30,1,2\r\n";
    }
    return bytes;
}

// One row a minute for `minutes` from `from`, at TWL `twl` and indoor WBGT `wbgt`.
QByteArray minute_rows(QTime from, int minutes, double twl, double wbgt)
{
    // QTime wraps at midnight, so 120 minutes from 23:00 end at 00:59. The rows hold a time of day
    // alone, which leaves the change of date for the program to work out.
    QByteArray bytes;
    for (int i = 0; i < minutes; ++i)
        bytes += log_row(time_of_day_text(from.addSecs(60 * i)), {{"TWL", twl}, {"WBGT", wbgt}});
    return bytes;
}

// An instrument's day files in `folder`: 13 July from 06:00 to 17:59 (TWL 100, WBGT 30) with 14 July's file joined
// to its end, from 16:00 to 21:59 (TWL 150, WBGT 28: earlier in the day than the 13th ended, which row by row reads
// as the clock set back); no file of 15 July; 16 July from 00:00 to 05:59 (TWL 250, WBGT 26); 17 July from 00:00 to
// 02:59 (TWL 120, WBGT 27). Returns the files, oldest first.
QStringList write_day_files(const QString &folder)
{
    // The first name carries 13 July though the file also holds the rows of 14 July, so that day
    // can be dated only from the second header inside the file. The order here matters: tests pick
    // files by index.
    const QStringList files{folder + QStringLiteral("/TWL_Log_20260713_060000.csv"),
                            folder + QStringLiteral("/TWL_Log_20260716_000000.csv"),
                            folder + QStringLiteral("/TWL_Log_20260717_000000.csv")};
    const bool written = write_file(files[0], log_header() + minute_rows(QTime(6, 0), 720, 100, 30) + log_header() +
                                                  minute_rows(QTime(16, 0), 360, 150, 28)) &&
                         write_file(files[1], log_header() + minute_rows(QTime(0, 0), 360, 250, 26)) &&
                         write_file(files[2], log_header() + minute_rows(QTime(0, 0), 180, 120, 27));
    // An empty list means that a write failed. The && chain stops at the first failure, so later
    // files may not exist either; callers check for the empty list before using an index.
    return written ? files : QStringList();
}

// The lines of a report's text from the one that is `heading` to the charts, without the pages' feet.
QStringList section(const QString &text, const QString &heading)
{
    // Works on text that still has its line breaks, as pdf_text() returns it; flattened text would
    // give no line equal to the heading, and so an empty list.
    QStringList lines;
    bool in = false;
    for (QString line : text.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line == QLatin1String("Charts"))
            break;
        // The flag is set only after this check, so the heading itself stays out of the result.
        // Page feet are dropped because a section that runs over a page would otherwise have one
        // in its middle.
        if (in && !line.isEmpty() && !line.contains(QRegularExpression(QStringLiteral("Page \\d+ of \\d+$"))))
            lines << line;
        in = in || line == heading;
    }
    return lines;
}

// One folder serves as the login session's runtime folder for the runs that ask for one.
const QTemporaryDir &runtime_dir()
{
    // Made on the first call and removed when the test program exits, so it outlives each child
    // process that is pointed at it.
    static QTemporaryDir dir;
    return dir;
}

// What one run of the program left behind; returned by value, so it stays valid after the process
// object is gone.
struct Run {
    // The exit code as the tests compare it: 0 for success, 1 for a log or output that failed, 2
    // for arguments refused. It is -1 when the program crashed, did not start or ran out of time,
    // which matches none of these.
    int code;
    QByteArray out;
    QByteArray err;
};

// Runs varnek-trend as a user would with no display at all; `session` false runs it as cron does, without a
// login session's runtime folder.
Run run(const QStringList &arguments, bool session = true, const QString &time_zone = QString())
{
    // A process still running when this function returns is killed by the QProcess destructor, so
    // a run that hangs does not outlive its test.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A developer's desktop sets these and a build machine may not. Without the removal the
    // program could find a display here and fail elsewhere, and the run without a session would
    // inherit a runtime folder after all.
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));
    if (session)
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir().path());
    // With no zone given the child inherits the test's own, which the modification time test
    // relies on: it sets a local time that the program has to read back as the same day.
    if (!time_zone.isEmpty())
        env.insert(QStringLiteral("TZ"), time_zone);
    process.setProcessEnvironment(env);
    // No working directory is set, so relative names such as out.png resolve in the directory the
    // test itself runs in.
    process.start(program, arguments);
    // Also false when the program could not be started, so the text "did not finish" covers that
    // case too.
    if (!process.waitForFinished(60000))
        return {-1, {}, "did not finish"};
    // After a crash exitCode() has no meaning, hence the look at exitStatus() first. QProcess
    // collects both streams while it waits, so reading them only now loses nothing and cannot
    // block a child that writes a lot.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

// The PDF's text with runs of white space made single spaces and the "ff" and "fi" ligatures spelled out.
QString pdf_text(const QString &pdf)
{
    // Each call converts the file again, so a test that makes several checks keeps the text in a
    // variable. The -layout option holds the cells of a table row on one line, which lets a check
    // match a channel's name together with its figures.
    QProcess process;
    process.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    // Empty text makes the search for an expected line fail, so a conversion that did not finish
    // is not taken for a good report.
    if (!process.waitForFinished(30000))
        return {};
    QString text = QString::fromUtf8(process.readAllStandardOutput());
    // A font may join these letters into one character, and a search for "Buffer" would then miss.
    // The test of searchable text reads the PDF without this function, because this replacement
    // would hide what it looks for.
    text.replace(QChar(0xFB00), QStringLiteral("ff")).replace(QChar(0xFB01), QStringLiteral("fi"));
    // Only spaces and tabs are merged. Line breaks stay, because section() splits on them; a
    // caller looking for a sentence that the report wraps has to flatten the text itself.
    return text.replace(QRegularExpression(QStringLiteral("[ \\t]+")), QStringLiteral(" "));
}

} // namespace

// Qt Test calls the private slots in the order they are declared, with initTestCase() first and
// each _data slot before its partner. The slots share one folder, so each gives its files names of
// their own or makes a temporary folder for itself.
class TestTrendProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void report_states_the_figures();
    void renamed_log_says_where_its_date_is_from_data();
    void renamed_log_says_where_its_date_is_from();
    void chart_alone();
    void help_needs_no_display();
    void usage_data();
    void usage();
    void unreadable_data();
    void unreadable();
    void failed_chart_takes_the_report_with_it();
    void outputs_refused_data();
    void outputs_refused();
    void older_report_kept_when_the_chart_fails();
    void cron_run_is_silent();
    void report_text_is_searchable_and_wraps();
    void unreadable_rows_data();
    void unreadable_rows();
    void report_counts_time_covered_data();
    void report_counts_time_covered();
    void days_read_alike_in_every_time_zone_data();
    void days_read_alike_in_every_time_zone();
    void rows_out_of_order_summed_up_data();
    void rows_out_of_order_summed_up();
    void day_files_make_one_timeline_data();
    void day_files_make_one_timeline();
    void one_shift_of_day_files_data();
    void one_shift_of_day_files();
    void report_lists_alarms_data();
    void report_lists_alarms();

private:
    // Lives as long as the test object. Tests that compare a folder's whole content use a folder
    // of their own, because this one fills up as the slots run.
    QTemporaryDir dir;
    // Set by initTestCase() and only read after that. The log behind it must not change, since
    // many expected figures rest on it.
    QString log_path;
};

// A failure here makes Qt Test skip the test functions, which gives one clear message in place of
// a failure in each of them.
void TestTrendProgram::initTestCase()
{
    QVERIFY(QFile::exists(program));
    // Without the tool pdf_text() would return empty text, and the tests would report missing
    // figures where the real lack is a program on the machine.
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        QFAIL("pdftotext (poppler-utils) is needed; scripts/install-deps.sh installs it");
    log_path = dir.filePath(log_name);
    QVERIFY(write_file(log_path, fixture_log()));
}

// Checks the figures of the shared log one by one, first without a WBGT limit and then with one.
void TestTrendProgram::report_states_the_figures()
{
    const QString pdf = dir.filePath(QStringLiteral("report.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, log_path});
    QVERIFY2(result.code == 0, result.err.constData());
    const QString text = pdf_text(pdf);
    // Each string has to lie within one line of the report, because pdf_text() keeps the line
    // breaks. Withdrawal shows the counting: minutes 93 to 99 and 105 to 119 are 22 rows, less the
    // one before the silence and the last, so 20.0 min. The hourly WBGT of 28.84 is the mean of
    // the 55 rows from minute 60 to 119, whose mean minute is 88.36: 20 + 8.84.
    const QStringList expected{
        QStringLiteral("Started: Tuesday 14 July 2026, 06:00:00"),
        QStringLiteral("Span: 1 h 59 min"),
        QStringLiteral("Rows: 115, at a usual interval of 1 min"),
        QStringLiteral("Lines skipped (not readable as rows): 1"),
        QStringLiteral("line 53: 3 fields, not 14"),
        QStringLiteral("Silences: 1, total 6 min, longest 6 min"),
        QStringLiteral("07:39:00 to 07:45:00 (6 min)"),
        // Each reading counts until the next row: neither the one before the silence nor the last one counts.
        QStringLiteral("Withdrawal (below 115): 20.0 min"),
        QStringLiteral("Buffer (115 to under 140): 12.0 min"),
        QStringLiteral("Acclimatisation (140 to under 220): 40.0 min"),
        QStringLiteral("Unrestricted (220 and above): 40.0 min"),
        QStringLiteral("No TWL in range (nan, inf or out of range): 1.0 min"),
        QStringLiteral("Silences (no row for more than 3 min, the longer of a minute and three usual"),
        QStringLiteral("a gap longer than 3 min is a silence and counts in no zone"),
        QStringLiteral("Lowest TWL: 62.00 W/㎡ at 07:59:00"),
        QStringLiteral("Highest 60-min indoor WBGT: 28.84 ℃ at 07:59:00"),
        QStringLiteral("Highest 60-min outdoor WBGT: 25.00 ℃ at"),
        QStringLiteral("TWL Thermal Work Limit (W/㎡) 62.00 "),
        QStringLiteral("WBGT Indoor WBGT (℃) 20.00 25.77 31.90 0 0"),
        QStringLiteral("OWBGT Outdoor WBGT (℃) 25.00 25.00 25.00 0 1"),
        QStringLiteral("TWL Thermal Work Limit (W/㎡) 62.00 183.86 300.00 1 0"),
        // Channels that are not charted: their figures are taken in while the rows are read.
        QStringLiteral("GLB Globe Temp (℃) 0.00 57.65 119.00 0 0 0"),
        QStringLiteral("HUMI Humidity (%RH) 0.00 49.50 99.00 0 0 15"),
        QStringLiteral("ATM Atmosphere (hPa) – – – 0 0 115"),
        QStringLiteral("WD Wind Direction (°) 0.00 57 119.00 0 0 0"),
        QStringLiteral("resultant length 0.83"),
        QStringLiteral("HUMI: 15 values out of its range 0 to 100 %RH (counted nowhere), covering 14.0 min, first at "
                       "07:45:00"),
        QStringLiteral("Page 1 of 2"),
        QStringLiteral("Page 2 of 2"),
        QStringLiteral("Unrestricted (from 220)"),
    };
    // The whole text goes into the message, since a figure that differs by a digit is otherwise
    // hard to find from the failed line alone.
    for (const QString &line : expected)
        QVERIFY2(text.contains(line), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(line, text)));
    // Gives the second run its meaning: the limit's line may appear only when the option is given.
    QVERIFY(!text.contains(QStringLiteral("WBGT limit")));

    // Writes over the report of the first run; its text was read before, so the checks above are
    // not affected.
    const Run limited =
        run({QStringLiteral("--wbgt-limit"), QStringLiteral("28.5"), QStringLiteral("--report"), pdf, log_path});
    QCOMPARE(limited.code, 0);
    QVERIFY(pdf_text(pdf).contains(QStringLiteral("WBGT limit drawn, as given: 28.5 ℃")));
}

// The two cases differ in whether the rows cross midnight, which decides if the first row or only
// the last lies on the day the file was modified.
void TestTrendProgram::renamed_log_says_where_its_date_is_from_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QDateTime>("modified");
    QTest::addColumn<QString>("started");
    QTest::addColumn<QString>("ended");
    // These rows stay within one day, so the start and the end both take the day of the
    // modification time, 2 March.
    QTest::newRow("a morning's log") << fixture_log() << QDateTime(QDate(2026, 3, 2), QTime(9, 0))
                                     << "Started: Monday 2 March 2026, 06:00:00"
                                     << "Ended: Monday 2 March 2026, 07:59:00";
    // Its last row is on the day it was last written to, which the rows reach only after they were read.
    QTest::newRow("a night's log") << log_header() + minute_rows(QTime(23, 0), 120, 200, 25)
                                   << QDateTime(QDate(2026, 3, 3), QTime(1, 0))
                                   << "Started: Monday 2 March 2026, 23:00:00"
                                   << "Ended: Tuesday 3 March 2026, 00:59:00";
}

// A log whose name holds no date has to be dated from the file system, and the report has to say
// so.
void TestTrendProgram::renamed_log_says_where_its_date_is_from()
{
    QFETCH(QByteArray, log);
    QFETCH(QDateTime, modified);
    QFETCH(QString, started);
    QFETCH(QString, ended);
    const QString renamed = dir.filePath(QStringLiteral("monday shift.csv"));
    // Both cases write the same name, the second over the first, so the time has to be set anew
    // for each.
    QVERIFY(write_file(renamed, log));
    QFile file(renamed);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Must come after the rows are written, because writing sets the modification time to now. Qt
    // changes the time only through an open file, hence the open just before.
    QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    file.close();
    const QString pdf = dir.filePath(QStringLiteral("renamed.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, renamed});
    QVERIFY2(result.code == 0, result.err.constData());
    const QString text = pdf_text(pdf);
    QVERIFY2(text.contains(started), qPrintable(text));
    QVERIFY2(text.contains(ended), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("The file name carries no date: the dates are from the file's modification")),
             qPrintable(text));
}

// The chart can be made without a report. A file that is missing or not an image loads as a null
// QImage, whose size of 0 by 0 fails the comparison too.
void TestTrendProgram::chart_alone()
{
    const QString png = dir.filePath(QStringLiteral("chart.png"));
    const Run result = run({QStringLiteral("--png"), png, log_path});
    QVERIFY2(result.code == 0, result.err.constData());
    const QImage image(png);
    QCOMPARE(image.size(), QSize(1400, 900));
}

// run() takes the display settings away, so this fails if the program needs a display before it
// looks at its arguments. The help belongs on standard output, with exit code 0, not among the
// errors.
void TestTrendProgram::help_needs_no_display()
{
    const Run result = run({QStringLiteral("--help")});
    QCOMPARE(result.code, 0);
    QVERIFY2(result.out.startsWith("Usage: varnek-trend [options] [FILE... | FOLDER]"), result.out.constData());
    QVERIFY(result.out.contains("--wbgt-limit <DEGREES>"));
}

// Argument lists that must be refused before anything is written. The file a.csv is not made by
// the test, and the expected code of 2, not 1, means the arguments are judged before the log is
// looked for.
void TestTrendProgram::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--colour")};
    QTest::newRow("--report without its value") << QStringList{QStringLiteral("--report")};
    QTest::newRow("--report without FILE") << QStringList{QStringLiteral("--report"), QStringLiteral("out.pdf")};
    // A folder is accepted alone, as the day file tests show, but not next to files.
    QTest::newRow("a folder among files") << QStringList{QStringLiteral("--png"), QStringLiteral("out.png"),
                                                         QStringLiteral("a.csv"), QStringLiteral(".")};
    // A date without a time, an hour of 25, a zone suffix and an empty value are all refused. The
    // accepted forms, used further down, are a date and a time joined by a space or a T, with or
    // without seconds.
    for (const char *time : {"15 July 2026", "2026-07-15", "2026-07-15 25:00", "2026-07-15T06:00Z", ""})
        QTest::newRow(qPrintable(QStringLiteral("--from %1").arg(QLatin1String(time))))
            << QStringList{QStringLiteral("--from"), QString::fromLatin1(time), QStringLiteral("--png"),
                           QStringLiteral("out.png"), QStringLiteral("a.csv")};
    // Both times are well formed here, so only the comparison of the two can refuse them.
    QTest::newRow("--from after --to") << QStringList{QStringLiteral("--from=2026-07-15 18:00"),
                                                      QStringLiteral("--to=2026-07-15 06:00"), QStringLiteral("--png"),
                                                      QStringLiteral("out.png"), QStringLiteral("a.csv")};
    // The value is missing a number altogether; the loop below has values that are numbers, or
    // begin like one.
    QTest::newRow("limit not a number") << QStringList{QStringLiteral("--wbgt-limit"), QStringLiteral("hot"),
                                                       QStringLiteral("--png"), QStringLiteral("out.png"),
                                                       QStringLiteral("a.csv")};
    // A limit the chart could not show sensibly: below freezing or above what any workplace reaches.
    for (const char *limit : {"inf", "nan", "-inf", "1e999", "1e308", "-5", "0", "60.5", "28,5", "28.5 C"})
        QTest::newRow(qPrintable(QStringLiteral("limit %1").arg(QLatin1String(limit))))
            << QStringList{QStringLiteral("--wbgt-limit"), QString::fromLatin1(limit), QStringLiteral("--png"),
                           QStringLiteral("out.png"), QStringLiteral("a.csv")};
    // Alarm times up to a day, a margin up to 100 W/㎡; a silence alarm needs a time above 0.
    for (const char *option : {"--alarm-hold=-1", "--alarm-hold=1441", "--alarm-clear=nan", "--alarm-margin=101",
                               "--alarm-margin=5 W", "--alarm-silence=0", "--alarm-silence=inf", "--alarm-hold="})
        QTest::newRow(option) << QStringList{QString::fromLatin1(option), QStringLiteral("--png"),
                                             QStringLiteral("out.png"), QStringLiteral("a.csv")};
    // An empty path counts as no path, whether it comes after the equals sign or as an argument of
    // its own.
    QTest::newRow("--report= empty") << QStringList{QStringLiteral("--report="), QStringLiteral("a.csv")};
    QTest::newRow("--png empty") << QStringList{QStringLiteral("--png"), QString(), QStringLiteral("a.csv")};
    // An option given twice is refused even though each value would be valid alone, so no value is
    // dropped without a word.
    QTest::newRow("--png twice") << QStringList{QStringLiteral("--png"), QStringLiteral("out.png"),
                                                QStringLiteral("--png"), QStringLiteral("out2.png"),
                                                QStringLiteral("a.csv")};
    QTest::newRow("--wbgt-limit twice") << QStringList{QStringLiteral("--wbgt-limit=28"),
                                                       QStringLiteral("--wbgt-limit=30"), QStringLiteral("--png"),
                                                       QStringLiteral("out.png"), QStringLiteral("a.csv")};
}

// Exit code 2 is kept for arguments, which sets these cases apart from the failures with code 1 in
// unreadable().
void TestTrendProgram::usage()
{
    QFETCH(QStringList, arguments);
    const Run result = run(arguments);
    QCOMPARE(result.code, 2);
    // One line, beginning with the program's name, is what a script or a mail from cron can show
    // as it stands. The count of line ends also fails if a library adds a warning.
    QVERIFY2(result.err.startsWith("varnek-trend: ") && result.err.count('\n') == 1, result.err.constData());
    // The relative names resolve in the directory the test runs in, so neither file may be there
    // before the run.
    QVERIFY(!QFile::exists(QStringLiteral("out.pdf")) && !QFile::exists(QStringLiteral("out.png")));
}

// The bytes column tells two cases apart: a null array means the file is not written at all, an
// empty one means it is written with no content.
void TestTrendProgram::unreadable_data()
{
    QTest::addColumn<QString>("log");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("out_folder");
    QTest::newRow("no such file") << QStringLiteral("TWL_Log_20260101_000000.csv") << QByteArray() << QString();
    QTest::newRow("header of another program")
        << QStringLiteral("TWL_Log_20260101_000001.csv") << QByteArray("Time,A,B\r\n00:00:01,1,2\r\n") << QString();
    // QByteArray("") is empty but not null, so unreadable() does write this file. With
    // QByteArray() the case would turn into a second missing file.
    QTest::newRow("empty file") << QStringLiteral("TWL_Log_20260101_000002.csv") << QByteArray("") << QString();
    // The log is the good shared one, so what fails is the output folder, and that is the name the
    // message has to carry.
    QTest::newRow("report folder missing") << log_name << QByteArray() << QStringLiteral("missing");
}

// A log that cannot be read, or an output that cannot be written, ends with code 1, one line of
// error and no output file.
void TestTrendProgram::unreadable()
{
    QFETCH(QString, log);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, out_folder);
    QTemporaryDir out_dir;
    // The shared log is used where it lies; any other name is looked for in this test's own
    // folder, where it may be missing on purpose.
    const QString path = log == log_name ? log_path : out_dir.filePath(log);
    if (log != log_name && !bytes.isNull())
        QVERIFY(write_file(path, bytes));
    const QString folder = out_folder.isEmpty() ? out_dir.path() : out_dir.filePath(out_folder);
    // Both options run on the same input, because the report and the chart each have to leave
    // nothing behind.
    for (const QString &option : {QStringLiteral("--report"), QStringLiteral("--png")}) {
        const Run result = run({option, folder + QStringLiteral("/out"), path});
        QCOMPARE(result.code, 1);
        QVERIFY2(result.err.startsWith("varnek-trend: ") && result.err.count('\n') == 1, result.err.constData());
        // The message names the file that failed.
        QVERIFY2(result.err.contains(QFileInfo(out_folder.isEmpty() ? log : out_folder).fileName().toUtf8()),
                 result.err.constData());
        // The log, if the case wrote one, is the only file allowed to remain. A partly written
        // output under a temporary name would show up here as well.
        QStringList left = QDir(out_dir.path()).entryList(QDir::Files);
        left.removeAll(log);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    }
}

// The report's own path is good and only the chart's folder is missing. The two outputs stand or
// fall together, so the report must not appear without its chart.
void TestTrendProgram::failed_chart_takes_the_report_with_it()
{
    QTemporaryDir out_dir;
    const QString pdf = out_dir.filePath(QStringLiteral("report.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, QStringLiteral("--png"),
                            out_dir.filePath(QStringLiteral("missing/chart.png")), log_path});
    QCOMPARE(result.code, 1);
    QVERIFY2(QDir(out_dir.path()).entryList(QDir::Files).isEmpty(), "the report of a failed run was left behind");
}

// The kind is a small code that outputs_refused() takes apart, in two cases by its beginning and
// its end, so a new case has to fit those tests.
void TestTrendProgram::outputs_refused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("option");
    QTest::newRow("report over the log") << QStringLiteral("log") << QStringLiteral("--report");
    QTest::newRow("chart over the log") << QStringLiteral("log") << QStringLiteral("--png");
    QTest::newRow("report over the log by another name") << QStringLiteral("log by ./") << QStringLiteral("--report");
    QTest::newRow("chart over a link to the log") << QStringLiteral("link to log") << QStringLiteral("--png");
    QTest::newRow("both outputs one file") << QStringLiteral("other output") << QStringLiteral("--report");
    QTest::newRow("both outputs one file by another name")
        << QStringLiteral("other output by ./") << QStringLiteral("--report");
    QTest::newRow("report into a FIFO") << QStringLiteral("fifo") << QStringLiteral("--report");
    QTest::newRow("chart into a FIFO") << QStringLiteral("fifo") << QStringLiteral("--png");
    QTest::newRow("report over a character device") << QStringLiteral("device") << QStringLiteral("--report");
    QTest::newRow("chart over a folder") << QStringLiteral("folder") << QStringLiteral("--png");
}

// Paths that the program must refuse to write to, with the proof that it touched neither the log
// nor what stands at the path.
void TestTrendProgram::outputs_refused()
{
    QFETCH(QString, kind);
    QFETCH(QString, option);
    QTemporaryDir out_dir;
    const QString log = out_dir.filePath(log_name);
    // Works on a copy, so that a program that did write over its input would not spoil the shared
    // log for the tests after this one.
    QVERIFY(QFile::copy(log_path, log));
    // The fixture is the same on each call, so building it again gives the bytes that the copy
    // must still hold after the run.
    const QByteArray log_bytes = fixture_log();
    QString target = out_dir.filePath(QStringLiteral("target"));
    QStringList arguments{option};
    if (kind == QLatin1String("log")) {
        target = log;
    } else if (kind == QLatin1String("log by ./")) {
        target = out_dir.path() + QStringLiteral("/./") + log_name;
    } else if (kind == QLatin1String("link to log")) {
        // The link's target is the log, so the two paths differ and only the file behind them is
        // the same.
        QVERIFY(QFile::link(log, target));
    } else if (kind.startsWith(QLatin1String("other output"))) {
        const QString other =
            option == QLatin1String("--report") ? QStringLiteral("--png") : QStringLiteral("--report");
        // The first output takes the plain path here and the last lines add the second. For the
        // "./" case the list becomes --report DIR/target --png DIR/./target LOG: two spellings of
        // one file.
        arguments << target << other;
        if (kind.endsWith(QLatin1String("./")))
            target = out_dir.path() + QStringLiteral("/./target");
    } else if (kind == QLatin1String("fifo")) {
        // Opening a FIFO for writing waits until somebody reads from it. A program that tried
        // would hang until run() gives up and returns -1, which fails the check for code 2.
        QVERIFY(::mkfifo(QFile::encodeName(target).constData(), 0600) == 0);
    } else if (kind == QLatin1String("device")) {
        // Only root may make a device node. The skip ends this one case, and the others still run.
        if (::geteuid() != 0)
            QSKIP("making a device node needs root");
        // The same device as /dev/null, made here so that nothing of the system's is at stake.
        QVERIFY(::mknod(QFile::encodeName(target).constData(), S_IFCHR | 0600, makedev(1, 3)) == 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(out_dir.path()).mkdir(QStringLiteral("target")));
    }
    // Taken after the case is set up and before the run. QDir::System is needed for the list to
    // include the FIFO and the device.
    const QStringList before = QDir(out_dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    struct stat was {};
    // lstat looks at a link itself, not at the log behind it. In the "other output" cases nothing
    // exists at the path yet, so there the call may fail.
    QVERIFY(::lstat(QFile::encodeName(target).constData(), &was) == 0 || kind.startsWith(QLatin1String("other")));

    // The stream operator appends to the list itself, so the target becomes the value of the
    // option added last and the log follows as the file to read.
    const Run result = run(arguments << target << log);
    QCOMPARE(result.code, 2);
    QVERIFY2(result.err.startsWith("varnek-trend: ") && result.err.count('\n') == 1, result.err.constData());
    // Naming the option tells the user which of the two paths was refused.
    QVERIFY2(result.err.contains(option.toUtf8()), result.err.constData());

    QFile read_back(log);
    QVERIFY(read_back.open(QIODevice::ReadOnly));
    QCOMPARE(read_back.readAll(), log_bytes);
    // The list must be the same as before, so a temporary file left beside the target fails the
    // test too.
    QCOMPARE(QDir(out_dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), before);
    struct stat is {};
    if (!kind.startsWith(QLatin1String("other"))) {
        QVERIFY(::lstat(QFile::encodeName(target).constData(), &is) == 0);
        // An unchanged type and inode show that the node is still the one made above. A program
        // that wrote a new file and renamed it over the target would leave the folder's list as it
        // was but change the inode.
        QCOMPARE(is.st_mode, was.st_mode);
        QCOMPARE(is.st_ino, was.st_ino);
    }
}

// An earlier report is replaced only when the whole run succeeds; until then its bytes stay as
// they were.
void TestTrendProgram::older_report_kept_when_the_chart_fails()
{
    QTemporaryDir out_dir;
    const QString pdf = out_dir.filePath(QStringLiteral("report.pdf"));
    // The content is not a PDF, so a single changed byte is easy to see and no real report can be
    // mistaken for it.
    QVERIFY(write_file(pdf, "last week's report"));
    const Run result = run({QStringLiteral("--report"), pdf, QStringLiteral("--png"),
                            out_dir.filePath(QStringLiteral("missing/chart.png")), log_path});
    QCOMPARE(result.code, 1);
    QFile kept(pdf);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("last week's report"));
    // Only the old report may be there, with no half-made new one beside it.
    QCOMPARE(QDir(out_dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("report.pdf")});

    // And where both can be written, both are replaced.
    const QString png = out_dir.filePath(QStringLiteral("chart.png"));
    // Not an image, so the size check below can pass only if the file was really replaced.
    QVERIFY(write_file(png, "an old chart"));
    const Run both = run({QStringLiteral("--report"), pdf, QStringLiteral("--png"), png, log_path});
    QVERIFY2(both.code == 0, both.err.constData());
    QVERIFY(pdf_text(pdf).contains(QStringLiteral("Shift report")));
    QCOMPARE(QImage(png).size(), QSize(1400, 900));
    // The list comes sorted by name, which puts the chart before the report.
    QCOMPARE(QDir(out_dir.path()).entryList(QDir::Files),
             (QStringList{QStringLiteral("chart.png"), QStringLiteral("report.pdf")}));
}

// Cron mails whatever a job prints, so a good run has to print nothing. Without XDG_RUNTIME_DIR Qt
// can print a warning about the runtime folder, and run() leaves the variable out here to bring
// that about.
void TestTrendProgram::cron_run_is_silent()
{
    const QString pdf = dir.filePath(QStringLiteral("cron.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, log_path}, false);
    QCOMPARE(result.code, 0);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.out, QByteArray());
}

// Fills the report until its summary takes more than a page, then looks for text that must survive
// wrapping and for correct page numbers.
void TestTrendProgram::report_text_is_searchable_and_wraps()
{
    // Many lines the report names one by one, some longer than a line: skipped lines, clock set backs,
    // silences and every channel out of range for a while. The summary takes more than a page, and no word
    // is lost at the margin.
    QByteArray bytes = log_header();
    QTime t(6, 0);
    for (int i = 0; i < 200; ++i) {
        Readings r{};
        // 3.4e38 is finite but out of range for the channels, so the first 12 rows count as out of
        // range, not as inf. The later rows hold 20, which is too low for the atmospheric
        // pressure, whose range starts at 300 hPa; hence the 1000 set just below.
        r.fill(i < 12 ? 3.4e38 : 20);
        if (i >= 12)
            r[channel_index("ATM")] = 1000;
        bytes += data_row(time_of_day_text(t), r);
        // The line has 14 fields, as many as a row, so it is skipped for the text in it and not
        // for its length.
        if (i % 20 == 0)
            bytes += "06:00:00,a field that is far too long to be a reading and goes on and on and on,"
                     "1,2,3,4,5,6,7,8,9,10,11,12\r\n";
        // A row 90 s behind the one before it reads as the clock set back. The next row then comes
        // 150 s later, still under the 3 min that would make a silence at one row a minute.
        if (i % 20 == 5)
            bytes += data_row(time_of_day_text(t.addSecs(-90)), r);
        // The step of 660 s, or 11 min, makes a silence. In 200 rows the pattern repeats ten
        // times, which gives ten skipped lines, ten set backs and ten silences.
        t = t.addSecs(i % 20 == 10 ? 660 : 60);
    }
    const QString long_name = dir.filePath(QStringLiteral("TWL_Log_20260714_055959 copied for the weekly safety "
                                                          "meeting of the underground ventilation crew.csv"));
    QVERIFY(write_file(long_name, bytes));
    const QString pdf = dir.filePath(QStringLiteral("crowded.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, long_name});
    QVERIFY2(result.code == 0, result.err.constData());

    QProcess process;
    // Runs the tool directly, because pdf_text() would spell out the two joined characters that
    // the next check forbids.
    process.start(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")});
    QVERIFY(process.waitForFinished(30000));
    const QString raw = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(raw.contains(QStringLiteral("Buffer")) && !raw.contains(QChar(0xFB00)) && !raw.contains(QChar(0xFB01)),
             qPrintable(raw));
    QString text = raw;
    // Line breaks are merged too, so a name or sentence that the report wraps is found as one
    // piece; a word cut at the margin would still be missing.
    text.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
    QVERIFY2(text.contains(QStringLiteral("copied for the weekly safety meeting of the underground ventilation "
                                          "crew.csv")),
             qPrintable(text));
    // Thirteen values are the first 12 rows and the extra row written at i = 5. They cover 13.5
    // min: 5 up to the set back, 1 for the set back itself, counted as one usual interval, 2.5 to
    // the next row, 4 up to 06:10:00 and 1 after the silence, from 06:21:00.
    QVERIFY2(text.contains(QStringLiteral("TWL: 13 values out of its range 0 to 500 W/㎡ (counted nowhere), covering "
                                          "13.5 min, first at 06:00:00, last at 06:21:00")),
             qPrintable(text));
    // Every page says which of how many it is.
    QStringList footers;
    QRegularExpressionMatchIterator page = QRegularExpression(QStringLiteral("Page \\d+ of \\d+")).globalMatch(text);
    while (page.hasNext())
        footers << page.next().captured();
    // The total is printed on the first page already, so it has to be known before that page is
    // drawn.
    QCOMPARE(footers, (QStringList{QStringLiteral("Page 1 of 3"), QStringLiteral("Page 2 of 3"),
                                   QStringLiteral("Page 3 of 3")}));
}

// Rows that cannot be read are fatal only when none can be; otherwise the report is made and says
// what it left out.
void TestTrendProgram::unreadable_rows_data()
{
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    QTest::newRow("no row readable") << QByteArray("06:00:05,x\r\n06:00:10,y\r\n") << 1
                                     << QStringLiteral(
                                            "no line can be read as a row; the first, line 2: 2 fields, not 14");
    QTest::newRow("no row at all") << QByteArray() << 1 << QStringLiteral("no rows: the log holds its header alone");
    // One bad line out of five is a large enough share for the report to carry a warning, yet the
    // run still ends with code 0.
    QTest::newRow("a fifth skipped")
        << QByteArray("06:00:05,x\r\n") + data_row(QStringLiteral("06:00:10"), Readings{}) +
               data_row(QStringLiteral("06:00:15"), Readings{}) + data_row(QStringLiteral("06:00:20"), Readings{}) +
               data_row(QStringLiteral("06:00:25"), Readings{})
        << 0 << QStringLiteral("Warning: 1 of 5 lines after the header could not be read as rows");
    QTest::newRow("a cut last line") << data_row(QStringLiteral("06:00:10"), Readings{}) + "06:00:15,1,2" << 0
                                     << QStringLiteral("line 3: no line end");
    // The report names the first few and counts them all.
    QByteArray many_skipped;
    // Each eleventh line is broken, so 330 lines hold 30 bad ones. The line end in the expected
    // text closes the number, so a longer one such as 300 would not match.
    for (int i = 0; i < 330; ++i) {
        const QString time = time_of_day_text(QTime(6, 0).addSecs(5 * i));
        many_skipped += i % 11 == 0 ? time.toLatin1() + ",x\r\n" : data_row(time, Readings{});
    }
    QTest::newRow("more lines skipped than named")
        << many_skipped << 0 << QStringLiteral("Lines skipped (not readable as rows): 30\n");
}

// The same text is looked for in two places: in the error line when the run fails, in the report
// when it succeeds.
void TestTrendProgram::unreadable_rows()
{
    QFETCH(QByteArray, rows);
    QFETCH(int, code);
    QFETCH(QString, said);
    QTemporaryDir out_dir;
    const QString log = out_dir.filePath(log_name);
    QVERIFY(write_file(log, log_header() + rows));
    const QString pdf = out_dir.filePath(QStringLiteral("r.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, log});
    QCOMPARE(result.code, code);
    if (code != 0) {
        QVERIFY2(result.err.contains(said.toUtf8()) && result.err.count('\n') == 1, result.err.constData());
        // A log without a readable row must not leave an empty report that could pass for a quiet
        // shift.
        QVERIFY(!QFile::exists(pdf));
    } else {
        QVERIFY2(pdf_text(pdf).contains(said), qPrintable(pdf_text(pdf)));
    }
}

namespace {

// Rows every `step` seconds from `from` to `to` (both "HH:MM:SS", `to` included), indoor WBGT `wbgt`, TWL `twl`
// and humidity `humidity`.
QByteArray rows_between(const char *from, const char *to, int step, double wbgt, double twl = 180, double humidity = 0)
{
    // The span has to be a whole number of steps: the loop stops only on the exact end time, and a
    // step that jumps over it would carry on past midnight. Testing for equality and not for
    // "later than" is what lets a range such as 22:00:00 to 00:20:00 work.
    QByteArray bytes;
    const QTime end = QTime::fromString(QString::fromLatin1(to));
    for (QTime t = QTime::fromString(QString::fromLatin1(from));; t = t.addSecs(step)) {
        // The channels not set here stay 0, which is out of range for the atmospheric pressure, so
        // that channel is reported in each log made with this function.
        Readings r{};
        r[channel_index("TWL")] = twl;
        r[channel_index("WBGT")] = wbgt;
        r[channel_index("HUMI")] = humidity;
        bytes += data_row(time_of_day_text(t), r);
        if (t == end)
            break;
    }
    return bytes;
}

} // namespace

// Figures must follow the time that readings cover, not the number of rows, when polls are lost or
// the interval changes.
void TestTrendProgram::report_counts_time_covered_data()
{
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<QStringList>("expected");
    // The steps of 15 s outnumber those of 5 s, 1480 to 1320, yet the usual interval stays 5 s.
    // Three times 5 s is only 15 s, so the minute is the limit for a silence, and the whole 480
    // min from 06:00 to 14:00 count.
    QTest::newRow("link answering one poll in three after 07:50")
        << rows_between("06:00:00", "07:49:55", 5, 27.84, 100) + rows_between("07:50:00", "14:00:00", 15, 27.84, 100)
        << QStringList{QStringLiteral("at a usual interval of 5 s"), QStringLiteral("Silences: 0"),
                       QStringLiteral("Withdrawal (below 115): 480.0 min"),
                       QStringLiteral("a gap longer than 1 min is a silence")};
    // The hot hour has 240 rows where 5 s would give 720, but it still counts as a full hour: 60
    // min of Withdrawal. The single row at 11:00:00 keeps WBGT at 32 with TWL already back at 200,
    // so the hourly mean ends on a hot reading and the zone time stays at exactly 60. The other
    // hours give 240 + 180 = 420 min.
    QTest::newRow("hottest hour answering one poll in three")
        << rows_between("06:00:00", "09:59:55", 5, 27.84, 200) + rows_between("10:00:00", "10:59:45", 15, 32, 100) +
               rows_between("11:00:00", "11:00:00", 5, 32, 200) + rows_between("11:00:05", "14:00:00", 5, 27.84, 200)
        << QStringList{QStringLiteral("Silences: 0"), QStringLiteral("Withdrawal (below 115): 60.0 min"),
                       QStringLiteral("Acclimatisation (140 to under 220): 420.0 min"),
                       QStringLiteral("Highest 60-min indoor WBGT: 32.00 ℃ at 11:00:00")};
    // One such value would swamp a mean if it were added in. With a constant WBGT the highest
    // hourly mean is named at 06:45:00, 45 min after the first row, so a mean counts before its
    // hour is full and the earliest of equal means is the one reported.
    QTest::newRow("one failed WBGT reading")
        << rows_between("06:00:00", "06:59:55", 5, 25) + rows_between("07:00:00", "07:00:00", 5, 3.4e38) +
               rows_between("07:00:05", "08:00:00", 5, 25)
        << QStringList{QStringLiteral("Highest 60-min indoor WBGT: 25.00 ℃ at 06:45:00")};
    // Its first 4,200 rows at 21 s say a silence is a gap of over 63 s; its whole, with 20,000 rows at 3 s after
    // them, that it is one of over a minute.
    QByteArray slow_start;
    QTime at(0, 0);
    for (int i = 0; i < 24200; ++i) {
        // The rows run for 41 h 10 min and the time of day wraps once, so the log also crosses a
        // midnight.
        slow_start += log_row(time_of_day_text(at), {{"TWL", 200}, {"WBGT", 25}}, 20);
        at = at.addSecs(i < 4200 ? 21 : 3);
    }
    // Three usual intervals are 9 s for the whole log, so the text must give the minute and not
    // the 63 s that the start alone suggests.
    QTest::newRow("a slow start") << slow_start
                                  << QStringList{QStringLiteral("at a usual interval of 3 s"),
                                                 QStringLiteral("Silences (no row for more than 1 min, the longer")};
    // Humidity above 100 %RH for ten minutes with a lost poll inside, and for five up to a silence of five.
    QTest::newRow("humidity out of range around a lost poll and up to a silence")
        << rows_between("06:00:00", "06:19:55", 5, 25, 180, 50) +
               rows_between("06:20:00", "06:24:55", 5, 25, 180, 150) +
               rows_between("06:25:05", "06:29:55", 5, 25, 180, 150) +
               rows_between("06:30:00", "06:39:55", 5, 25, 180, 50) +
               rows_between("06:40:00", "06:45:00", 5, 25, 180, 150) +
               rows_between("06:50:00", "07:00:00", 5, 25, 180, 50)
        << QStringList{QStringLiteral("Silences: 1, total 5 min, longest 5 min"),
                       QStringLiteral("HUMI: 180 values out of its range 0 to 100 %RH (counted nowhere), covering 15.0 "
                                      "min, first at 06:20:00"),
                       // An atmospheric pressure of 0 hPa is out of range in every row: the span but the silence.
                       QStringLiteral("ATM: 661 values out of its range 300 to 2000 hPa (counted nowhere), covering "
                                      "55.0 min")};
}

// Writes each case under a name dated one second before 06:00, so that rows starting at 06:00:00
// keep that date.
void TestTrendProgram::report_counts_time_covered()
{
    QFETCH(QByteArray, rows);
    QFETCH(QStringList, expected);
    QTemporaryDir out_dir;
    const QString log = out_dir.filePath(QStringLiteral("TWL_Log_20260714_055959.csv"));
    QVERIFY(write_file(log, log_header() + rows));
    const QString pdf = out_dir.filePath(QStringLiteral("r.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, log});
    QVERIFY2(result.code == 0, result.err.constData());
    const QString text = pdf_text(pdf);
    for (const QString &line : expected)
        QVERIFY2(text.contains(line), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(line, text)));
}

// Each case is run in UTC, where the clock never changes, and in Berlin, where it does, with one
// list of expected lines for both.
void TestTrendProgram::days_read_alike_in_every_time_zone_data()
{
    QTest::addColumn<QString>("time_zone");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<QStringList>("expected");
    for (const QString &zone : {QStringLiteral("UTC"), QStringLiteral("Europe/Berlin")}) {
        // Fills the first column and puts the zone into the case's name. It returns the row's data
        // so that the file name, the rows and the expected lines can follow in the order of the
        // columns.
        const auto row = [&zone](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(zone + QLatin1String(": ") + QLatin1String(name))) << zone;
        };
        row("silent overnight, three days")
            << QStringLiteral("TWL_Log_20260714_065959.csv")
            << rows_between("07:00:00", "17:59:00", 60, 20) + rows_between("07:00:00", "17:59:00", 60, 25) +
                   rows_between("07:00:00", "17:59:00", 60, 30)
            << QStringList{QStringLiteral("Started: Tuesday 14 July 2026, 07:00:00"),
                           QStringLiteral("Ended: Thursday 16 July 2026, 17:59:00"),
                           QStringLiteral("Span: 58 h 59 min"),
                           QStringLiteral("Date inferred from the times of day: 15 July 2026 from line 662 (07:00:00)"),
                           QStringLiteral("Silences: 2, total 26 h 02 min, longest 13 h 01 min"),
                           QStringLiteral("14 Jul 17:59:00 to 15 Jul 07:00:00 (13 h 01 min)"),
                           QStringLiteral("Highest 60-min indoor WBGT: 30.00 ℃ at 16 Jul 07:45:00"),
                           QStringLiteral("WBGT Indoor WBGT (℃) 20.00 25.00 30.00 0 0 0")};
        // Joined with cat: the second log's header begins the next day, though its rows start earlier in the day
        // than the first log's end (which row by row reads as a clock set back).
        row("two day files joined end to end")
            << QStringLiteral("TWL_Log_20260714_055959.csv")
            << rows_between("06:00:00", "17:59:00", 60, 30) + log_header() +
                   rows_between("16:00:00", "21:59:00", 60, 28)
            << QStringList{QStringLiteral("Ended: Wednesday 15 July 2026, 21:59:00"),
                           QStringLiteral("14 Jul 17:59:00 to 15 Jul 16:00:00 (22 h 01 min)"),
                           QStringLiteral("Wednesday 15 July 2026: 16:00:00 to 21:59:00, 360 rows"),
                           QStringLiteral("Highest 60-min indoor WBGT: 28.00 ℃ at 16:45:00")};
        // The rows start 11 h before the time in the name, so they belong to the next day. The
        // time between the name and the first row is not a silence.
        row("first row before the name's time of day")
            << QStringLiteral("TWL_Log_20260714_200000.csv") << rows_between("09:00:00", "10:00:00", 60, 25)
            << QStringList{QStringLiteral("Started: Wednesday 15 July 2026, 09:00:00"),
                           QStringLiteral("Ended: Wednesday 15 July 2026, 10:00:00"),
                           QStringLiteral("Span: 1 h 00 min"), QStringLiteral("Silences: 0")};
        // A step back of 45 min is a changed clock and not a new day, even across midnight: the
        // date returns to 14 July. The span adds up what was covered: 140 min, 1 min for the step
        // itself and 385 min, in all 8 h 46 min. The hourly mean reaches 29.00 at 00:34, when 60
        // rows at 29 have followed the step.
        row("night shift, clock set back 45 min at 00:20")
            << QStringLiteral("TWL_Log_20260714_215959.csv")
            << rows_between("22:00:00", "00:20:00", 60, 27) + rows_between("23:35:00", "06:00:00", 60, 29)
            << QStringList{QStringLiteral("Started: Tuesday 14 July 2026, 22:00:00"),
                           QStringLiteral("Ended: Wednesday 15 July 2026, 06:00:00"),
                           QStringLiteral("Span: 8 h 46 min"),
                           QStringLiteral("Silences: 0"),
                           QStringLiteral("Clock set back 45 min at 14 Jul 23:35:00 (from 00:20:00)"),
                           QStringLiteral("Rows: 527, at a usual interval of 1 min"),
                           QStringLiteral("Highest 60-min indoor WBGT: 29.00 ℃ at 15 Jul 00:34:00")};
        // Berlin repeats this hour on that date. Both passes count: 2 h 59 min 50 s, then 5 s for
        // the step and 3 h 59 min 55 s make 6 h 59 min 50 s, shown without the seconds. A program
        // that turned these times into local time stamps could lose or merge the repeated hour.
        row("end of summer time, 02:59:55 then 02:00:00")
            << QStringLiteral("TWL_Log_20261025_000000.csv")
            << rows_between("00:00:05", "02:59:55", 5, 25) + rows_between("02:00:00", "02:59:55", 5, 31) +
                   rows_between("03:00:00", "05:59:55", 5, 25)
            << QStringList{QStringLiteral("Started: Sunday 25 October 2026, 00:00:05"),
                           QStringLiteral("Ended: Sunday 25 October 2026, 05:59:55"),
                           QStringLiteral("Span: 6 h 59 min"),
                           QStringLiteral("Silences: 0"),
                           QStringLiteral("Clock set back 59 min 55 s at 02:00:00 (from 02:59:55)"),
                           QStringLiteral("Highest 60-min indoor WBGT: 31.00 ℃ at 02:59:55")};
        // From 11:59 back to 01:00 is 10 h 59 min, too far for a corrected clock, so it becomes a
        // silence of 13 h 01 min into the next day.
        row("clock set back 11 h: read as the next day")
            << QStringLiteral("TWL_Log_20260714_055959.csv")
            << rows_between("06:00:00", "11:59:00", 60, 25) + rows_between("01:00:00", "06:59:00", 60, 25)
            << QStringList{QStringLiteral("Ended: Wednesday 15 July 2026, 06:59:00"),
                           QStringLiteral("Silences: 1, total 13 h 01 min, longest 13 h 01 min")};
    }
}

void TestTrendProgram::days_read_alike_in_every_time_zone()
{
    QFETCH(QString, time_zone);
    QFETCH(QString, name);
    QFETCH(QByteArray, rows);
    QFETCH(QStringList, expected);
    QTemporaryDir out_dir;
    const QString log = out_dir.filePath(name);
    QVERIFY(write_file(log, log_header() + rows));
    const QString pdf = out_dir.filePath(QStringLiteral("r.pdf"));
    // The zone is set for the child alone; the test's own zone stays as it is.
    const Run result = run({QStringLiteral("--report"), pdf, log}, true, time_zone);
    QVERIFY2(result.code == 0, result.err.constData());
    const QString text = pdf_text(pdf);
    for (const QString &line : expected)
        QVERIFY2(text.contains(line), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(line, text)));
}

// Small steps back come from rows written late and are summed up in one line, while a large one is
// listed as a clock set back. The cases try each alone and both together.
void TestTrendProgram::rows_out_of_order_summed_up_data()
{
    QTest::addColumn<bool>("early_rows");
    QTest::addColumn<bool>("set_back");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<int>("set_back_lines");
    const QString dozen = QStringLiteral("Rows out of order: 12, up to 3 s behind the row before (06:00:22 to "
                                         "06:09:32); each is drawn after the row before it");
    QTest::newRow("a dozen rows a few seconds early") << true << false << dozen << 0;
    QTest::newRow("and the clock set back an hour") << true << true << dozen << 1;
    QTest::newRow("the clock set back alone") << false << true << QString() << 1;
}

void TestTrendProgram::rows_out_of_order_summed_up()
{
    QFETCH(bool, early_rows);
    QFETCH(bool, set_back);
    QFETCH(QString, summary);
    QFETCH(int, set_back_lines);
    // Ten minutes at 5 s from 06:00:00; every tenth row (with `early_rows`) written 3 s before the row ahead of
    // it; then (with `set_back`) the clock set back an hour.
    QByteArray bytes = log_header();
    for (int i = 0; i < 120; ++i) {
        // Row 6 is due at 06:00:30 and is written as 06:00:22, which is 3 s behind row 5 at
        // 06:00:25. The same happens to each tenth row up to row 116, at 06:09:32, which makes the
        // dozen.
        const int late = early_rows && i % 10 == 6 ? -8 : 0;
        bytes += log_row(time_of_day_text(QTime(6, 0).addSecs(5 * i + late)), {{"TWL", 180}});
    }
    // The last row before this one is at 06:09:55, so the clock goes back 59 min 55 s, as the
    // expected line says.
    if (set_back)
        bytes += log_row(QStringLiteral("05:10:00"), {{"TWL", 180}});
    QTemporaryDir out_dir;
    const QString log = out_dir.filePath(log_name);
    QVERIFY(write_file(log, bytes));
    const QString pdf = out_dir.filePath(QStringLiteral("r.pdf"));
    const Run result = run({QStringLiteral("--report"), pdf, log});
    QVERIFY2(result.code == 0, result.err.constData());
    // The summary is longer than a line of the report, so the line breaks have to go before it can
    // be found.
    const QString text = pdf_text(pdf).replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
    // Counting the heading shows that the rows are gathered into one line, and that the line is
    // left out when no row is early.
    QCOMPARE(text.count(QStringLiteral("Rows out of order")), summary.isEmpty() ? 0 : 1);
    QVERIFY2(text.contains(summary), qPrintable(text));
    QCOMPARE(text.count(QStringLiteral("Clock set back")), set_back_lines);
    if (set_back)
        QVERIFY2(text.contains(QStringLiteral("Clock set back 59 min 55 s at 05:10:00 (from 06:09:55)")),
                 qPrintable(text));
}

// The three ways of giving the same files must lead to one and the same report.
void TestTrendProgram::day_files_make_one_timeline_data()
{
    // The logs given, by their place among the day files; none for the folder itself.
    QTest::addColumn<QList<int>>("given");
    QTest::newRow("the folder") << QList<int>{};
    QTest::newRow("the files, newest first") << QList<int>{2, 0, 1};
    QTest::newRow("a file given twice, by two names") << QList<int>{0, 1, 2, 0};
}

// Checks the joined timeline as a whole, then the section for each day line by line.
void TestTrendProgram::day_files_make_one_timeline()
{
    QFETCH(QList<int>, given);
    QTemporaryDir folder;
    const QStringList files = write_day_files(folder.path());
    QVERIFY(!files.isEmpty());
    QTemporaryDir out_dir;
    const QString pdf = out_dir.filePath(QStringLiteral("week.pdf"));
    QStringList logs;
    // The second time a file comes up it is given with "/./" in its path. The total of 1620 rows
    // then holds only if the program knows the two names for one file.
    for (const int i : given)
        logs << (logs.contains(files[i]) ? folder.path() + QStringLiteral("/./") + QFileInfo(files[i]).fileName()
                                         : files[i]);
    if (logs.isEmpty())
        logs << folder.path();
    const Run result = run(QStringList{QStringLiteral("--report"), pdf} + logs);
    QVERIFY2(result.code == 0, result.err.constData());
    const QString text = pdf_text(pdf);
    // Lines the report wraps read as one.
    const QString flat = text.simplified();
    // The three silences run from one day's last row to the next day with rows and add up to 66 h
    // 03 min. One of them passes over the whole of 15 July.
    for (const QString &line : {
             QStringLiteral("Started: Monday 13 July 2026, 06:00:00"),
             QStringLiteral("Ended: Friday 17 July 2026, 02:59:00"),
             QStringLiteral("Rows: 1620, at a usual interval of 1 min"),
             QStringLiteral("TWL_Log_20260713_060000.csv from line 722: the header again, taken as the next day's "
                            "log, from 14 July 2026 (360 rows)"),
             QStringLiteral("TWL_Log_20260716_000000.csv: from 16 July 2026 (360 rows)"),
             QStringLiteral("Silences: 3, total 66 h 03 min, longest 26 h 01 min"),
             QStringLiteral("13 Jul 17:59:00 to 14 Jul 16:00:00 (22 h 01 min)"),
             QStringLiteral("14 Jul 21:59:00 to 16 Jul 00:00:00 (26 h 01 min)"),
             QStringLiteral("16 Jul 05:59:00 to 17 Jul 00:00:00 (18 h 01 min)"),
         })
        QVERIFY2(flat.contains(line), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(line, text)));
    // The rows of 14 July start earlier in the day than those of the 13th ended; with the second
    // header taken as a new day, no set back may be reported.
    QVERIFY2(!text.contains(QStringLiteral("Clock set back")), qPrintable(text));
    // A silence is listed under the day it begins on, so the 14th holds the 26 h 01 min and the
    // empty 15th only its one line. The zone times are a minute short of the row counts, 719 for
    // 720 rows, because a day's last reading comes before a silence or ends the log.
    const QStringList days{
        QStringLiteral("Monday 13 July 2026: 06:00:00 to 17:59:00, 720 rows"),
        QStringLiteral("Zones: Withdrawal 719.0 min, Buffer 0.0 min, Acclimatisation 0.0 min, Unrestricted 0.0 min"),
        QStringLiteral("Lowest TWL: 100.00 W/㎡ at 06:00:00"),
        QStringLiteral("Highest 60-min indoor WBGT: 30.00 ℃ at 06:45:00"),
        QStringLiteral("Highest 60-min outdoor WBGT: 0.00 ℃ at 06:45:00"),
        QStringLiteral("Silences: 1, total 22 h 01 min, longest 22 h 01 min"),
        QStringLiteral("Tuesday 14 July 2026: 16:00:00 to 21:59:00, 360 rows"),
        QStringLiteral("Zones: Withdrawal 0.0 min, Buffer 0.0 min, Acclimatisation 359.0 min, Unrestricted 0.0 min"),
        QStringLiteral("Lowest TWL: 150.00 W/㎡ at 16:00:00"),
        QStringLiteral("Highest 60-min indoor WBGT: 28.00 ℃ at 16:45:00"),
        QStringLiteral("Highest 60-min outdoor WBGT: 0.00 ℃ at 16:45:00"),
        QStringLiteral("Silences: 1, total 26 h 01 min, longest 26 h 01 min"),
        QStringLiteral("Wednesday 15 July 2026: no rows, silent all day"),
        QStringLiteral("Thursday 16 July 2026: 00:00:00 to 05:59:00, 360 rows"),
        QStringLiteral("Zones: Withdrawal 0.0 min, Buffer 0.0 min, Acclimatisation 0.0 min, Unrestricted 359.0 min"),
        QStringLiteral("Lowest TWL: 250.00 W/㎡ at 00:00:00"),
        QStringLiteral("Highest 60-min indoor WBGT: 26.00 ℃ at 00:45:00"),
        QStringLiteral("Highest 60-min outdoor WBGT: 0.00 ℃ at 00:45:00"),
        QStringLiteral("Silences: 1, total 18 h 01 min, longest 18 h 01 min"),
        QStringLiteral("Friday 17 July 2026: 00:00:00 to 02:59:00, 180 rows"),
        QStringLiteral("Zones: Withdrawal 0.0 min, Buffer 179.0 min, Acclimatisation 0.0 min, Unrestricted 0.0 min"),
        QStringLiteral("Lowest TWL: 120.00 W/㎡ at 00:00:00"),
        QStringLiteral("Highest 60-min indoor WBGT: 27.00 ℃ at 00:45:00"),
        QStringLiteral("Highest 60-min outdoor WBGT: 0.00 ℃ at 00:45:00"),
        QStringLiteral("Silences: 0"),
    };
    // Compares the complete list, so a line too many fails as well as one missing. It uses the
    // text with its line breaks, since section() needs them.
    QCOMPARE(section(text, QStringLiteral("Day by day")), days);
}

// Both ends of the asked span are included, and either may be left out.
void TestTrendProgram::one_shift_of_day_files_data()
{
    QTest::addColumn<QStringList>("span");
    QTest::addColumn<QStringList>("expected");
    // 300 rows from 17:00 to 21:59 and 61 from 00:00 to 01:00 make 361. The 61 rows give 60.0 min
    // of Unrestricted, as the last one covers no time. The two options use the two accepted ways
    // to write a time.
    QTest::newRow("over the missing day")
        << QStringList{QStringLiteral("--from"), QStringLiteral("2026-07-14 17:00"), QStringLiteral("--to"),
                       QStringLiteral("2026-07-16T01:00:00")}
        << QStringList{QStringLiteral("Started: Tuesday 14 July 2026, 17:00:00"),
                       QStringLiteral("Ended: Thursday 16 July 2026, 01:00:00"),
                       QStringLiteral("Only the rows from Tuesday 14 July 2026, 17:00:00 to Thursday 16 July 2026, "
                                      "01:00:00, as asked"),
                       QStringLiteral("Rows: 361,"),
                       QStringLiteral("Silences: 1, total 26 h 01 min"),
                       QStringLiteral("Tuesday 14 July 2026: 17:00:00 to 21:59:00, 300 rows"),
                       QStringLiteral("Thursday 16 July 2026: 00:00:00 to 01:00:00, 61 rows"),
                       QStringLiteral("Unrestricted (220 and above): 60.0 min")};
    // One hour of 16 July, 60 rows, and the 180 rows of the 17th make 240.
    QTest::newRow("from alone") << QStringList{QStringLiteral("--from=2026-07-16 05:00")}
                                << QStringList{QStringLiteral("Started: Thursday 16 July 2026, 05:00:00"),
                                               QStringLiteral("Ended: Friday 17 July 2026, 02:59:00"),
                                               QStringLiteral("Rows: 240,")};
    // The end lies between two rows. The heading repeats the time as asked, 06:30:30, while the
    // log ends at its last row inside the span, 06:30:00, the 31st.
    QTest::newRow("to alone") << QStringList{QStringLiteral("--to=2026-07-13 06:30:30")}
                              << QStringList{QStringLiteral("Started: Monday 13 July 2026, 06:00:00"),
                                             QStringLiteral("Ended: Monday 13 July 2026, 06:30:00"),
                                             QStringLiteral("Only the rows up to Monday 13 July 2026, 06:30:30"),
                                             QStringLiteral("Rows: 31,"), QStringLiteral("Silences: 0")};
}

// A span is cut out of the joined day files, for the report and the chart in one run.
void TestTrendProgram::one_shift_of_day_files()
{
    QFETCH(QStringList, span);
    QFETCH(QStringList, expected);
    QTemporaryDir folder;
    QVERIFY(!write_day_files(folder.path()).isEmpty());
    QTemporaryDir out_dir;
    const QString pdf = out_dir.filePath(QStringLiteral("shift.pdf"));
    const QString png = out_dir.filePath(QStringLiteral("shift.png"));
    const Run result =
        run(span + QStringList{QStringLiteral("--report"), pdf, QStringLiteral("--png"), png, folder.path()});
    QVERIFY2(result.code == 0, result.err.constData());
    QCOMPARE(QImage(png).size(), QSize(1400, 900));
    const QString text = pdf_text(pdf);
    for (const QString &line : expected)
        QVERIFY2(text.simplified().contains(line), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(line, text)));

    // The span is well formed but falls on the day without rows, so the run fails with code 1, as
    // for a log without data, and not with the 2 for wrong arguments.
    const Run none =
        run(QStringList{QStringLiteral("--from"), QStringLiteral("2026-07-15 06:00"), QStringLiteral("--to"),
                        QStringLiteral("2026-07-15 18:00"), QStringLiteral("--png"), png, folder.path()});
    QCOMPARE(none.code, 1);
    QVERIFY2(none.err.contains("no row from Wednesday 15 July 2026, 06:00:00 to Wednesday 15 July 2026, 18:00:00"),
             none.err.constData());
}

// The first case runs on the default rules with a WBGT limit, the second changes each alarm
// option. The third column holds text that must not appear.
void TestTrendProgram::report_lists_alarms_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("absent");
    // The defaults can be read from the lines: held for 2 min, cleared after 5 min at 140 + 5 W/㎡,
    // silent after 5 min. Four episodes are buffer, withdrawal, wbgt and silent. The silent alarm
    // is dated 06:54, five minutes after the last reading at 06:49, though no row exists at that
    // time.
    QTest::newRow("defaults and a WBGT limit")
        << QStringList{QStringLiteral("--wbgt-limit"), QStringLiteral("29")}
        << QStringList{QStringLiteral(
                           "Rules: zone: TWL below 140 W/㎡ (buffer) or below 115 W/㎡ (withdrawal) for 2 min,"),
                       QStringLiteral("Alarm episodes: 4"),
                       QStringLiteral("06:12:00 raised buffer: TWL 130.00 W/㎡ since 06:10:00 (TWL below 140 W/㎡ for "
                                      "2 min)"),
                       QStringLiteral("06:22:00 raised withdrawal: TWL 100.00 W/㎡ since 06:20:00 (TWL below 115 W/㎡ "
                                      "for 2 min)"),
                       QStringLiteral("06:35:00 cleared withdrawal: TWL 150.00 W/㎡ since 06:30:00 (TWL at or above "
                                      "145 W/㎡ for 5 min)"),
                       QStringLiteral("06:45:00 raised wbgt: hourly WBGT 30.00 ℃ since 06:45:00 (indoor WBGT hour "
                                      "above 29 ℃)"),
                       QStringLiteral("06:54:00 raised silent: 5 min without a reading since 06:49:00 (no reading for "
                                      "5 min)"),
                       QStringLiteral("07:00:00 cleared silent: 11 min without a reading since 06:49:00 (a reading "
                                      "again)"),
                       QStringLiteral("In force at the last row: wbgt since 06:45:00")}
        << QStringList{};
    // The 11 min from 06:49 to 07:00 stay under the 20 asked for, and no WBGT limit is given, so
    // only the two zone alarms remain. With a margin of 0 the alarm clears at 140 itself, 2 min
    // after TWL is back at 150.
    QTest::newRow("rules from the command line")
        << QStringList{QStringLiteral("--alarm-hold"),    QStringLiteral("3"),
                       QStringLiteral("--alarm-clear"),   QStringLiteral("2"),
                       QStringLiteral("--alarm-margin"),  QStringLiteral("0"),
                       QStringLiteral("--alarm-silence"), QStringLiteral("20")}
        << QStringList{QStringLiteral("wbgt: off; silent: no reading for 20 min"), QStringLiteral("Alarm episodes: 2"),
                       QStringLiteral("06:13:00 raised buffer: TWL 130.00 W/㎡ since 06:10:00 (TWL below 140 W/㎡ for "
                                      "3 min)"),
                       QStringLiteral("06:23:00 raised withdrawal: TWL 100.00 W/㎡ since 06:20:00 (TWL below 115 W/㎡ "
                                      "for 3 min)"),
                       QStringLiteral("06:32:00 cleared withdrawal: TWL 150.00 W/㎡ since 06:30:00 (TWL at or above "
                                      "140 W/㎡ for 2 min)")}
        << QStringList{QStringLiteral("raised silent"), QStringLiteral("In force")};
}

// One log serves both cases, so the differences between their lists come from the options alone.
void TestTrendProgram::report_lists_alarms()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, absent);
    // A row a minute: TWL 150 for ten minutes, Buffer for ten, Withdrawal for ten and back to 150 for twenty; then
    // no row for ten minutes, and ten more at 150. Indoor WBGT 30 throughout.
    QByteArray bytes = log_header();
    for (int minute = 0; minute < 70; ++minute) {
        // The row at minute 49 is the last before the gap and minute 60 the first after it, which
        // gives the 11 min named when the silent alarm clears.
        if (minute >= 50 && minute < 60)
            continue;
        const double twl = minute < 10 ? 150 : minute < 20 ? 130 : minute < 30 ? 100 : 150;
        bytes += log_row(time_of_day_text(QTime(6, 0).addSecs(60 * minute)), {{"TWL", twl}, {"WBGT", 30}}, 20);
    }
    const QString log = dir.filePath(QStringLiteral("alarms/TWL_Log_20260714_060000.csv"));
    // The folder has to be made first, because opening a file for writing does not create the
    // folders above it.
    QVERIFY(QDir().mkpath(QFileInfo(log).path()));
    QVERIFY(write_file(log, bytes));
    const QString pdf = dir.filePath(QStringLiteral("alarms/report.pdf"));
    const Run result = run(QStringList{QStringLiteral("--report"), pdf} + options + QStringList{log});
    QVERIFY2(result.code == 0, result.err.constData());
    const QString text = pdf_text(pdf);
    for (const QString &line : expected)
        QVERIFY2(text.contains(line), qPrintable(line + QStringLiteral("\n---\n") + text));
    // Looks only for text that would show an alarm too many; the lines that must be there were
    // checked just before.
    for (const QString &line : absent)
        QVERIFY2(!text.contains(line), qPrintable(line));
}

// Starts a QCoreApplication without the GUI part, so the test itself needs no display either. The
// include after it brings in the code that moc makes for a Q_OBJECT class declared in a .cpp file.
QTEST_GUILESS_MAIN(TestTrendProgram)
#include "tst_trend_program.moc"
