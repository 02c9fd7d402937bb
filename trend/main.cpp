#include "desktop/desktop_startup.h"
#include "log/log_format.h"
#include "trend/out_of_memory.h"
#include "trend/shift_report.h"
#include "trend/trend_text.h"
#include "trend/trend_window.h"

#include <QApplication>
#include <QBuffer>
#include <QCommandLineParser>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>

#include <cmath>
#include <cstdio>
#include <optional>
#include <tuple>

#include <sys/stat.h>

namespace {

constexpr int exit_unreadable = 1;
constexpr int exit_usage = 2;

// The WBGT limits the chart draws: above freezing, and no higher than any workplace's WBGT can come. Anything else
// is a slip of the keyboard, which would squeeze the readings into a line.
constexpr double lowest_wbgt_limit = 0;
constexpr double highest_wbgt_limit = 60;

void say(const QString &text)
{
    std::fprintf(stderr, "varnek-trend: %s\n", text.toLocal8Bit().constData());
}

// The command line without the options QApplication takes for itself (-platform NAME and the like), which it
// removes from argv only once it exists.
QStringList own_arguments(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (i > 0 && (argument == "-platform" || argument == "--platform") && i + 1 < argc) {
            ++i;
            continue;
        }
        arguments << QString::fromLocal8Bit(argument);
    }
    return arguments;
}

// The file a name stands for: its folder with links resolved and its own name, or the file itself where it is
// there. Two names that give the same text are one file.
QString resolved(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    const QString folder = info.absoluteDir().canonicalPath();
    return folder.isEmpty() ? info.absoluteFilePath() : folder + QLatin1Char('/') + info.fileName();
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why `path` may not take an output: it is the log, a device, a pipe, a folder or the other output. Only a new
// name or a regular file is replaced, so a run can never turn the night's log or /dev/null into a picture.
std::optional<QString> output_refused(const QString &option, const QString &path, const QString &log,
                                      const QString &other_option, const QString &other)
{
    struct stat out {};
    struct stat in {};
    const bool out_there = ::stat(QFile::encodeName(path).constData(), &out) == 0;
    const bool log_there = ::stat(QFile::encodeName(log).constData(), &in) == 0;
    const QString start = QStringLiteral("%1 %2: ").arg(option, path);
    if (out_there && log_there && same_file(out, in))
        return start + QStringLiteral("that is the log itself, which the output would replace");
    if (!other.isEmpty() && resolved(path) == resolved(other))
        return start + QStringLiteral("the same file as %1; give each output its own name").arg(other_option);
    if (out_there && !S_ISREG(out.st_mode))
        return start + QStringLiteral("not a regular file; give a new name or a file to replace");
    return std::nullopt;
}

// An option given once with a value that is not empty, or a usage error.
std::optional<QString> single_value(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    const QString name = QStringLiteral("--") + option.names().front();
    const QStringList values = parser.values(option);
    if (values.size() > 1)
        return QStringLiteral("%1 is given %2 times; give it once").arg(name).arg(values.size());
    if (values.size() == 1 && values.front().isEmpty())
        return QStringLiteral("%1 wants a value, and it is empty").arg(name);
    return std::nullopt;
}

// "YYYY-MM-DD HH:MM[:SS]" (or with a T between) as the log's own wall clock, counted as UTC as the rows are.
std::optional<QDateTime> wall_clock_argument(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})[ T](\\d{2}):(\\d{2})(?::(\\d{2}))?$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

// Qt's note that XDG_RUNTIME_DIR is not set (as under cron) says nothing about this run, nor does its note that a
// thread could not start (a process held to its address space), whose work the waiting thread then does: standard
// error stays silent for a run that succeeds.
void drop_notes_of_no_consequence(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")) ||
        message.startsWith(QLatin1String("QThread::start: Thread creation error")))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

