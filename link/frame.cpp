#include "link/frame.h"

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

std::optional<Readings> accept_and_decode(QByteArrayView reply)
{
    // A master must check address, function, length and CRC: on an RS-485 line a garbled frame would
    // otherwise be logged as real heat-stress values.
    if (reply.size() != reply_size)
        return std::nullopt;
    const auto *b = reinterpret_cast<const unsigned char *>(reply.data());
    if (b[0] != read_request[0] || b[1] != read_request[1] || b[2] != 2 * 26)
        return std::nullopt;
    const std::uint16_t crc = crc16_modbus(reply.first(reply_size - 2));
    if (b[reply_size - 2] != (crc & 0xFF) || b[reply_size - 1] != (crc >> 8))
        return std::nullopt;

    Readings readings{};
    for (std::size_t k = 0; k < channel_count; ++k)
        readings[k] = decode_reading(reply.data() + data_config[k].offset);
    return readings;
}
