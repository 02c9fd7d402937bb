/*
 * Turns the figures of a read log into a PDF report or a PNG chart, and puts finished output bytes
 * into files. The PDF is made in two passes over the same writer: write_summary runs once without
 * a painter to count pages, then again with one to draw them, and a last page takes the chart.
 * Layout state, a page count and a pixel height, lives in Pages and moves on with the text. The
 * column functions repeat the chart's sizing without drawing, so they must share the page setup
 * and heading that write_report uses. Writers return no value on success and a message on failure.
 */
#include "trend/shift_report.h"

#include "trend/day_figures.h"
#include "trend/png_file.h"
#include "trend/trend_plot.h"
#include "trend/trend_text.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPdfWriter>
#include <QSaveFile>

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include <cstdio>
#include <unistd.h>

// Declared outside the unnamed namespace: inside it the name would have internal linkage and could
// not match a definition in another source file.
bool skipped_much(const LogReader &reader);

namespace {

// The report lays out at screen resolution, so the charts render at the size they are laid out for.
constexpr int pdf_resolution = 96;
// Pixel size of the PNG chart; picture_chart_columns measures with the same pair, so its answer
// holds for the picture written.
constexpr int chart_width = 1400;
constexpr int chart_height = 900;

// Text set down line by line on report pages, wrapped at the margin, onto a new page where one is full, with
// "Page n of N" at the foot of each. A dry run (no painter) only counts the pages, so the real one can number them.
class Pages {
public:
    // A null painter makes this a dry run. page_count is used for nothing but the foot, which a
    // dry run does not draw, so 0 will do there.
    Pages(QPdfWriter &writer, QPainter *painter, int page_count, QString footer)
        : writer(writer), painter(painter), page_count(page_count), footer(std::move(footer))
    {
    }

    // Counts finished pages, not the one being filled: text that ran over twice gives 2 while the
    // third page is still open.
    int pages_used() const { return page; }

    // Heights are measured on the writer, not on the painter, so both passes wrap and break pages
    // alike. If they differed, the "of N" in the foot would be wrong.
    void line(const QString &text, double points = 10, bool bold = false)
    {
        const QFont font = report_font(points, bold);
        const QFontMetrics metrics(font, &writer);
        // The rectangle is over a million pixels high so that only the page width limits the text;
        // the height that comes back is what the wrapped lines need.
        const QRect bounds = metrics.boundingRect(QRect(0, 0, width(), 1 << 20), Qt::TextWordWrap, text);
        // Must come before drawing, as it may start a new page and set y back to 0.
        make_room(bounds.height());
        if (painter) {
            painter->setFont(font);
            painter->drawText(QRect(0, y, width(), bounds.height()), Qt::AlignLeft | Qt::TextWordWrap, text);
        }
        y += bounds.height();
    }

    // One row of a table; columns after the first are right-aligned at the given right edges.
    void row(const QStringList &cells, const std::vector<int> &right_edges, bool bold = false)
    {
        // A row is one text line high and is not wrapped. cells must not be empty, and right_edges
        // needs at least as many entries as cells.
        const QFont font = report_font(9.5, bold);
        const int height = QFontMetrics(font, &writer).lineSpacing();
        make_room(height);
        if (painter) {
            painter->setFont(font);
            // The first edge serves as the width of the left-aligned name column, which starts at
            // the margin.
            painter->drawText(QRect(0, y, right_edges.front(), height), Qt::AlignLeft | Qt::AlignVCenter,
                              cells.front());
            for (int i = 1; i < cells.size(); ++i) {
                const int right = right_edges[std::size_t(i)];
                // Each box reaches 150 pixels left of its edge, further than the gap between edges
                // on a narrow page, so neighbouring boxes can overlap. The columns stay apart as
                // long as the cell texts are shorter than that gap.
                painter->drawText(QRect(right - 150, y, 150, height), Qt::AlignRight | Qt::AlignVCenter, cells[i]);
            }
        }
        y += height;
    }

    // Makes no page check of its own: a gap that runs past the bottom simply makes the next line
    // or row start a new page, where y begins at 0 again.
    void space(int pixels) { y += pixels; }
    int width() const { return writer.width(); }
    int top() const { return y; }
    // Where the text of a page ends, above its foot.
    int bottom() const { return writer.height() - 2 * QFontMetrics(report_font(8.5), &writer).lineSpacing(); }

