#pragma once

#include "tools/sim_core.h"
#include "tools/sim_line.h"

#include <cstdint>
#include <optional>

enum class Chatter { Quiet, Normal, Verbose };

struct ServeConfig {
    std::optional<Readings> values; // fixed readings; simulated ones when empty
    std::uint64_t seed = 1;
    QList<Fault> schedule{Fault::Ok};
    Timing timing;
    std::uint64_t count = 0; // stop after this many requests; 0 serves until killed
    Chatter chatter = Chatter::Normal;
};

// Answers requests on `line` as the instrument would, under the configured faults, until `count` requests
// have been handled. Throws LineError when the line fails.
void serve(Line &line, const ServeConfig &config);
