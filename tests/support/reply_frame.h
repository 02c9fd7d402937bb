#pragma once

#include "link/frame.h"
#include "tools/sim_core.h"

#include <QByteArray>

// The instrument's reply frame for `values`, the very bytes the simulator sends for them.
inline QByteArray reply_frame(const float (&values)[13])
{
    Readings readings{};
    for (std::size_t k = 0; k < channel_count; ++k)
        readings[k] = double(values[k]);
    return sound_reply(readings);
}