int main(int argc, char *argv[])
{
    end_plainly_when_out_of_memory();
    // The command line is read before QApplication exists: a usage error or --help needs no display.
    QCoreApplication::setApplicationName(QStringLiteral("varnek-trend"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VARNEK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Charts a log of the varnek monitor, following it while it grows, or writes its shift report."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption report(QStringLiteral("report"), QStringLiteral("Write the shift report of FILE as PDF."),
                                    QStringLiteral("OUT.pdf"));
    const QCommandLineOption png(QStringLiteral("png"), QStringLiteral("Write the charts of FILE as a PNG picture."),
                                 QStringLiteral("OUT.png"));
    const QCommandLineOption limit(QStringLiteral("wbgt-limit"),
                                   QStringLiteral("Draw this WBGT limit in ℃ (none is drawn otherwise)."),
                                   QStringLiteral("DEGREES"));
    const QCommandLineOption from(QStringLiteral("from"),
                                  QStringLiteral("Show and report only the rows from this date and time on."),
                                  QStringLiteral("YYYY-MM-DD HH:MM"));
    const QCommandLineOption to(QStringLiteral("to"),
                                QStringLiteral("Show and report only the rows up to this date and time."),
                                QStringLiteral("YYYY-MM-DD HH:MM"));
    const QCommandLineOption alarm_hold(
        QStringLiteral("alarm-hold"),
        QStringLiteral("Raise a TWL zone alarm once TWL has stayed in Buffer or below (or in Withdrawal) for this "
                       "many minutes of readings (2)."),
        QStringLiteral("MINUTES"));
    const QCommandLineOption alarm_clear(
        QStringLiteral("alarm-clear"),
        QStringLiteral("Clear it once TWL has stayed at or above the zone's bound plus the margin for this many "
                       "minutes (5)."),
        QStringLiteral("MINUTES"));
    const QCommandLineOption alarm_margin(QStringLiteral("alarm-margin"),
                                          QStringLiteral("The margin above the zone's bound, in W/㎡ (5)."),
                                          QStringLiteral("WATTS"));
    const QCommandLineOption alarm_silence(
        QStringLiteral("alarm-silence"),
        QStringLiteral("Raise the silence alarm after this many minutes without a row (5)."),
        QStringLiteral("MINUTES"));
    parser.addOptions({report, png, limit, from, to, alarm_hold, alarm_clear, alarm_margin, alarm_silence});
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("A log, TWL_Log_YYYYMMDD_HHMMSS.csv; several, one timeline in the order "
                       "of the dates in their names; or a folder of them."),
        QStringLiteral("[FILE... | FOLDER]"));
    if (!parser.parse(own_arguments(argc, argv))) {
        say(parser.errorText());
        return exit_usage;
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Without an application object yet, the parser cannot know the program's name.
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("varnek-trend"));
        std::fputs(qPrintable(text), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("varnek-trend %s\n", VARNEK_VERSION);
        return 0;
    }

    for (const QCommandLineOption *option :
         {&report, &png, &limit, &from, &to, &alarm_hold, &alarm_clear, &alarm_margin, &alarm_silence}) {
        if (const auto wrong = single_value(parser, *option)) {
            say(*wrong);
            return exit_usage;
        }
    }
    std::optional<double> wbgt_limit;
    if (parser.isSet(limit)) {
        const QByteArray text = parser.value(limit).trimmed().toUtf8();
        double degrees = 0;
        if (read_number(text.constData(), text.constData() + text.size(), degrees) != text.constData() + text.size()) {
            say(QStringLiteral("--wbgt-limit wants a number of degrees, not \"%1\"").arg(parser.value(limit)));
            return exit_usage;
        }
        if (!(degrees > lowest_wbgt_limit && degrees <= highest_wbgt_limit)) {
            say(QStringLiteral("--wbgt-limit wants degrees above %1 and up to %2, not \"%3\"")
                    .arg(lowest_wbgt_limit)
                    .arg(highest_wbgt_limit)
                    .arg(parser.value(limit)));
            return exit_usage;
        }
        wbgt_limit = degrees;
    }
    // The alarm rules: the same defaults as the logger's, each up to a day (or 100 W/㎡ of margin).
    AlarmRules alarm_rules;
    for (const auto &[option, value, scale, highest, zero_allowed] :
         {std::tuple{&alarm_hold, &alarm_rules.hold, 60.0, 1440.0, true},
          std::tuple{&alarm_clear, &alarm_rules.clearing, 60.0, 1440.0, true},
          std::tuple{&alarm_margin, &alarm_rules.margin, 1.0, 100.0, true},
          std::tuple{&alarm_silence, &alarm_rules.silence, 60.0, 1440.0, false}}) {
        if (!parser.isSet(*option))
            continue;
        const QString given_text = parser.value(*option);
        const QByteArray text = given_text.trimmed().toUtf8();
        double number = 0;
        const bool read =
            read_number(text.constData(), text.constData() + text.size(), number) == text.constData() + text.size();
        if (!read || !(zero_allowed ? number >= 0 : number > 0) || !(number <= highest)) {
            say(QStringLiteral("--%1 wants a number %2 %3 and up to %4, not \"%5\"")
                    .arg(option->names().front(), zero_allowed ? QStringLiteral("from") : QStringLiteral("above"),
                         QStringLiteral("0"))
                    .arg(highest)
                    .arg(given_text));
            return exit_usage;
        }
        *value = number * scale;
    }
    // A shift: the rows from --from to --to, either open-ended.
    LogSpan span;
    for (const auto &[option, time] : {std::pair{&from, &span.from}, std::pair{&to, &span.to}}) {
        if (!parser.isSet(*option))
            continue;
        *time = wall_clock_argument(parser.value(*option));
        if (!*time) {
            say(QStringLiteral("--%1 wants a date and time, YYYY-MM-DD HH:MM[:SS], not \"%2\"")
                    .arg(option->names().front(), parser.value(*option)));
            return exit_usage;
        }
    }
    if (span.from && span.to && *span.from > *span.to) {
        say(QStringLiteral("--from %1 is after --to %2").arg(parser.value(from), parser.value(to)));
        return exit_usage;
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        for (const QString &file : files) {
            if (QFileInfo(file).isDir()) {
                say(QStringLiteral("%1 is a folder: give one folder alone, or log files; see --help").arg(file));
                return exit_usage;
            }
        }
    }
    const bool drawing_only = parser.isSet(report) || parser.isSet(png);
    if (drawing_only && files.isEmpty()) {
        say(QStringLiteral("--report and --png need the log FILE; see --help"));
        return exit_usage;
    }
    if (drawing_only) {
        const QString report_path = parser.value(report);
        const QString png_path = parser.value(png);
        for (const auto &[option, path, other_option, other] :
             {std::tuple{QStringLiteral("--report"), report_path, QStringLiteral("--png"), png_path},
              std::tuple{QStringLiteral("--png"), png_path, QStringLiteral("--report"), report_path}}) {
            if (path.isEmpty())
                continue;
            for (const QString &file : files) {
                if (const auto refused = output_refused(option, path, file, other_option, other)) {
                    say(*refused);
                    return exit_usage;
                }
            }
        }
    }
    qInstallMessageHandler(drop_notes_of_no_consequence);
    QStringList given;
    for (int i = 1; i < argc; ++i)
        given << QString::fromLocal8Bit(argv[i]);
    // The report and the chart need no screen, not even a stale one that is set: they draw offscreen unless the
    // user chose a platform. The window needs one.
    if (drawing_only && !platform_chosen(given))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nor do they run an event loop: Qt's own does, without GLib's, which gives up the process where a thread
    // starts with no memory left for its loop (the environment still decides where it says).
    if (drawing_only && !qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    if (const std::optional<QString> why = missing_display(given)) {
        say(*why);
        return exit_unreadable;
    }
    std::optional<DeadDisplayExit> dead_display_exit(std::in_place, given, "varnek-trend");
    QApplication app(argc, argv);
    dead_display_exit.reset();
    take_desktop_identity(QStringLiteral("varnek-trend"));
    if (drawing_only) {
        // Text a reader of the PDF can search: ligatures would make "ff" and "fi" glyphs that read as neither.
        QFont font = QApplication::font();
        font.setStyleStrategy(QFont::PreferNoShaping);
        QApplication::setFont(font);
    }

    if (drawing_only) {
        // The rows are read once and let go: the outputs are drawn from what they add up to, so a long log costs
        // the memory of a short one. The lines are thinned on the way for the charts each output draws.
        std::vector<long long> columns;
        if (parser.isSet(report))
            columns.push_back(report_chart_columns());
        if (parser.isSet(png))
            columns.push_back(picture_chart_columns());
        AlarmRules rules = alarm_rules;
        rules.wbgt_limit = wbgt_limit;
        std::optional<LogReader> reader;
        std::optional<RunDigest> digest;
        // What a first read learned too late for the rows it had handed on: the run's own silence rule, or the date
        // of a log whose name has none. Read once more with it; a log still changing after that is taken as read.
        std::optional<double> usual;
        QDate unnamed_date;
        constexpr int most_reads = 3;
        hold_room_for_drawing();
        for (int read = 1;; ++read) {
            reader.emplace(files, std::bitset<channel_count>());
            reader->keep_no_rows();
            reader->keep_skipped(report_named);
            reader->keep_span(span);
            if (unnamed_date.isValid())
                reader->date_unnamed_log_from(unnamed_date);
            RunDigester digester(usual, parser.isSet(report), report_named, rules, columns);
            reader->watch_blocks([&digester](const RowBlock &block) { digester.add(block); });
            try {
                reader->read_more();
                reader->finish();
                if (!reader->has_header())
                    throw LogError(reader->current_file() + QStringLiteral(": no header row, not a complete log"));
                if (reader->row_count() == 0 && !reader->skipped().empty()) {
                    const SkippedLine &first = reader->skipped().front();
                    throw LogError(file_failure(files.front(), QStringLiteral("no line can be read as a row; the "
                                                                              "first, line %1: %2")
                                                                   .arg(first.line)
                                                                   .arg(first.reason)));
                }
                if (reader->row_count() == 0 && (span.from || span.to))
                    throw LogError(file_failure(files.front(), QStringLiteral("no row %1").arg(span_text(span))));
                if (reader->row_count() == 0)
                    throw LogError(
                        file_failure(files.front(), QStringLiteral("no rows: the log holds its header alone")));
            } catch (const LogError &error) {
                say(QString::fromUtf8(error.what()));
                return exit_unreadable;
            }
            digest = digester.finish();
            if ((digester.rule_holds() && reader->days_moved() == 0) || read == most_reads)
                break;
            usual = digester.run_usual();
            unnamed_date = reader->first_date();
        }
        release_room_for_drawing();
        const ReportInput input{*reader, *digest};
        // Everything is drawn before anything is written: the outputs of a run appear together or not at all.
        std::vector<std::pair<QString, QByteArray>> outputs;
        for (const auto &[option, draw] : {std::pair{&report, &write_report}, std::pair{&png, &write_chart_png}}) {
            if (!parser.isSet(*option))
                continue;
            QBuffer buffer;
            buffer.open(QIODevice::WriteOnly);
            if (const auto failure = draw(buffer, input)) {
                say(file_failure(parser.value(*option), *failure));
                return exit_unreadable;
            }
            outputs.emplace_back(parser.value(*option), buffer.data());
        }
        if (const auto failure = write_outputs(outputs)) {
            say(*failure);
            return exit_unreadable;
        }
        return 0;
    }

    QStringList paths = files;
    if (paths.isEmpty()) {
        paths =
            QFileDialog::getOpenFileNames(nullptr, QStringLiteral("Open a log, or several of one instrument"),
                                          QString(), QStringLiteral("Monitor logs (TWL_Log_*.csv);;CSV files (*.csv)"));
        if (paths.isEmpty())
            return 0;
    }
    TrendWindow window(paths, wbgt_limit, span);
    window.set_alarm_rules(alarm_rules);
    hold_room_for_drawing();
    try {
        window.start();
        release_room_for_drawing();
    } catch (const LogError &error) {
        release_room_for_drawing();
        say(QString::fromUtf8(error.what()));
        QMessageBox::critical(nullptr, QStringLiteral("Varnek Trend"), QString::fromUtf8(error.what()));
        return exit_unreadable;
    }
    window.show();
    return QApplication::exec();
}
