#pragma once

#include "alarm/alarm_rules.h"
#include "trend/shift_figures.h"

#include <QString>

#include <QIODevice>

#include <optional>
#include <utility>
#include <vector>

// What a report or chart is made of: the log as read, its figures, and the WBGT limit the user gave, if any.
struct ReportInput {
    const LogReader &reader;
    const TrendFigures &figures;
    std::optional<double> wbgt_limit;
    // The channels' figures taken in while the log was read, for a reader that kept only the charted channels.
    const ChannelTallies *tallies = nullptr;
    // The alarm rules the report lists the episodes of; its WBGT limit is `wbgt_limit`.
    AlarmRules alarm_rules = {};
};

// Writes the shift report, A4 pages of PDF, to `out`: the log's start, span, rows and silences, each channel's
// figures, the time in each TWL zone, the extremes, the alarm events, the charts, and "Page n of N" on each page.
// Returns the failure's description, or nothing on success.
std::optional<QString> write_report(QIODevice &out, const ReportInput &input);

// Writes the charts alone as a PNG picture to `out`. Returns the failure's description, or nothing.
std::optional<QString> write_chart_png(QIODevice &out, const ReportInput &input);

// Writes each file (path and bytes) whole, or none of them: when one fails, every file named is left as it was.
// Returns the failure's description, or nothing on success.
std::optional<QString> write_outputs(const std::vector<std::pair<QString, QByteArray>> &outputs);
