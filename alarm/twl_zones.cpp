#include "alarm/twl_zones.h"

#include <cmath>

std::optional<TwlZone> twl_zone(double twl)
{
    if (!std::isfinite(twl))
        return std::nullopt;
    if (twl < twl_buffer_from)
        return TwlZone::withdrawal;
    if (twl < twl_acclimatisation_from)
        return TwlZone::buffer;
    if (twl < twl_unrestricted_from)
        return TwlZone::acclimatisation;
    return TwlZone::unrestricted;
}

QString twl_zone_name(TwlZone zone)
{
    switch (zone) {
    case TwlZone::withdrawal:
        return QStringLiteral("Withdrawal");
    case TwlZone::buffer:
        return QStringLiteral("Buffer");
    case TwlZone::acclimatisation:
        return QStringLiteral("Acclimatisation");
    case TwlZone::unrestricted:
        return QStringLiteral("Unrestricted");
    }
    return {};
}
