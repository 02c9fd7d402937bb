#pragma once

#include "link/channels.h"

#include <QString>

#include <cstddef>
#include <cstdlib>

// Where the channel `short_name` ("ATM", "TWL", …) stands in the channel table, and so in the readings, the
// window's rows and the log's columns after the time. A name not in the table ends the test program.
inline std::size_t channel_position(const QString &short_name)
{
    for (std::size_t k = 0; k < data_config.size(); ++k) {
        if (data_config[k].short_name == short_name)
            return k;
    }
    std::abort();
}
