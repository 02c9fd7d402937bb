#pragma once

#include <QString>

#include <array>
#include <cstddef>

// One reading of the instrument: its names, where its four bytes sit in the reply, and its unit.
struct Channel {
    QString short_name; // "short" in the instrument's documentation; a C++ keyword, hence the suffix
    QString full;
    int offset;
    QString unit;
};

constexpr std::size_t channel_count = 13;
using ChannelTable = std::array<Channel, channel_count>;

// Reply order, display order and CSV column order are all this one order.
extern const ChannelTable data_config;

// The values a channel can plausibly hold, both ends included: physical bounds, or the bounds of what an
// instrument of this class measures. Anything outside is a failed sensor's code or a corrupt value, not a reading.
struct PlausibleRange {
    double low;
    double high;

    // Whether `value` lies within the range; false for nan and the infinities.
    bool holds(double value) const { return value >= low && value <= high; }
};

// One range per channel, in the channel table's order.
extern const std::array<PlausibleRange, channel_count> plausible_ranges;

// Where the readings the trend is about sit in that order.
constexpr std::size_t twl_channel = 3;
constexpr std::size_t wbgt_channel = 5;
constexpr std::size_t outdoor_wbgt_channel = 6;
constexpr std::size_t wind_direction_channel = 12;
