#include "bench/number_reference.h"

#include "link/frame.h"
#include "log/reading_log.h"
#include "ui/display_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string reference_display_text(double reading)
{
    if (std::isnan(reading))
        return "nan";
    // 0.05 has no binary form and the double nearest to it lies above it, so everything below that double
    // rounds to zero: a shortcut that spares printf's slow path for tiny numbers.
    if (std::fabs(reading) < 0.05)
        return std::signbit(reading) ? "-0.0" : "0.0";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.1f", reading);
    return buf;
}

namespace {
// The p-digit number nearest to |value| that reads back as |value|, if any: the correctly rounded p-digit
// number, or else one of its two neighbours (the shortest text need not be the correctly rounded one).
// significand × 10^exponent10.
bool candidate(double value, int p, std::uint64_t &significand, int &exponent10)
{
    char sci[64];
    std::snprintf(sci, sizeof sci, "%.*e", p - 1, std::fabs(value));
    std::uint64_t nearest = 0;
    for (const char *c = sci; *c != 'e'; ++c)
        if (*c >= '0' && *c <= '9')
            nearest = nearest * 10 + std::uint64_t(*c - '0');
    exponent10 = std::atoi(std::strchr(sci, 'e') + 1) - (p - 1);
    for (std::uint64_t s : {nearest, nearest + 1, nearest - 1}) {
        char text[64];
        std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(s), exponent10);
        if (s != 0 && std::strtod(text, nullptr) == std::fabs(value)) {
            significand = s;
            return true;
        }
    }
    return false;
}
} // namespace

std::string reference_value_text(double reading, int digits_hint)
{
    if (std::isnan(reading))
        return "nan";
    if (std::isinf(reading))
        return reading > 0 ? "inf" : "-inf";
    const std::string sign = std::signbit(reading) ? "-" : "";
    // As for the display text: below the double nearest to 0.005 everything rounds to zero.
    if (std::fabs(reading) < 0.005)
        return sign + "0.0";

    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", reading);
    const double rounded = std::strtod(buf, nullptr);
    if (rounded == 0)
        return sign + "0.0";

    // Fewest significant digits that read back. Whether some p-digit number reads back only gets easier
    // with more digits (a p-digit number is also a (p+1)-digit one), so the hint is proven by its two
    // neighbours, and otherwise the smallest p is found by bisection; 17 digits always read back.
    std::uint64_t significand = 0;
    int exponent10 = 0;
    int p = 0;
    if (digits_hint >= 1 && digits_hint <= 17 && candidate(rounded, digits_hint, significand, exponent10) &&
        (digits_hint == 1 || !candidate(rounded, digits_hint - 1, significand, exponent10))) {
        p = digits_hint;
    } else {
        int low = 1, high = 17;
        while (low < high) {
            const int mid = (low + high) / 2;
            if (candidate(rounded, mid, significand, exponent10))
                high = mid;
            else
                low = mid + 1;
        }
        p = low;
    }
    candidate(rounded, p, significand, exponent10);

    std::string digits = std::to_string(significand);
    // Position of the first digit as a power of ten: the exponent of the scientific form.
    const int exponent = exponent10 + int(digits.size()) - 1;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    if (std::fabs(rounded) >= 1e16) {
        std::string out = sign + digits[0];
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exp;
    }
    if (exponent >= 0) {
        std::string whole = digits.substr(0, std::min<std::size_t>(digits.size(), std::size_t(exponent) + 1));
        whole.resize(std::size_t(exponent) + 1, '0');
        std::string fraction =
            digits.size() > std::size_t(exponent) + 1 ? digits.substr(std::size_t(exponent) + 1) : "0";
        return sign + whole + "." + fraction;
    }
    return sign + "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
}

namespace {
double reading_of(std::uint32_t bits)
{
    const char wire[4] = {char(bits >> 24), char(bits >> 16), char(bits >> 8), char(bits)};
    return decode_reading(wire);
}

// Significant digits of a value text such as "1013.25", "0.04" or "1.0000000272564224e+16".
int significant_digits(const std::string &text)
{
    std::string digits;
    for (char c : text) {
        if (c == 'e')
            break;
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0'))
            digits += c;
    }
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    return int(digits.size());
}

void compare(std::uint32_t bits, const std::string &display, const std::string &want_display, const std::string &value,
             const std::string &want_value, PatternCheck &result)
{
    ++result.checked;
    if (display == want_display && value == want_value)
        return;
    ++result.differ;
    if (result.first_differences.size() < 10) {
        char line[1200];
        std::snprintf(line, sizeof line, "%08X: display '%s' want '%s'; value '%s' want '%s'", unsigned(bits),
                      display.c_str(), want_display.c_str(), value.c_str(), want_value.c_str());
        result.first_differences.push_back(line);
    }
}

std::string negated(const std::string &text)
{
    return text == "nan" ? text : "-" + text;
}
} // namespace

void check_pattern(std::uint32_t bits, PatternCheck &result)
{
    const double reading = reading_of(bits);
    const std::string display = display_text(reading).toStdString();
    const std::string value = value_text(reading).toStdString();
    compare(bits, display, reference_display_text(reading), value, reference_value_text(reading), result);
}

void check_pattern_pair(std::uint32_t magnitude_bits, PatternCheck &result)
{
    const std::uint32_t negative_bits = magnitude_bits | 0x80000000u;
    const double magnitude = reading_of(magnitude_bits);
    const double negative = reading_of(negative_bits);
    const std::string display = display_text(magnitude).toStdString();
    const std::string value = value_text(magnitude).toStdString();
    const std::string want_display = reference_display_text(magnitude);
    const std::string want_value = reference_value_text(magnitude, significant_digits(value));
    compare(magnitude_bits, display, want_display, value, want_value, result);
    compare(negative_bits, display_text(negative).toStdString(), negated(want_display),
            value_text(negative).toStdString(), negated(want_value), result);
}

PatternCheck check_patterns(std::uint32_t first, std::uint32_t last, std::uint32_t stride)
{
    PatternCheck result;
    for (std::uint64_t bits = first; bits <= last; bits += stride)
        check_pattern(std::uint32_t(bits), result);
    return result;
}
