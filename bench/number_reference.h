#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Texts of a reading computed a second, independent way: the C library's exact printf and strtod, and a
// plain search for the shortest digits that read back. Used to check the program's own number texts.
std::string reference_display_text(double reading);
std::string reference_value_text(double reading);

struct PatternCheck {
    std::uint64_t checked = 0;
    std::uint64_t differ = 0;
    std::vector<std::string> first_differences; // a few, for the report
};

// Every binary32 pattern from `first` to `last` (inclusive) in steps of `stride`, decoded from its wire bytes
// and put through the display text and the log's value text.
PatternCheck check_patterns(std::uint32_t first, std::uint32_t last, std::uint32_t stride);
void check_pattern(std::uint32_t bits, PatternCheck &result);
