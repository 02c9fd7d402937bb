/*
 * Builds a log's name, header and rows as text, and holds the less common half of reading them
 * back. Going out, data_row() sends each reading through value_text() and joins the fields with
 * commas and a CRLF. Coming in, the inline read_number() calls read_number_with_mark() for a
 * decimal comma and beyond_double() for a number out of a double's range. The functions share no
 * changing state, so they may be called in any order.
 */
#include "log/log_format.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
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
    // An empty folder does not end in a slash, so the result is then a path in the root directory.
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
    // Inner quotes are doubled before the outer ones go on, so that a reader can tell them from
    // the closing quote: a"b becomes "a""b".
    inner.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

QByteArray header_row(const ChannelTable &channels)
{
    // The reader compares a log's first line with this result less its last two bytes, so another
    // name, order or line end here makes it refuse logs already written.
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
    // Both special cases return before the rounding below, and a NaN loses its sign here.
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

    // Below 1e16 a whole number gets ".0", so 22 is written "22.0"; from there on it takes the
    // exponent form, as "1e+16". A small negative reading keeps its sign: -0.001 rounds to "-0.00"
    // and is written "-0.0".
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
    static const QRegularExpression pattern(QStringLiteral("TWL_Log_(\\d{8})_(\\d{6})"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(file_name);
    if (!match.hasMatch())
        return {};
    const QDate date = QDate::fromString(match.captured(1), QStringLiteral("yyyyMMdd"));
    const QTime time = QTime::fromString(match.captured(2), QStringLiteral("HHmmss"));
    // The pattern checks only for digits: 20240231 matches but is no date, and gives an invalid
    // result.
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::UTC);
}

// Which one the number's order of magnitude tells: a double reaches from about 1e-324 to 1e308.
double beyond_double(const char *begin, const char *end)
{
    const bool negative = *begin == '-';
    const char *p = negative ? begin + 1 : begin;
    // The power of ten of the first digit that is not zero. "123.4e400" counts 2, then 402 with
    // its exponent: infinity. "0.001e-400" counts -3, then -403: zero.
    long long magnitude = 0;
    bool digit_seen = false;
    bool in_fraction = false;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            in_fraction = true;
        } else if (!digit_seen && *p == '0') {
            magnitude -= in_fraction;
        } else if (!digit_seen) {
            digit_seen = true;
            magnitude -= in_fraction;
        } else {
            magnitude += !in_fraction;
        }
    }
    // The exponent may itself be past any integer: beyond a million it decides alone.
    long long exponent = 0;
    bool exponent_negative = false;
    if (p < end) {
        ++p;
        exponent_negative = p < end && *p == '-';
        if (p < end && (*p == '-' || *p == '+'))
            ++p;
        // Stopping at a million keeps the exponent below ten million, so it cannot overflow
        // however many digits follow.
        for (; p < end && exponent < 1000000; ++p)
            exponent = exponent * 10 + (*p - '0');
    }
    magnitude += exponent_negative ? -exponent : exponent;
    // The sign of the magnitude is enough only because from_chars has already found the number out
    // of range; an ordinary 1e5 would come out as infinity here.
    const double result = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -result : result;
}

const char *read_number_with_mark(const char *begin, const char *end, double &value, char decimal_mark)
{
    // The number as from_chars reads it: the decimal mark as a point, and a point as what ends it.
    std::array<char, 64> short_copy;
    std::string long_copy;
    const std::size_t size = std::size_t(end - begin);
    char *copy = short_copy.data();
    if (size > short_copy.size()) {
        long_copy.assign(begin, end);
        copy = long_copy.data();
    } else {
        std::copy(begin, end, copy);
    }
    for (std::size_t i = 0; i < size; ++i) {
        // With a decimal comma, "29,51" is read as 29.51, while "1.234,5" becomes "1;234.5" and
        // ends after the 1.
        if (copy[i] == '.')
            copy[i] = ';';
        else if (copy[i] == decimal_mark)
            copy[i] = '.';
    }
    // Called with the default point, read_number() does not come back here. Each character was
    // replaced by one other, so an offset in the copy is the same offset in the caller's text.
    const char *after = read_number(copy, copy + size, value);
    return after ? begin + (after - copy) : nullptr;
}