    // Writes the foot of the current page but does not start another. The foot takes the lowest of
    // the two lines that bottom() holds back, which leaves one blank above it.
    void finish_page()
    {
        // Counted before the painter is looked at, so a dry run counts as the real one does.
        ++page;
        if (!painter)
            return;
        painter->setFont(report_font(8.5));
        const int height = painter->fontMetrics().lineSpacing();
        const QRect foot(0, writer.height() - height, width(), height);
        painter->drawText(foot, Qt::AlignLeft | Qt::AlignVCenter, footer);
        painter->drawText(foot, Qt::AlignRight | Qt::AlignVCenter,
                          QStringLiteral("Page %1 of %2").arg(page).arg(page_count));
    }

    bool next_page()
    {
        // The foot has to be drawn first, since after newPage the painter draws on the new page.
        // False comes back only when the writer cannot start a page; a dry run gives true.
        finish_page();
        y = 0;
        return !painter || writer.newPage();
    }

    // Text a reader can search and copy: ligatures would turn "ff" and "fi" into glyphs that no longer read
    // as those letters. The report's text is Latin and symbols, which need no shaping.
    static QFont report_font(double points, bool bold = false)
    {
        QFont font;
        font.setPointSizeF(points);
        font.setBold(bold);
        font.setStyleStrategy(QFont::PreferNoShaping);
        return font;
    }

private:
    void make_room(int height)
    {
        // The test for y > 0 keeps a block taller than a whole page from leaving an empty page
        // before it: at the top of a page it is drawn where it stands.
        if (y > 0 && y + height > bottom())
            next_page();
    }

