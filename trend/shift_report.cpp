#include "trend/shift_report.h"

#include "trend/trend_plot.h"
#include "trend/trend_text.h"

#include <QFileInfo>
#include <QLocale>
#include <QPdfWriter>
#include <QSaveFile>

#include <cmath>

namespace {

// The report lays out at screen resolution, so the charts render at the size they are laid out for.
constexpr int pdf_resolution = 96;
constexpr int chart_width = 1400;
constexpr int chart_height = 900;
// How many skipped lines the report names one by one.
constexpr std::size_t skipped_named = 10;

// Text set down line by line on report pages, with a page number at the foot of each.
class Pages {
public:
    Pages(QPdfWriter &writer, QPainter &painter, int page_count, QString footer)
        : writer(writer), painter(painter), page_count(page_count), footer(std::move(footer))
    {
        set_font(10);
    }

    void set_font(double points, bool bold = false)
    {
        QFont font = painter.font();
        font.setPointSizeF(points);
        font.setBold(bold);
        painter.setFont(font);
    }

    void line(const QString &text, double points = 10, bool bold = false)
    {
        set_font(points, bold);
        const int height = painter.fontMetrics().lineSpacing();
        painter.drawText(QRect(0, y, width(), height), Qt::AlignLeft | Qt::AlignVCenter, text);
        y += height;
    }

    // One row of a table; columns after the first are right-aligned at the given right edges.
    void row(const QStringList &cells, const std::vector<int> &right_edges, bool bold = false)
    {
        set_font(9.5, bold);
        const int height = painter.fontMetrics().lineSpacing();
        painter.drawText(QRect(0, y, right_edges.front(), height), Qt::AlignLeft | Qt::AlignVCenter, cells.front());
        for (int i = 1; i < cells.size(); ++i) {
            const int right = right_edges[std::size_t(i)];
            painter.drawText(QRect(right - 150, y, 150, height), Qt::AlignRight | Qt::AlignVCenter, cells[i]);
        }
        y += height;
    }

    void space(int pixels) { y += pixels; }
    int width() const { return writer.width(); }
    int height() const { return writer.height(); }
    int top() const { return y; }

    void finish_page()
    {
        set_font(8.5);
        const int height = painter.fontMetrics().lineSpacing();
        painter.drawText(QRect(0, writer.height() - height, width(), height), Qt::AlignLeft | Qt::AlignVCenter, footer);
        painter.drawText(QRect(0, writer.height() - height, width(), height), Qt::AlignRight | Qt::AlignVCenter,
                         QStringLiteral("Page %1 of %2").arg(++page).arg(page_count));
    }

