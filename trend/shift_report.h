#pragma once

#include "alarm/alarm_rules.h"
#include "trend/run_digest.h"

#include <QString>

#include <QIODevice>

#include <optional>
#include <utility>
#include <vector>

// What a report or chart is made of: the log as read (its files, skipped lines and set backs: the reader need not
// have kept its rows) and the digest of its rows, whose alarm rules hold the WBGT limit the user gave, if any.
struct ReportInput {
    const LogReader &reader;
    const RunDigest &digest;
};

// How many of each kind of thing the report names one by one (skipped lines, silences, set backs, days' logs); it
// counts the others.
constexpr std::size_t report_named = 10;

// The pixel columns of the report's chart and of the picture's, which the digest's lines are thinned to.
long long report_chart_columns();
long long picture_chart_columns();

// Writes the shift report, A4 pages of PDF, to `out`: the log's start, span, rows and silences, each channel's
// figures, the time in each TWL zone, the extremes, the alarm events, the charts, and "Page n of N" on each page.
// Returns the failure's description, or nothing on success.
std::optional<QString> write_report(QIODevice &out, const ReportInput &input);

// Writes the charts alone as a PNG picture to `out`. Returns the failure's description, or nothing.
std::optional<QString> write_chart_png(QIODevice &out, const ReportInput &input);

// Writes each file (path and bytes) whole, or none of them: when one fails, every file named is left as it was.
// Returns the failure's description, or nothing on success.
std::optional<QString> write_outputs(const std::vector<std::pair<QString, QByteArray>> &outputs);
