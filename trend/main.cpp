#include "desktop/desktop_startup.h"
#include "trend/out_of_memory.h"
#include "trend/shift_report.h"
#include "trend/trend_window.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileDialog>
#include <QMessageBox>

#include <cmath>
#include <cstdio>

namespace {

constexpr int exit_unreadable = 1;
constexpr int exit_usage = 2;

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
    parser.addOptions({report, png, limit});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("A log, TWL_Log_YYYYMMDD_HHMMSS.csv."),
                                 QStringLiteral("[FILE]"));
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

    std::optional<double> wbgt_limit;
    if (parser.isSet(limit)) {
        bool ok = false;
        wbgt_limit = parser.value(limit).toDouble(&ok);
        if (!ok || !std::isfinite(*wbgt_limit)) {
            say(QStringLiteral("--wbgt-limit wants a number of degrees, not \"%1\"").arg(parser.value(limit)));
            return exit_usage;
        }
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        say(QStringLiteral("one log at a time; see --help"));
        return exit_usage;
    }
    const bool drawing_only = parser.isSet(report) || parser.isSet(png);
    if (drawing_only && files.isEmpty()) {
        say(QStringLiteral("--report and --png need the log FILE; see --help"));
        return exit_usage;
    }
    QStringList given;
    for (int i = 1; i < argc; ++i)
        given << QString::fromLocal8Bit(argv[i]);
    // The report and the chart need no screen, not even a stale one that is set: they draw offscreen unless the
    // user chose a platform. The window needs one.
    if (drawing_only && !platform_chosen(given))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (const std::optional<QString> why = missing_display(given)) {
        say(*why);
        return exit_unreadable;
    }
    std::optional<DeadDisplayExit> dead_display_exit(std::in_place, given, "varnek-trend");
    QApplication app(argc, argv);
    dead_display_exit.reset();
    take_desktop_identity(QStringLiteral("varnek-trend"));

    if (drawing_only) {
        LogReader reader(files.front());
        try {
            reader.read_more();
            if (!reader.has_header())
                throw LogError(files.front() + QStringLiteral(": no header row, not a complete log"));
        } catch (const LogError &error) {
            say(QString::fromUtf8(error.what()));
            return exit_unreadable;
        }
        const TrendFigures figures = trend_figures(reader.rows());
        const ReportInput input{reader, figures, wbgt_limit};
        if (parser.isSet(report)) {
            if (const auto failure = write_report(parser.value(report), input)) {
                say(*failure);
                return exit_unreadable;
            }
        }
        if (parser.isSet(png)) {
            if (const auto failure = write_chart_png(parser.value(png), input)) {
                say(*failure);
                // All or nothing: the report of a run that failed is not left behind either.
                if (parser.isSet(report))
                    QFile::remove(parser.value(report));
                return exit_unreadable;
            }
        }
        return 0;
    }

    QString path = files.isEmpty() ? QString() : files.front();
    if (path.isEmpty()) {
        path = QFileDialog::getOpenFileName(nullptr, QStringLiteral("Open a log"), QString(),
                                            QStringLiteral("Monitor logs (TWL_Log_*.csv);;CSV files (*.csv)"));
        if (path.isEmpty())
            return 0;
    }
    TrendWindow window(path, wbgt_limit);
    try {
        window.start();
    } catch (const LogError &error) {
        say(QString::fromUtf8(error.what()));
        QMessageBox::critical(nullptr, QStringLiteral("Varnek Trend"), QString::fromUtf8(error.what()));
        return exit_unreadable;
    }
    window.show();
    return QApplication::exec();
}
