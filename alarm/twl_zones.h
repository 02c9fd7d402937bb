#pragma once

#include <QString>

#include <cmath>
#include <cstddef>
#include <optional>

// The zones published with the Thermal Work Limit method, in W/㎡.
enum class TwlZone { withdrawal, buffer, acclimatisation, unrestricted };

constexpr double twl_buffer_from = 115;
constexpr double twl_acclimatisation_from = 140;
constexpr double twl_unrestricted_from = 220;
constexpr std::size_t twl_zone_count = 4;

// The zone of a Thermal Work Limit: withdrawal below 115, buffer from 115, acclimatisation from 140,
// unrestricted from 220; nothing for nan and infinities. Inline: the report asks it of every row.
inline std::optional<TwlZone> twl_zone(double twl)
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

// "Withdrawal", "Buffer", "Acclimatisation" or "Unrestricted".
QString twl_zone_name(TwlZone zone);
