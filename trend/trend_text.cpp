/*
 * Turns the rows, figures, spans and alarm events of a log into display strings, keeping no state
 * between calls. Small formatters for a time, a duration, a reading or a figure sit at the bottom,
 * and the one-line texts for a row or an alarm are put together from them. A row's position on the
 * time line goes through its wall time before it is formatted, because the two part once the clock
 * is set back.
 */
#include "trend/trend_text.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>

QDateTime time_at(double key)
{
    return wall_clock(key);
}

bool spans_days(const LogRows &rows)
{
    // The size test comes first: without rows, front() has nothing to read and size() - 1 wraps
    // round.
    return rows.size() > 0 && spans_days(rows.times.front(), rows.wall_time(rows.size() - 1));
}

bool spans_days(double first_time, double last_wall)
{
    // Dates are compared, not elapsed time: 23:59 to 00:01 spans days, 00:01 to 23:59 does not.
    return time_at(first_time).date() != time_at(last_wall).date();
}

QString time_text(double key, bool with_date)
{
    return time_at(key).toString(with_date ? QStringLiteral("d MMM HH:mm:ss") : QStringLiteral("HH:mm:ss"));
}

QString duration_text(double seconds)
{
    // Rounding before the split lets a carry reach the larger units: 59.6 s becomes 60 and reads
    // "1 min", never "60 s".
    const qint64 total = qint64(std::llround(seconds));
    const qint64 h = total / 3600;
    const qint64 m = total % 3600 / 60;
    const qint64 s = total % 60;
    // From an hour up the seconds are dropped, not rounded: 21930 s gives h = 6, m = 5, s = 30 and
    // reads "6 h 05 min".
    if (h > 0)
        return QStringLiteral("%1 h %2 min").arg(h).arg(m, 2, 10, QLatin1Char('0'));
    if (m > 0)
        return s ? QStringLiteral("%1 min %2 s").arg(m).arg(s) : QStringLiteral("%1 min").arg(m);
    return QStringLiteral("%1 s").arg(s);
}

QString reading_text(float value, const QString &unit)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    return QString::number(double(value), 'f', 2) + QLatin1Char(' ') + unit;
}

QString figure_text(double value)
{
    return std::isfinite(value) ? QString::number(value, 'f', 2) : QStringLiteral("–");
}

QString channel_label(std::size_t channel)
{
    const Channel &c = data_config[channel];
    return c.short_name + QLatin1Char(' ') + c.full + QStringLiteral(" (") + c.unit + QLatin1Char(')');
}

QString twl_zone_bounds(TwlZone zone)
{
    switch (zone) {
    case TwlZone::withdrawal:
        return QStringLiteral("below %1").arg(twl_buffer_from);
    case TwlZone::buffer:
        return QStringLiteral("%1 to under %2").arg(twl_buffer_from).arg(twl_acclimatisation_from);
    case TwlZone::acclimatisation:
        return QStringLiteral("%1 to under %2").arg(twl_acclimatisation_from).arg(twl_unrestricted_from);
    case TwlZone::unrestricted:
        return QStringLiteral("%1 and above").arg(twl_unrestricted_from);
    }
    return {};
}

QString count_text(std::size_t count, const QString &one, const QString &many)
{
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}