    // Neither the writer nor the painter is owned; both must outlive this object.
    QPdfWriter &writer;
    QPainter *painter;
    int page_count;
    QString footer;
    // Pages finished so far, so the number in a foot is right only after finish_page has raised
    // it.
    int page = 0;
    // Top of the next text, in the writer's pixels from the upper margin.
    int y = 0;
};

// The log as the report names it: its file, its folder, or the first of its files and how many more.
QString log_name(const LogReader &reader)
{
    const QFileInfo given(reader.path());
    // cleanPath drops a trailing slash, without which fileName() would be empty: "logs/" becomes
    // "logs" and is shown as "logs/".
    if (given.isDir())
        return QFileInfo(QDir::cleanPath(reader.path())).fileName() + QLatin1Char('/');
    QStringList files;
    for (const LogRun &run : reader.runs()) {
        // One file can hold several runs, so paths are gathered without repeats; two runs of one
        // file still count as one file.
        if (!files.contains(run.path))
            files << run.path;
    }
    // Three files give the first one's name "and 2 more".
    if (files.size() > 1)
        return QFileInfo(files.front()).fileName() + QStringLiteral(" and %1 more").arg(files.size() - 1);
    return given.fileName();
}

// Whether the rows come from more than one file, so that a line number needs its file's name.
bool several_files(const LogReader &reader)
{
    const std::vector<LogRun> &runs = reader.runs();
    // With no runs any_of does not call the test, so front() is not reached on an empty list.
    return std::any_of(runs.begin(), runs.end(), [&runs](const LogRun &run) { return run.path != runs.front().path; });
}

// The run that row `row`, or with `skipped` the skipped line of that index, belongs to.
const LogRun &run_of(const LogReader &reader, std::size_t index, bool skipped = false)
{
    const std::vector<LogRun> &runs = reader.runs();
    // Finds the first run that starts after the index; the one before it holds the row. With runs
    // starting at 0, 100 and 250, index 120 stops at 250 and gives the run from 100. Where two
    // runs start at the same index, the later one is taken, as the earlier is empty.
    const auto after = std::upper_bound(runs.begin(), runs.end(), index, [skipped](std::size_t i, const LogRun &run) {
        return i < (skipped ? run.first_skipped : run.first_row);
    });
    return after == runs.begin() ? runs.front() : *std::prev(after);
}

// "line 12", or "TWL_Log_20260715_000000.csv line 12" where the rows come from several files.
QString line_text(const LogReader &reader, qint64 line, const LogRun &run)
{
    const QString number = QStringLiteral("line %1").arg(line);
    return several_files(reader) ? QFileInfo(run.path).fileName() + QLatin1Char(' ') + number : number;
}

// Where each file's dates are from, and the logs found joined inside one, which are taken as the next day's.
void write_runs(Pages &pages, const LogReader &reader)
{
    // A fixed English locale keeps day and month names the same whatever the system's language.
    const QLocale locale(QLocale::English);
    const std::vector<LogRun> &runs = reader.runs();
    // A single log needs no list: the heading of the report names it already.
    if (runs.size() < 2)
        return;
    pages.line(QStringLiteral("Logs read, in the order of their dates: %1")
                   .arg(count_text(runs.size(), QStringLiteral("log"), QStringLiteral("logs"))));
    for (std::size_t i = 0; i < std::min(runs.size(), report_named); ++i) {
        const LogRun &run = runs[i];
        // A run ends where the next begins, the last at the row count. Starts at 0 and 100 with
        // 250 rows in all give 100 and 150 rows.
        const std::size_t end = i + 1 < runs.size() ? runs[i + 1].first_row : reader.row_count();
        const QString date = locale.toString(run.date, QStringLiteral("d MMMM yyyy"));
        const QString rows = count_text(end - run.first_row, QStringLiteral("row"), QStringLiteral("rows"));
        const QString file = QFileInfo(run.path).fileName();
        if (run.dated == LogRun::Dated::after_the_run_before)
            pages.line(QStringLiteral("    %1 from line %2: the header again, taken as the next day's log, from %3 "
                                      "(%4)")
                           .arg(file)
                           .arg(run.header_line)
                           .arg(date, rows),
                       9);
        else
            pages.line(QStringLiteral("    %1: from %2 (%3)").arg(file, date, rows), 9);
    }
    if (runs.size() > report_named)
        pages.line(QStringLiteral("    and %1 more").arg(runs.size() - report_named), 9);
}

// Whether the run's rows lie on more than one day of their own clock.
bool run_spans_days(const RunDigest &digest)
{
    // Compares clock readings, hence last_wall rather than last_time, which runs on past set
    // backs. Without rows there are no times to compare.
    return digest.rows > 0 && spans_days(digest.first_time, digest.last_wall);
}

// Each day's own lines, for rows over several days.
void write_days(Pages &pages, const ReportInput &input)
{
    const LogRows &rows = input.reader.rows();
    // For a single day these lines would only repeat the summary's own figures.
    if (!run_spans_days(input.digest))
        return;
    const QLocale locale(QLocale::English);
    const QString twl_unit = data_config[twl_channel].unit;
    const QString celsius = data_config[wbgt_channel].unit;
    pages.space(8);
    pages.line(QStringLiteral("Day by day"), 11, true);
    for (const DayFigures &day : input.digest.days) {
        const QString date = locale.toString(day.date, QStringLiteral("dddd d MMMM yyyy"));
        // A day without rows has no first or last row to look up, so it must be left before the
        // times below are worked out.
        if (day.rows == 0) {
            pages.line(date + QStringLiteral(": no rows, silent all day"), 10, true);
            continue;
        }
        const ShiftFigures &f = day.figures;
        // wall_time needs the row as well as the running time to get back to the clock's reading.
        // The date is left out because the day's heading carries it.
        const auto at = [&](std::size_t row, double time) { return time_text(rows.wall_time(row, time), false); };
        // The last row's index is first_row + rows - 1: 50 rows from row 100 end at row 149.
        pages.line(QStringLiteral("%1: %2 to %3, %4")
                       .arg(date, at(day.first_row, f.first_time), at(day.first_row + day.rows - 1, f.last_time),
                            count_text(day.rows, QStringLiteral("row"), QStringLiteral("rows"))),
                   10, true);
        QStringList zones;
        for (std::size_t z = 0; z < twl_zone_count; ++z)
            zones << QStringLiteral("%1 %2 min").arg(twl_zone_name(TwlZone(z))).arg(f.zone_minutes[z], 0, 'f', 1);
        pages.line(QStringLiteral("    Zones: ") + zones.join(QStringLiteral(", ")), 9);
        if (f.lowest_twl.found)
            pages.line(QStringLiteral("    Lowest TWL: %1 %2 at %3")
                           .arg(figure_text(f.lowest_twl.value), twl_unit, at(f.lowest_twl.row, f.lowest_twl.time)),
                       9);
        const std::pair<QString, Extreme> hours[] = {{QStringLiteral("indoor WBGT"), f.highest_wbgt_hour},
                                                     {QStringLiteral("outdoor WBGT"), f.highest_outdoor_wbgt_hour}};
        for (const auto &[name, extreme] : hours) {
            if (extreme.found)
                pages.line(QStringLiteral("    Highest 60-min %1: %2 %3 at %4")
                               .arg(name, figure_text(extreme.value), celsius, at(extreme.row, extreme.time)),
                           9);
            else
                pages.line(QStringLiteral("    Highest 60-min %1: none").arg(name), 9);
        }
        if (f.silence_count == 0)
            pages.line(QStringLiteral("    Silences: 0"), 9);
        else
            pages.line(QStringLiteral("    Silences: %1, total %2, longest %3")
                           .arg(f.silence_count)
                           .arg(duration_text(f.silence_total), duration_text(f.silence_longest)),
                       9);
    }
}

// Sets up the chart for both the PDF and the PNG, so the two show the same limit, digest and
// alarms and differ in size alone.
void prepare_chart(TrendPlot &plot, const ReportInput &input, int width, int height)
{
    plot.set_wbgt_limit(input.digest.alarm_rules.wbgt_limit);
    plot.set_output_size(width, height);
    plot.show_digest(input.digest, input.reader.rows().set_backs);
    // Without rows there is no last time at which alarm episodes could end, so none are drawn.
    if (input.digest.rows > 0)
        plot.show_alarms(alarm_episodes(input.digest.events, input.digest.last_time));
}

// Lists every event, without the report_named cut used for other lists, so this section can run
// over several pages.
void write_alarms(Pages &pages, const ReportInput &input)
{
    const LogRows &rows = input.reader.rows();
    const RunDigest &digest = input.digest;
    const bool with_date = run_spans_days(digest);
    pages.space(8);
    pages.line(QStringLiteral("Alarms"), 11, true);
    pages.line(QStringLiteral("Rules: ") + alarm_rules_text(digest.alarm_rules) +
                   QStringLiteral(". Buffer is a warning, Withdrawal critical."),
               9);
    // With no rows, 0 stands in for the last time.
    const std::vector<AlarmEpisode> episodes = alarm_episodes(digest.events, digest.rows > 0 ? digest.last_time : 0);
    pages.line(QStringLiteral("Alarm episodes: %1").arg(episodes.size()));
    for (const AlarmEvent &event : digest.events)
        pages.line(QStringLiteral("    ") + alarm_event_text(rows, event, with_date), 9);
    const QString active = active_alarms_text(rows, digest.active);
    if (!active.isEmpty())
        pages.line(QStringLiteral("In force at the last row: ") + active);
}

// Runs twice for each report, so what it sets down must depend on the input alone and not on
// whether a painter is there; otherwise the counted pages would not match the drawn ones.
void write_summary(Pages &pages, const ReportInput &input)
{
    const LogReader &reader = input.reader;
    const LogRows &rows = reader.rows();
    const ShiftFigures &figures = input.digest.figures;
    // Times carry their date only where the rows cross into another day; within one day the start
    // line gives it.
    const bool with_date = run_spans_days(input.digest);
    const QLocale locale(QLocale::English);
    const std::vector<SkippedLine> &skipped = reader.skipped();
    pages.line(QStringLiteral("Shift report: ") + log_name(reader), 16, true);
    pages.space(8);
    // Placed above the figures it qualifies. The total is skipped lines plus rows: 30 skipped and
    // 70 read gives "30 of 100".
    if (skipped_much(reader))
        pages.line(QStringLiteral("Warning: %1 of %2 lines after the header could not be read as rows and were "
                                  "skipped; the figures below stand for the rest only.")
                       .arg(reader.skipped_count())
                       .arg(reader.skipped_count() + reader.row_count()),
                   10, true);

    if (figures.rows > 0) {
        const QString format = QStringLiteral("dddd d MMMM yyyy, HH:mm:ss");
        pages.line(QStringLiteral("Started: ") +
                   locale.toString(wall_clock(rows.wall_time(0, figures.first_time)), format));
        // The end is the clock's own reading, while the span uses running time, so the two can
        // differ after a set back. A start at 06:00 and an end read as 13:50 after a set back of
        // 10 minutes span 8 hours.
        pages.line(QStringLiteral("Ended: ") + locale.toString(wall_clock(input.digest.last_wall), format));
        pages.line(QStringLiteral("Span: ") + duration_text(figures.last_time - figures.first_time));
    } else {
        pages.line(QStringLiteral("The log holds no rows."));
    }
    const QString span = span_text(reader.span());
    if (!span.isEmpty())
        pages.line(QStringLiteral("Only the rows %1, as asked; every figure below is theirs.").arg(span));
    write_runs(pages, reader);
    if (reader.date_from_modification())
        pages.line(QStringLiteral("The file name carries no date: the dates are from the file's modification "
                                  "date, taken as the last row's (first row on %1).")
                       .arg(locale.toString(reader.first_date(), QStringLiteral("d MMMM yyyy"))));
    for (std::size_t i = 0; i < std::min(rows.date_changes.size(), report_named); ++i) {
        const DateChange &change = rows.date_changes[i];
        pages.line(QStringLiteral("Date inferred from the times of day: %1 from %2 (%3)")
                       .arg(locale.toString(change.date, QStringLiteral("d MMMM yyyy")),
                            line_text(reader, change.line, run_of(reader, change.row)),
                            time_text(rows.wall_time(change.row, change.time), false)),
                   9);
    }
    if (rows.date_changes.size() > report_named)
        pages.line(QStringLiteral("    and %1 more date changes").arg(rows.date_changes.size() - report_named), 9);
    // Rows a few seconds out of order are one fact, not a clock set back each.
    std::size_t set_backs = 0;
    // Points into rows.set_backs, which does not change while the report is written.
    std::vector<const ClockSetBack *> out_of_order;
    for (const ClockSetBack &back : rows.set_backs) {
        if (back.seconds <= out_of_order_allowance) {
            out_of_order.push_back(&back);
            continue;
        }
        // The counter goes up even when no line is written, and is compared before it does. If
        // report_named were 5, eight set backs would give five lines and then "and 3 more".
        if (set_backs++ < report_named)
            pages.line(QStringLiteral("Clock set back %1 at %2 (from %3): no silence; the charts go on from the row "
                                      "before")
                           .arg(duration_text(back.seconds), time_text(back.time - back.total, with_date),
                                time_text(back.wall_before, false)),
                       9);
    }
    if (set_backs > report_named)
        pages.line(QStringLiteral("    and %1 more clock set backs").arg(set_backs - report_named), 9);
    // front(), back() and the dereferenced maximum below all need at least one entry.
    if (!out_of_order.empty()) {
        const auto furthest = std::max_element(out_of_order.begin(), out_of_order.end(),
                                               [](const auto *a, const auto *b) { return a->seconds < b->seconds; });
        pages.line(QStringLiteral("Rows out of order: %1, up to %2 behind the row before (%3 to %4); each is drawn "
                                  "after the row before it")
                       .arg(out_of_order.size())
                       .arg(duration_text((*furthest)->seconds),
                            time_text(out_of_order.front()->time - out_of_order.front()->total, with_date),
                            time_text(out_of_order.back()->time - out_of_order.back()->total, with_date)),
                   9);
    }
    pages.line(
        QStringLiteral("Rows: %1, at a usual interval of %2").arg(figures.rows).arg(duration_text(figures.usual)));
    pages.line(QStringLiteral("Lines skipped (not readable as rows): %1").arg(reader.skipped_count()));
    for (std::size_t i = 0; i < std::min(skipped.size(), report_named); ++i)
        pages.line(QStringLiteral("    %1: %2")
                       .arg(line_text(reader, skipped[i].line, run_of(reader, i, true)), skipped[i].reason),
                   9);
    if (reader.skipped_count() > report_named)
        pages.line(QStringLiteral("    and %1 more").arg(reader.skipped_count() - report_named), 9);

    pages.space(8);
    pages.line(QStringLiteral("Silences (no row for more than %1, the longer of a minute and three usual "
                              "intervals)")
                   .arg(duration_text(figures.silence_threshold)),
               11, true);
    if (figures.silence_count == 0) {
        pages.line(QStringLiteral("Silences: 0"));
    } else {
        pages.line(QStringLiteral("Silences: %1, total %2, longest %3")
                       .arg(figures.silence_count)
                       .arg(duration_text(figures.silence_total), duration_text(figures.silence_longest)));
        for (std::size_t i = 0; i < std::min(figures.silences.size(), report_named); ++i) {
            const Silence &silence = figures.silences[i];
            pages.line(
                QStringLiteral("    %1 to %2 (%3)")
                    .arg(time_text(rows.wall_time(silence.before, silence.time), with_date),
                         time_text(rows.wall_time(silence.before + 1, silence.time + silence.seconds), with_date),
                         duration_text(silence.seconds)),
                9);
        }
        if (figures.silence_count > report_named)
            pages.line(QStringLiteral("    and %1 more").arg(figures.silence_count - report_named), 9);
    }

    pages.space(8);
    const QString twl_unit = data_config[twl_channel].unit;
    pages.line(QStringLiteral("Thermal Work Limit (%1)").arg(twl_unit), 11, true);
    for (std::size_t z = 0; z < twl_zone_count; ++z)
        pages.line(QStringLiteral("%1 (%2): %3 min")
                       .arg(twl_zone_name(TwlZone(z)), twl_zone_bounds(TwlZone(z)))
                       .arg(figures.zone_minutes[z], 0, 'f', 1));
    pages.line(
        QStringLiteral("No TWL in range (nan, inf or out of range): %1 min").arg(figures.no_twl_minutes, 0, 'f', 1));
    pages.line(QStringLiteral("Each reading counts until the next row; a gap longer than %1 is a silence and counts "
                              "in no zone.")
                   .arg(duration_text(figures.silence_threshold)),
               9);
    if (figures.lowest_twl.found)
        pages.line(QStringLiteral("Lowest TWL: %1 %2 at %3")
                       .arg(figure_text(figures.lowest_twl.value), twl_unit,
                            time_text(rows.wall_time(figures.lowest_twl.row, figures.lowest_twl.time), with_date)));

    pages.space(8);
    const QString celsius = data_config[wbgt_channel].unit;
    pages.line(QStringLiteral("WBGT, rolling 60-minute average"), 11, true);
    const std::pair<QString, Extreme> hours[] = {{QStringLiteral("indoor WBGT"), figures.highest_wbgt_hour},
                                                 {QStringLiteral("outdoor WBGT"), figures.highest_outdoor_wbgt_hour}};
    for (const auto &[name, extreme] : hours) {
        if (extreme.found)
            pages.line(QStringLiteral("Highest 60-min %1: %2 %3 at %4")
                           .arg(name, figure_text(extreme.value), celsius,
                                time_text(rows.wall_time(extreme.row, extreme.time), with_date)));
        else
            pages.line(QStringLiteral("Highest 60-min %1: none (no hour with 45 minutes covered by values)").arg(name));
    }
    // Tests whether a limit was given, not its value, so a limit of 0 would still be printed.
    if (const std::optional<double> limit = input.digest.alarm_rules.wbgt_limit)
        pages.line(QStringLiteral("WBGT limit drawn, as given: %1 %2").arg(*limit).arg(celsius));
    write_alarms(pages, input);

    pages.space(8);
    pages.line(QStringLiteral("Channels"), 11, true);
    const int w = pages.width();
    // One edge for each of the seven headings, as row() requires. Multiplying before dividing
    // matters in whole numbers, where 34 / 100 alone is 0; a width of 680 gives a first edge of
    // 231.
    const std::vector<int> edges{w * 34 / 100, w * 46 / 100, w * 58 / 100, w * 70 / 100, w * 78 / 100, w * 86 / 100, w};
    pages.row({QStringLiteral("Channel"), QStringLiteral("Min"), QStringLiteral("Mean"), QStringLiteral("Max"),
               QStringLiteral("nan"), QStringLiteral("inf"), QStringLiteral("out of range")},
              edges, true);
    for (std::size_t c = 0; c < channel_count; ++c) {
        const ChannelFigures &f = figures.channels[c];
        // With no finite value there is no minimum, mean or maximum, so dashes stand in, while the
        // counts of nan, inf and out-of-range values still appear.
        const bool any = f.finite > 0;
        QString mean = any ? figure_text(f.mean) : QStringLiteral("–");
        // Directions wrap at 360, so a plain mean misleads: 350 and 10 average to 180, though both
        // point close to north. The vector mean gives 0 instead. Opposite directions nearly
        // cancel, leaving a short resultant whose direction means little, hence "variable".
        if (c == wind_direction_channel && figures.wind_direction.found)
            mean = figures.wind_direction.resultant < variable_direction
                       ? QStringLiteral("variable")
                       : QString::number(figures.wind_direction.mean, 'f', 0);
        pages.row({channel_label(c), any ? figure_text(f.min) : QStringLiteral("–"), mean,
                   any ? figure_text(f.max) : QStringLiteral("–"), QString::number(f.nan), QString::number(f.infinite),
                   QString::number(f.out_of_range)},
                  edges);
    }
    if (figures.wind_direction.found)
        pages.line(QStringLiteral("Wind direction: the mean is the direction of the mean of the unit vectors "
                                  "(resultant length %1; below %2 it is given as variable).")
                       .arg(figures.wind_direction.resultant, 0, 'f', 2)
                       .arg(variable_direction),
                   9);
    for (std::size_t c = 0; c < channel_count; ++c) {
        const ChannelFigures &f = figures.channels[c];
        if (f.out_of_range == 0)
            continue;
        const PlausibleRange &range = plausible_ranges[c];
        // Each arg() call fills the lowest markers still open, so the order of the calls must
        // follow the numbering; the first call fills %1 and %2 together.
        pages.line(QStringLiteral("%1: %2 out of its range %3 to %4 %5 (counted nowhere), covering %6 min, first at "
                                  "%7, last at %8")
                       .arg(data_config[c].short_name,
                            count_text(f.out_of_range, QStringLiteral("value"), QStringLiteral("values")))
                       .arg(range.low)
                       .arg(range.high)
                       .arg(data_config[c].unit)
                       .arg(f.out_of_range_minutes, 0, 'f', 1)
                       .arg(time_text(rows.wall_time(f.first_out_of_range, f.first_out_of_range_time), with_date),
                            time_text(rows.wall_time(f.last_out_of_range, f.last_out_of_range_time), with_date)),
                   9);
    }
    write_days(pages, input);
}

} // namespace