    bool next_page()
    {
        finish_page();
        y = 0;
        return writer.newPage();
    }

private:
    QPdfWriter &writer;
    QPainter &painter;
    int page_count;
    QString footer;
    int page = 0;
    int y = 0;
};

void prepare_chart(TrendPlot &plot, const ReportInput &input, int width, int height)
{
    plot.set_wbgt_limit(input.wbgt_limit);
    plot.set_output_size(width, height);
    plot.show_data(input.reader.rows(), input.figures);
}

void write_summary(Pages &pages, const ReportInput &input, const ShiftFigures &figures)
{
    const LogReader &reader = input.reader;
    const bool with_date = spans_days(reader.rows().times);
    const QLocale locale(QLocale::English);
    pages.line(QStringLiteral("Shift report: ") + QFileInfo(reader.path()).fileName(), 16, true);
    pages.space(8);

    if (figures.rows > 0) {
        pages.line(QStringLiteral("Started: ") +
                   locale.toString(time_at(figures.first_time), QStringLiteral("dddd d MMMM yyyy, HH:mm:ss")));
        pages.line(QStringLiteral("Ended: ") +
                   locale.toString(time_at(figures.last_time), QStringLiteral("dddd d MMMM yyyy, HH:mm:ss")));
        pages.line(QStringLiteral("Span: ") + duration_text(figures.last_time - figures.first_time));
    } else {
        pages.line(QStringLiteral("The log holds no rows."));
    }
    if (reader.date_from_modification())
        pages.line(QStringLiteral("The file name carries no date: the dates are from the file's modification "
                                  "date (%1), taken as the first row's.")
                       .arg(locale.toString(reader.first_date(), QStringLiteral("d MMMM yyyy"))));
    pages.line(
        QStringLiteral("Rows: %1, at a usual interval of %2").arg(figures.rows).arg(duration_text(figures.usual)));
    const std::vector<SkippedLine> &skipped = reader.skipped();
    pages.line(QStringLiteral("Lines skipped (not readable as rows): %1").arg(skipped.size()));
    for (std::size_t i = 0; i < std::min(skipped.size(), skipped_named); ++i)
        pages.line(QStringLiteral("    line %1: %2").arg(skipped[i].line).arg(skipped[i].reason), 9);
    if (skipped.size() > skipped_named)
        pages.line(QStringLiteral("    and %1 more").arg(skipped.size() - skipped_named), 9);

    pages.space(8);
    pages.line(QStringLiteral("Silences (no row for more than twice the usual interval)"), 11, true);
    if (figures.gaps.empty()) {
        pages.line(QStringLiteral("Gaps: 0"));
    } else {
        pages.line(QStringLiteral("Gaps: %1, total %2, longest %3")
                       .arg(figures.gaps.size())
                       .arg(duration_text(figures.gap_total), duration_text(figures.gap_longest)));
        const std::vector<double> &times = reader.rows().times;
        for (std::size_t i = 0; i < std::min(figures.gaps.size(), skipped_named); ++i) {
            const Gap &gap = figures.gaps[i];
            pages.line(QStringLiteral("    %1 to %2 (%3)")
                           .arg(time_text(times[gap.before], with_date), time_text(times[gap.before + 1], with_date),
                                duration_text(gap.seconds)),
                       9);
        }
        if (figures.gaps.size() > skipped_named)
            pages.line(QStringLiteral("    and %1 more").arg(figures.gaps.size() - skipped_named), 9);
    }

    pages.space(8);
    const QString twl_unit = data_config[twl_channel].unit;
    pages.line(QStringLiteral("Thermal Work Limit (%1)").arg(twl_unit), 11, true);
    for (std::size_t z = 0; z < twl_zone_count; ++z)
        pages.line(QStringLiteral("%1 (%2): %3 min")
                       .arg(twl_zone_name(TwlZone(z)), twl_zone_bounds(TwlZone(z)))
                       .arg(figures.zone_minutes[z], 0, 'f', 1));
    if (figures.lowest_twl.found)
        pages.line(
            QStringLiteral("Lowest TWL: %1 %2 at %3")
                .arg(figure_text(figures.lowest_twl.value), twl_unit, time_text(figures.lowest_twl.time, with_date)));

    pages.space(8);
    const QString celsius = data_config[wbgt_channel].unit;
    pages.line(QStringLiteral("WBGT, rolling 60-minute average"), 11, true);
    const std::pair<QString, Extreme> hours[] = {{QStringLiteral("indoor WBGT"), figures.highest_wbgt_hour},
                                                 {QStringLiteral("outdoor WBGT"), figures.highest_outdoor_wbgt_hour}};
    for (const auto &[name, extreme] : hours) {
        if (extreme.found)
            pages.line(QStringLiteral("Highest 60-min %1: %2 %3 at %4")
                           .arg(name, figure_text(extreme.value), celsius, time_text(extreme.time, with_date)));
        else
            pages.line(QStringLiteral("Highest 60-min %1: none (no hour with 45 minutes of values)").arg(name));
    }
    if (input.wbgt_limit)
        pages.line(QStringLiteral("WBGT limit drawn, as given: %1 %2").arg(*input.wbgt_limit).arg(celsius));

    pages.space(8);
    pages.line(QStringLiteral("Channels"), 11, true);
    const int w = pages.width();
    const std::vector<int> edges{w * 40 / 100, w * 52 / 100, w * 64 / 100, w * 76 / 100, w * 88 / 100, w};
    pages.row({QStringLiteral("Channel"), QStringLiteral("Min"), QStringLiteral("Mean"), QStringLiteral("Max"),
               QStringLiteral("nan"), QStringLiteral("inf")},
              edges, true);
    for (std::size_t c = 0; c < channel_count; ++c) {
        const ChannelFigures &f = figures.channels[c];
        const bool any = f.finite > 0;
        pages.row({channel_label(c), any ? figure_text(f.min) : QStringLiteral("–"),
                   any ? figure_text(f.mean) : QStringLiteral("–"), any ? figure_text(f.max) : QStringLiteral("–"),
                   QString::number(f.nan), QString::number(f.infinite)},
                  edges);
    }
}

} // namespace

std::optional<QString> write_report(const QString &pdf_path, const ReportInput &input)
{
    const LogRows &rows = input.reader.rows();
    const ShiftFigures figures =
        shift_figures(rows, input.figures.usual, input.figures.wbgt_hour, input.figures.outdoor_wbgt_hour);
    QSaveFile file(pdf_path);
    if (!file.open(QIODevice::WriteOnly))
        return file_failure(pdf_path, file.errorString());
    {
        QPdfWriter writer(&file);
        writer.setResolution(pdf_resolution);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
        writer.setTitle(QStringLiteral("Shift report: ") + QFileInfo(input.reader.path()).fileName());
        writer.setCreator(QStringLiteral("varnek-trend"));
        QCPPainter painter(&writer);
        if (!painter.isActive())
            return file_failure(pdf_path, QStringLiteral("cannot draw the PDF"));
        painter.setMode(QCPPainter::pmVectorized);
        painter.setMode(QCPPainter::pmNoCaching);
        Pages pages(writer, painter, 2, QFileInfo(input.reader.path()).fileName());
        write_summary(pages, input, figures);
        if (!pages.next_page())
            return file_failure(pdf_path, QStringLiteral("cannot start a new page"));

        pages.line(QStringLiteral("Charts"), 11, true);
        pages.space(4);
        TrendPlot plot;
        const int height = pages.height() - pages.top() - 40;
        prepare_chart(plot, input, pages.width(), height);
        painter.save();
        painter.translate(0, pages.top());
        plot.toPainter(&painter, pages.width(), height);
        painter.restore();
        pages.finish_page();
    }
    if (!file.commit())
        return file_failure(pdf_path, file.errorString());
    return std::nullopt;
}

std::optional<QString> write_chart_png(const QString &png_path, const ReportInput &input)
{
    TrendPlot plot;
    prepare_chart(plot, input, chart_width, chart_height);
    const QImage picture = plot.picture();
    QSaveFile file(png_path);
    if (!file.open(QIODevice::WriteOnly))
        return file_failure(png_path, file.errorString());
    if (!picture.save(&file, "PNG"))
        return file_failure(png_path, QStringLiteral("cannot write the picture"));
    if (!file.commit())
        return file_failure(png_path, file.errorString());
    return std::nullopt;
}
