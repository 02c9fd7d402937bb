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

// Address and function of the slave's refusal of our request: the function code with its top bit set. An
// exception code and the CRC follow.
constexpr std::array<std::uint8_t, 2> exception_header = {read_request[0], std::uint8_t(read_request[1] | 0x80)};
constexpr qsizetype exception_size = 5;

// Whether `bytes` begin as an exception reply does; it takes the function byte to tell one from a reply.
bool starts_like_an_exception(QByteArrayView bytes)
{
    return bytes.size() >= 2 && std::uint8_t(bytes[0]) == exception_header[0] &&
           std::uint8_t(bytes[1]) == exception_header[1];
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
        if (starts_like_an_exception(from_here)) {
            if (from_here.size() < exception_size)
                return {-1, exception_size - from_here.size()};
            // The slave has said all it will: nothing is gained by waiting out the time-out.
            if (crc_matches(from_here.first(exception_size)))
                return {};
            continue;
        }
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

namespace {
QString exception_text(std::uint8_t code)
{
    static const char *const names[] = {nullptr,
                                        "illegal function",
                                        "illegal data address",
                                        "illegal data value",
                                        "server device failure",
                                        "acknowledge",
                                        "server device busy",
                                        nullptr,
                                        "memory parity error",
                                        nullptr,
                                        "gateway path unavailable",
                                        "gateway target device failed to respond"};
    const QString text = QStringLiteral("exception %1").arg(code);
    if (code < std::size(names) && names[code])
        return text + QStringLiteral(", ") + QLatin1String(names[code]);
    return text;
}

QString from_another_slave(std::uint8_t address)
{
    return QStringLiteral("reply from slave %1, not slave %2").arg(address).arg(read_request[0]);
}
} // namespace

QString why_rejected(QByteArrayView received)
{
    // A two-wire adapter hears our own request first.
    const QByteArray echo = read_request_bytes();
    const QByteArrayView reply = received.startsWith(echo) ? received.sliced(echo.size()) : received;
    if (reply.isEmpty())
        return QStringLiteral("no answer");
    const auto byte = [&reply](qsizetype i) { return std::uint8_t(reply[i]); };
    if (reply.size() >= 2 && (byte(1) & 0x80) && (byte(1) & 0x7F) == read_request[1]) {
        if (reply.size() < exception_size)
            return QStringLiteral("exception reply cut short (%1 bytes)").arg(reply.size());
        if (!crc_matches(reply.first(exception_size)))
            return QStringLiteral("reply failed its CRC check");
        if (byte(0) != read_request[0])
            return from_another_slave(byte(0));
        return exception_text(byte(2));
    }
    if (reply.size() >= 2 && byte(1) != read_request[1])
        return QStringLiteral("reply failed its function check (function %1, not %2)")
            .arg(byte(1))
            .arg(read_request[1]);
    if (reply.size() != reply_size)
        return QStringLiteral("reply failed its length check (%1 bytes, not %2)").arg(reply.size()).arg(reply_size);
    if (!crc_matches(reply))
        return QStringLiteral("reply failed its CRC check");
    if (byte(0) != read_request[0])
        return from_another_slave(byte(0));
    if (byte(2) != reply_header[2])
        return QStringLiteral("reply failed its count check (byte count %1, not %2)").arg(byte(2)).arg(reply_header[2]);
    return QStringLiteral("reply not taken");
}