namespace {

// Used for the report and for measuring its chart alike, so a change of page size, margins or
// resolution reaches both. Called before any painter starts on the writer, so that the first page
// has this layout.
void set_up_report(QPdfWriter &writer, const QString &name)
{
    writer.setResolution(pdf_resolution);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
    writer.setTitle(QStringLiteral("Shift report: ") + name);
    writer.setCreator(QStringLiteral("varnek-trend"));
}

// The room the charts take on their own page, under its heading: its width and height.
QSize chart_room(Pages &pages)
{
    // Writes the heading as well as measuring: the room starts below it, and pages.top() is then
    // the upper edge of the chart. It should be called at the top of a fresh page, as whatever
    // stands above shrinks the room.
    pages.line(QStringLiteral("Charts"), 11, true);
    pages.space(4);
    return {pages.width(), pages.bottom() - pages.top()};
}

long long chart_columns(QSize size)
{
    // An empty plot is enough, since the columns are asked for after setting nothing but the size.
    TrendPlot plot;
    plot.set_output_size(size.width(), size.height());
    return plot.columns();
}

} // namespace

long long report_chart_columns()
{
    // The writer needs a device to exist, so it gets a buffer in memory. With no painter nothing
    // is drawn, yet the fonts and page are measured as in the real report.
    QBuffer nowhere;
    nowhere.open(QIODevice::WriteOnly);
    QPdfWriter writer(&nowhere);
    set_up_report(writer, QString());
    Pages pages(writer, nullptr, 0, QString());
    return chart_columns(chart_room(pages));
}

