#pragma once

#include "tools/sim_core.h"
#include "tools/sim_line.h"

#include <cstdint>
#include <optional>
#include <vector>

enum class Chatter { Quiet, Normal, Verbose };

// One slave on the line: its address, its readings and the faults of the monitor's reads of it.
struct SlaveConfig {
    std::uint8_t address = sim_address;
    std::optional<Readings> values; // fixed readings; simulated ones when empty
    std::uint64_t seed = 1;
    QList<Fault> schedule{Fault::Ok};
    // Channels that follow a course over time instead, from the first request the line brings.
    std::vector<Profile> profiles;
};

struct ServeConfig {
    std::vector<SlaveConfig> slaves{SlaveConfig{}};
    Timing timing;
    std::uint64_t count = 0; // stop after this many requests; 0 serves until killed
    Chatter chatter = Chatter::Normal;
};

// Answers requests on `line` as the instruments at the slaves' addresses would, under the configured faults, until
// `count` requests have been handled. Throws LineError when the line fails.
void serve(Line &line, const ServeConfig &config);
