#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Texts of a reading computed a second, independent way: the C library's exact printf and strtod, and a
// plain search for the fewest digits that read back. Used to check the program's own number texts.
std::string reference_display_text(double reading);
// `digits_hint`, when given, is a guess at the number of significant digits; it only saves time, as the
// answer is still proven minimal (the guess reads back, one digit fewer does not) or searched for.
std::string reference_value_text(double reading, int digits_hint = 0);

struct PatternCheck {
    std::uint64_t checked = 0;
    std::uint64_t differ = 0;
    std::vector<std::string> first_differences; // a few, for the report
};

// One binary32 pattern, decoded from its wire bytes and put through the display text and the log's value
// text, compared with the reference.
void check_pattern(std::uint32_t bits, PatternCheck &result);

// The pattern `magnitude_bits` (sign bit clear) and its negative. The reference of the negative is the
// reference of the magnitude with a minus sign ("nan" stays "nan"), exactly as printf itself writes a
// negative number; this halves the reference work of a full run.
void check_pattern_pair(std::uint32_t magnitude_bits, PatternCheck &result);

// check_pattern over `first` to `last` (inclusive) in steps of `stride`.
PatternCheck check_patterns(std::uint32_t first, std::uint32_t last, std::uint32_t stride);