long long picture_chart_columns()
{
    return chart_columns({chart_width, chart_height});
}

std::optional<QString> write_report(QIODevice &out, const ReportInput &input)
{
    QPdfWriter writer(&out);
    set_up_report(writer, log_name(input.reader));
    const QString footer = log_name(input.reader);
    Pages counting(writer, nullptr, 0, footer);
    write_summary(counting, input);
    // Adds the last summary page, still open when counting ends, and the chart's page. Two page
    // breaks in the dry run make three summary pages and a total of 4.
    const int page_count = counting.pages_used() + 2;

    // Declared after the writer and so destroyed before it, which ends the PDF. The bytes in out
    // are complete only once this function has returned.
    QCPPainter painter(&writer);
    if (!painter.isActive())
        return QStringLiteral("cannot draw the PDF");
    painter.setMode(QCPPainter::pmVectorized);
    // Adds to the mode set above rather than replacing it: each call switches on one flag.
    painter.setMode(QCPPainter::pmNoCaching);
    Pages pages(writer, &painter, page_count, footer);
    write_summary(pages, input);
    // Puts the foot on the last summary page and opens the one for the chart.
    if (!pages.next_page())
        return QStringLiteral("cannot start a new page");

    const QSize room = chart_room(pages);
    TrendPlot plot;
    prepare_chart(plot, input, room.width(), room.height());
    painter.save();
    // The plot draws from its own origin, so the painter is moved down below the heading. The
    // restore afterwards matters because the foot is placed in page coordinates.
    painter.translate(0, pages.top());
    plot.toPainter(&painter, room.width(), room.height());
    painter.restore();
    // Not next_page, which would leave an empty page at the end.
    pages.finish_page();
    return std::nullopt;
}

