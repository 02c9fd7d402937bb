#include "ui/display_text.h"

#include <charconv>
#include <cmath>

QString display_text(double reading)
{
    // The standard library prints "-nan" for a NaN with its sign bit set; the label shows no sign there.
    if (std::isnan(reading))
        return QStringLiteral("nan");
    // Large enough for every integer digit of the largest double, its sign and ".0".
    char text[320];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, reading, std::chars_format::fixed, 1);
    return QString::fromLatin1(text, int(result.ptr - text));
}

QString moment_text(const QDateTime &when, const QDate &today)
{
    return when.toString(when.date() == today ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
