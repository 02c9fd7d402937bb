#include "bench/number_reference.h"

#include "link/frame.h"
#include "log/reading_log.h"
#include "ui/display_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string reference_display_text(double reading) {
    if (std::isnan(reading))
        return "nan";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.1f", reading);
    return buf;
}

std::string reference_value_text(double reading) {
    if (std::isnan(reading))
        return "nan";
    if (std::isinf(reading))
        return reading > 0 ? "inf" : "-inf";

    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", reading);
    const double rounded = std::strtod(buf, nullptr);

    // Fewest significant digits that read back; reading back only gets easier with more digits, so the
    // smallest precision that works is found by bisection. 17 digits always work.
    char sci[64];
    int low = 0, high = 16;
    while (low < high) {
        const int mid = (low + high) / 2;
        std::snprintf(sci, sizeof sci, "%.*e", mid, rounded);
        if (std::strtod(sci, nullptr) == rounded)
            high = mid;
        else
            low = mid + 1;
    }
    std::snprintf(sci, sizeof sci, "%.*e", low, rounded);
    // sci is [-]D[.DDD]e±XX
    std::string mantissa(sci, std::strchr(sci, 'e'));
    const int exponent = std::atoi(std::strchr(sci, 'e') + 1);
    std::string digits;
    for (char c : mantissa)
        if (c >= '0' && c <= '9')
            digits += c;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    const std::string sign = std::signbit(rounded) ? "-" : "";

    if (std::fabs(rounded) >= 1e16) {
        std::string out = sign + digits[0];
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exp;
    }
    if (rounded == 0)
        return sign + "0.0";
    if (exponent >= 0) {
        std::string whole = digits.substr(0, std::min<std::size_t>(digits.size(), std::size_t(exponent) + 1));
        whole.resize(std::size_t(exponent) + 1, '0');
        std::string fraction =
            digits.size() > std::size_t(exponent) + 1 ? digits.substr(std::size_t(exponent) + 1) : "0";
        return sign + whole + "." + fraction;
    }
    return sign + "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
}

void check_pattern(std::uint32_t bits, PatternCheck &result) {
    const char wire[4] = {char(bits >> 24), char(bits >> 16), char(bits >> 8), char(bits)};
    const double reading = decode_reading(wire);
    const std::string display = display_text(reading).toStdString();
    const std::string value = value_text(reading).toStdString();
    const std::string want_display = reference_display_text(reading);
    const std::string want_value = reference_value_text(reading);
    ++result.checked;
    if (display != want_display || value != want_value) {
        ++result.differ;
        if (result.first_differences.size() < 10) {
            char line[1200];
            std::snprintf(line, sizeof line, "%08X: display '%s' want '%s'; value '%s' want '%s'", unsigned(bits),
                          display.c_str(), want_display.c_str(), value.c_str(), want_value.c_str());
            result.first_differences.push_back(line);
        }
    }
}

PatternCheck check_patterns(std::uint32_t first, std::uint32_t last, std::uint32_t stride) {
    PatternCheck result;
    for (std::uint64_t bits = first; bits <= last; bits += stride)
        check_pattern(std::uint32_t(bits), result);
    return result;
}
