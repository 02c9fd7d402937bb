#pragma once

#include "trend/shift_figures.h"

#include <QString>

#include <optional>

// What a report or chart is made of: the log as read, its figures, and the WBGT limit the user gave, if any.
struct ReportInput {
    const LogReader &reader;
    const TrendFigures &figures;
    std::optional<double> wbgt_limit;
};

// Writes the shift report, A4 pages of PDF, to `pdf_path`: the log's start, span, rows and silences, each
// channel's figures, the time in each TWL zone, the extremes, the charts and page numbers. The file appears
// whole or not at all. Returns the failure's description, or nothing on success.
std::optional<QString> write_report(const QString &pdf_path, const ReportInput &input);

// Writes the charts alone as a PNG picture, whole or not at all. Returns the failure's description, or nothing.
std::optional<QString> write_chart_png(const QString &png_path, const ReportInput &input);
