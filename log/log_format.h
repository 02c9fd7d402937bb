#pragma once

#include "link/channels.h"
#include "link/frame.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <system_error>

// The log file as the monitor writes it and the trend viewer reads it: its name, its byte-order mark, its header
// and its rows. The writer and the reader both keep to what is here.

// Any failure on a log file, in making, appending to or reading it; what() is the UTF-8 description.
class LogError : public std::runtime_error {
public:
    explicit LogError(const QString &description);
};

// The UTF-8 byte-order mark that opens every log.
inline const QByteArray byte_order_mark("\xEF\xBB\xBF");

// How every failure on a file is worded: "<path>: <reason>".
QString file_failure(const QString &path, const QString &reason);

// `folder` joined to "TWL_Log_YYYYMMDD_HHMMSS.csv" (local time `when`), with no doubled separator.
QString log_file_path(const QString &folder, const QDateTime &when);

// The date and time of day in a file name that holds "TWL_Log_YYYYMMDD_HHMMSS" in any case, whatever comes before
// or after it (a copy's "Kopie von …", "… (2).csv", ".CSV"); invalid when none does. In UTC, which stands for the
// monitor's own clock, as the reader's time line does: an hour that this machine's clock skipped or repeated is
// still the hour in the name.
QDateTime date_in_log_name(const QString &file_name);

// Minimal CSV quoting: only fields holding a comma, a double quote, CR or LF are quoted.
QString csv_field(const QString &field);

// "Time" and one "SHORT Full(unit)" field per channel, UTF-8, CRLF; without the byte-order mark.
QByteArray header_row(const ChannelTable &channels);

// "HH:MM:SS".
QString time_of_day_text(const QTime &time);

// A reading rounded to two decimals, as the shortest text that reads back as that double.
QString value_text(double reading);

// Reads the number that [begin, end) starts with, into `value`, and returns where the number ends; nullptr where
// none starts there. The numbers value_text() writes, and any other decimal or exponent form, "nan", "inf" and
// "-inf", with `decimal_mark` ('.' or ',') between the whole and the fraction; the other mark ends the number.
// A number beyond a double reads as the infinity or the zero it stands for. The same in every locale.
inline const char *read_number(const char *begin, const char *end, double &value, char decimal_mark = '.');

// The infinity or the zero that [begin, end), a decimal number beyond a double in from_chars' form, stands for.
double beyond_double(const char *begin, const char *end);

// read_number() for a decimal mark other than the point.
const char *read_number_with_mark(const char *begin, const char *end, double &value, char decimal_mark);

// The number that [begin, end) starts with where it is a plain decimal: an optional minus and at most 15 digits,
// at most one point among them, no exponent after. Such a number is an integer below 2^53 over a power of ten up to
// 10^15, both exact doubles, so their quotient is the decimal correctly rounded, as from_chars gives it. Returns
// where it ends, or nullptr for any other text, which from_chars reads.
inline const char *read_plain_decimal(const char *begin, const char *end, double &value)
{
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    constexpr int most_digits = 15;
    const char *p = begin;
    const bool negative = p != end && *p == '-';
    if (negative)
        ++p;
    std::uint64_t whole = 0;
    int digits = 0;
    int decimals = 0;
    bool point = false;
    for (; p != end; ++p) {
        const unsigned digit = unsigned(static_cast<unsigned char>(*p)) - unsigned('0');
        if (digit < 10) {
            if (++digits > most_digits)
                return nullptr;
            whole = whole * 10 + digit;
            decimals += point ? 1 : 0;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0 || (p != end && (*p == 'e' || *p == 'E')))
        return nullptr;
    const double magnitude = double(whole) / powers_of_ten[decimals];
    value = negative ? -magnitude : magnitude;
    return p;
}

// Inline: a long log reads thirteen numbers a row through here.
inline const char *read_number(const char *begin, const char *end, double &value, char decimal_mark)
{
    if (decimal_mark != '.')
        return read_number_with_mark(begin, end, value, decimal_mark);
    if (const char *after = read_plain_decimal(begin, end, value))
        return after;
    const std::from_chars_result parsed = std::from_chars(begin, end, value);
    if (parsed.ec == std::errc::result_out_of_range)
        value = beyond_double(begin, parsed.ptr);
    else if (parsed.ec != std::errc())
        return nullptr;
    return parsed.ptr;
}

// The time of day and the 13 readings, ASCII, CRLF.
QByteArray data_row(const QString &time_of_day, const Readings &readings);
