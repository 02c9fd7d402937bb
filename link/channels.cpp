#include "link/channels.h"

namespace {
// Written as escapes so no editor or code page can swap them for look-alikes.
const QString celsius = QStringLiteral(u"\u2103");
} // namespace

const ChannelTable data_config = {{
    {QStringLiteral("GLB"), QStringLiteral("Globe Temp"), 3, celsius},
    {QStringLiteral("WET"), QStringLiteral("Wet Bulb Temp"), 7, celsius},
    {QStringLiteral("DEW"), QStringLiteral("Dew Point"), 11, celsius},
    {QStringLiteral("TWL"), QStringLiteral("Thermal Work Limit"), 15, QStringLiteral(u"W/\u33A1")},
    {QStringLiteral("HI"), QStringLiteral("Heat Index"), 19, celsius},
    {QStringLiteral("WBGT"), QStringLiteral("Indoor WBGT"), 23, celsius},
    {QStringLiteral("OWBGT"), QStringLiteral("Outdoor WBGT"), 27, celsius},
    {QStringLiteral("WCI"), QStringLiteral("Wind Chill Index"), 31, celsius},
    {QStringLiteral("HUMI"), QStringLiteral("Humidity"), 35, QStringLiteral("%RH")},
    {QStringLiteral("DRY"), QStringLiteral("Dry Bulb Temp"), 39, celsius},
    {QStringLiteral("ATM"), QStringLiteral("Atmosphere"), 43, QStringLiteral("hPa")},
    {QStringLiteral("WS"), QStringLiteral("Wind Speed"), 47, QStringLiteral("m/s")},
    {QStringLiteral("WD"), QStringLiteral("Wind Direction"), 51, QStringLiteral(u"\u00B0")},
}};

// Temperatures: from polar cold to beyond any workplace a person can stay in. TWL: the method's own scale
// tops out below 400 W/㎡. Pressure: from high mountains to the bottom of the deepest mines.
const std::array<PlausibleRange, channel_count> plausible_ranges = {{
    {-60, 150},  // GLB
    {-60, 150},  // WET
    {-60, 150},  // DEW
    {0, 500},    // TWL
    {-60, 150},  // HI
    {-60, 150},  // WBGT
    {-60, 150},  // OWBGT
    {-60, 150},  // WCI
    {0, 100},    // HUMI
    {-60, 150},  // DRY
    {300, 2000}, // ATM
    {0, 75},     // WS
    {0, 360},    // WD
}};
