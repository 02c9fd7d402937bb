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

// Where the readings the trend is about sit in that order.
constexpr std::size_t twl_channel = 3;
constexpr std::size_t wbgt_channel = 5;
constexpr std::size_t outdoor_wbgt_channel = 6;
