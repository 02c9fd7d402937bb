#include "log/log_format.h"

#include <QRegularExpression>
#include <QStringList>

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

LogError::LogError(const QString &description) : std::runtime_error(description.toStdString()) {}

QString file_failure(const QString &path, const QString &reason)
{
    return path + QStringLiteral(": ") + reason;
}

QString log_file_path(const QString &folder, const QDateTime &when)
{
    const QString name = QStringLiteral("TWL_Log_") + when.toLocalTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) +
                         QStringLiteral(".csv");
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

QString csv_field(const QString &field)
{
    const bool needs_quotes = field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"')) ||
                              field.contains(QLatin1Char('\r')) || field.contains(QLatin1Char('\n'));
    if (!needs_quotes)
        return field;
    QString inner = field;
    inner.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

QByteArray header_row(const ChannelTable &channels)
{
    QStringList fields{QStringLiteral("Time")};
    for (const Channel &c : channels)
        fields << csv_field(c.short_name + QLatin1Char(' ') + c.full + QLatin1Char('(') + c.unit + QLatin1Char(')'));
    return (fields.join(QLatin1Char(',')) + QStringLiteral("\r\n")).toUtf8();
}

QString time_of_day_text(const QTime &time)
{
    return time.toString(QStringLiteral("HH:mm:ss"));
}

QString value_text(double reading)
{
    if (std::isnan(reading))
        return QStringLiteral("nan");
    if (std::isinf(reading))
        return reading < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");

    // Fixed notation with a precision prints the exact binary value correctly rounded, ties to even;
    // reading that text back gives the double nearest to the two-decimal result. The largest finite
    // double has 309 integer digits.
    std::array<char, 400> buffer;
    const std::to_chars_result fixed2 =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), reading, std::chars_format::fixed, 2);
    double rounded = 0.0;
    std::from_chars(buffer.data(), fixed2.ptr, rounded);

    const bool exponent_form = std::fabs(rounded) >= 1e16;
    const std::to_chars_result shortest =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), rounded,
                      exponent_form ? std::chars_format::scientific : std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer.data(), int(shortest.ptr - buffer.data()));
    if (!exponent_form && !text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

QByteArray data_row(const QString &time_of_day, const Readings &readings)
{
    QStringList fields{csv_field(time_of_day)};
    for (double reading : readings)
        fields << value_text(reading);
    return (fields.join(QLatin1Char(',')) + QStringLiteral("\r\n")).toUtf8();
}

QDateTime date_in_log_name(const QString &file_name)
{
    static const QRegularExpression pattern(QStringLiteral("^TWL_Log_(\\d{8})_(\\d{6})(?:_\\d+)?\\.csv$"));
    const QRegularExpressionMatch match = pattern.match(file_name);
    if (!match.hasMatch())
        return {};
    const QDate date = QDate::fromString(match.captured(1), QStringLiteral("yyyyMMdd"));
    const QTime time = QTime::fromString(match.captured(2), QStringLiteral("HHmmss"));
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time);
}