std::optional<QString> write_chart_png(QIODevice &out, const ReportInput &input)
{
    TrendPlot plot;
    prepare_chart(plot, input, chart_width, chart_height);
    // Format_RGB32 carries no transparency, so the picture is written as opaque colour.
    if (!write_png(out, plot.picture().convertToFormat(QImage::Format_RGB32)))
        return QStringLiteral("cannot make the picture");
    return std::nullopt;
}

std::optional<QString> write_outputs(const std::vector<std::pair<QString, QByteArray>> &outputs)
{
    std::vector<std::unique_ptr<QSaveFile>> files;
    for (const auto &[path, bytes] : outputs) {
        // QSaveFile writes to a temporary file and leaves the path alone until commit(). All
        // outputs are written in full first, so a full disk or a bad path shows up here, before
        // any existing file is replaced; uncommitted files are discarded when destroyed.
        auto file = std::make_unique<QSaveFile>(path);
        if (!file->open(QIODevice::WriteOnly) || file->write(bytes) != bytes.size())
            return file_failure(path, file->errorString());
        files.push_back(std::move(file));
    }
    // Each file that was there before is kept under a second name until every output is in place, and put
    // back if one fails: a failed run leaves the folder as it found it.
    std::vector<QString> kept(files.size());
    // Undoes the first `committed` outputs. An empty kept name means that nothing was there
    // before, so the new file is removed; otherwise the rename puts the earlier file over the new
    // one in one step.
    const auto put_back = [&](std::size_t committed) {
        for (std::size_t j = 0; j < committed; ++j) {
            const QString &path = outputs[j].first;
            if (kept[j].isEmpty())
                QFile::remove(path);
            else
                ::rename(QFile::encodeName(kept[j]).constData(), QFile::encodeName(path).constData());
        }
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const QString &path = outputs[i].first;
        // The last output needs no second name, as no later commit can fail after it. Of three
        // outputs, only the first two are kept, and only where a file exists.
        if (i + 1 < files.size() && QFileInfo::exists(path)) {
            // The process id keeps two runs at the same time from using the same name.
            kept[i] = path + QStringLiteral(".previous-%1").arg(QCoreApplication::applicationPid());
            // A hard link keeps the old contents reachable without copying them, since commit()
            // puts a new file at the path rather than writing into the old one. The copy serves
            // file systems that have no hard links.
            if (::link(QFile::encodeName(path).constData(), QFile::encodeName(kept[i]).constData()) != 0 &&
                !QFile::copy(path, kept[i])) {
                put_back(i);
                return file_failure(
                    path, QStringLiteral("cannot keep the file there before: %1").arg(qt_error_string(errno)));
            }
        }
        if (!files[i]->commit()) {
            const QString failure = file_failure(path, files[i]->errorString());
            put_back(i);
            return failure;
        }
    }
    // Reached only when every commit has succeeded; until then these names are the only way back
    // to the earlier files.
    for (const QString &previous : kept) {
        if (!previous.isEmpty())
            QFile::remove(previous);
    }
    return std::nullopt;
}