QString row_readout(const LogRows &rows, const TrendFigures &figures, const std::vector<std::size_t> &channels,
                    double key)
{
    if (rows.size() == 0)
        return {};
    const std::vector<double> &times = rows.times;
    // Of rows at the same time (a clock set back holds the time line still), the last written.
    const auto after = std::upper_bound(times.begin(), times.end(), key);
    // Starts from the last row at or before the key, or the first row when the key lies before
    // them all.
    std::size_t i = after == times.begin() ? 0 : std::size_t(after - times.begin()) - 1;
    // Moves on to the next row only if it is strictly nearer. With rows at 0, 10 and 20, key 16
    // takes 20 (4 against 6), while key 15 is a tie and stays at 10.
    if (after != times.end() && (after == times.begin() || *after - key < key - times[i]))
        i = std::size_t(after - times.begin());
    QStringList parts{time_text(rows.wall_time(i), spans_days(rows))};
    for (const std::size_t c : channels) {
        // The index is unchecked, so each channel passed must have its readings kept; the window
        // adds a chosen channel to the chart only once the reader has them.
        const float value = rows.values[c][i];
        // A failed sensor's code is not a reading: its 3.4e38 would read as a temperature of 39 digits.
        const QString reading =
            std::isnan(value) || plausible_ranges[c].holds(value)
                ? reading_text(value, data_config[c].unit)
                : QStringLiteral("out of range (%1)")
                      .arg(std::isinf(value) ? reading_text(value, QString()) : QString::number(double(value), 'g', 4));
        QString part = data_config[c].short_name + QLatin1Char(' ') + reading;
        const std::vector<double> *hour = c == wbgt_channel           ? &figures.wbgt_hour
                                          : c == outdoor_wbgt_channel ? &figures.outdoor_wbgt_hour
                                                                      : nullptr;
        // The averages can be fewer than the rows, as the window may put off extending its figures
        // after the log changes; such a row, or one without a finite average, shows the reading
        // alone.
        if (hour && i < hour->size() && std::isfinite((*hour)[i]))
            part += QStringLiteral(" (60 min %1)").arg((*hour)[i], 0, 'f', 2);
        parts << part;
    }
    return parts.join(QStringLiteral("   "));
}

QString span_text(const LogSpan &span)
{
    const QLocale english(QLocale::English);
    const auto when = [&english](const QDateTime &time) {
        return english.toString(time, QStringLiteral("dddd d MMMM yyyy, HH:mm:ss"));
    };
    // Both ends are tested first, since either test below would also match a closed span and drop
    // its other end.
    if (span.from && span.to)
        return QStringLiteral("from %1 to %2").arg(when(*span.from), when(*span.to));
    if (span.from)
        return QStringLiteral("from %1 on").arg(when(*span.from));
    if (span.to)
        return QStringLiteral("up to %1").arg(when(*span.to));
    return {};
}

namespace {

QString alarm_value_text(const AlarmEvent &event)
{
    // The event's value changes meaning with its level: a TWL, an hourly WBGT, or seconds of
    // silence.
    switch (event.level) {
    case AlarmLevel::buffer:
    case AlarmLevel::withdrawal:
        return QStringLiteral("TWL %1 %2").arg(figure_text(event.value), data_config[twl_channel].unit);
    case AlarmLevel::wbgt:
        return QStringLiteral("hourly WBGT %1 %2").arg(figure_text(event.value), data_config[wbgt_channel].unit);
    case AlarmLevel::silent:
        return duration_text(event.value) + QStringLiteral(" without a reading");
    }
    return {};
}

} // namespace

QString alarm_event_text(const LogRows &rows, const AlarmEvent &event, bool with_date)
{
    // One arg() call fills all six places in a single pass, so a percent sign and digit inside an
    // inserted text is not taken for a place.
    return QStringLiteral("%1 %2 %3: %4 since %5 (%6)")
        .arg(time_text(alarm_wall_time(rows, event), with_date), alarm_state_name(event.state),
             alarm_level_name(event.level), alarm_value_text(event),
             time_text(alarm_since_wall_time(rows, event), with_date), event.rule);
}

QString active_alarms_text(const LogRows &rows, const std::vector<AlarmEvent> &active)
{
    QStringList parts;
    for (const AlarmEvent &event : active)
        parts << QStringLiteral("%1 since %2")
                     .arg(alarm_level_name(event.level), time_text(alarm_since_wall_time(rows, event), false));
    // Joining no parts gives an empty string, by which the window knows to leave out its alarm
    // entry.
    return parts.join(QStringLiteral(", "));
}
