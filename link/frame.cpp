#include "link/frame.h"

#include <algorithm>
#include <cstring>

QByteArray read_request_bytes()
{
    return QByteArray(reinterpret_cast<const char *>(read_request.data()), int(read_request.size()));
}

std::uint16_t crc16_modbus(QByteArrayView bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= std::uint8_t(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

double decode_reading(const char *bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    const std::uint32_t bits =
        (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    float value;
    static_assert(sizeof value == sizeof bits);
    std::memcpy(&value, &bits, sizeof value);
    // float -> double is exact for every value, and keeps NaN payload sign, infinities, -0.0 and subnormals.
    return double(value);
}

namespace {
// Address, function and byte count of the one reply we ask for.
constexpr std::array<std::uint8_t, 3> reply_header = {read_request[0], read_request[1], 2 * 26};

// Whether `bytes` begin as the reply header does, as far as they go.
bool starts_like_a_reply(QByteArrayView bytes)
{
    const qsizetype n = std::min<qsizetype>(bytes.size(), qsizetype(reply_header.size()));
    for (qsizetype i = 0; i < n; ++i) {
        if (std::uint8_t(bytes[i]) != reply_header[std::size_t(i)])
            return false;
    }
    return true;
}

bool crc_matches(QByteArrayView frame)
{
    const auto *b = reinterpret_cast<const unsigned char *>(frame.data());
    const std::uint16_t crc = crc16_modbus(frame.first(frame.size() - 2));
    return b[frame.size() - 2] == (crc & 0xFF) && b[frame.size() - 1] == (crc >> 8);
}
} // namespace

std::optional<Readings> accept_and_decode(QByteArrayView reply)
{
    // A master must check address, function, length and CRC: on an RS-485 line a garbled frame would
    // otherwise be logged as real heat-stress values.
    if (reply.size() != reply_size || !starts_like_a_reply(reply) || !crc_matches(reply))
        return std::nullopt;

    Readings readings{};
    for (std::size_t k = 0; k < channel_count; ++k)
        readings[k] = decode_reading(reply.data() + data_config[k].offset);
    return readings;
}

ReplySearch find_reply(QByteArrayView received)
{
    const qsizetype last_start = std::min<qsizetype>(received.size(), max_leading_junk);
    for (qsizetype at = 0; at <= last_start; ++at) {
        const QByteArrayView from_here = received.sliced(at);
        if (!starts_like_a_reply(from_here))
            continue;
        // The earliest start still in the running: no later one can be complete before it is.
        if (from_here.size() < reply_size)
            return {-1, reply_size - from_here.size()};
        if (crc_matches(from_here.first(reply_size)))
            return {at, 0};
        return {};
    }
    return {};
}
