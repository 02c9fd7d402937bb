/*
 * Names a TWL zone through a plain switch; a value that is none of the enumerators gives a null
 * string.
 */
#include "alarm/twl_zones.h"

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
