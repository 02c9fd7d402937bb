#include "link/frame.h"

#include <algorithm>
#include <cstring>

QByteArray read_request_bytes(std::uint8_t address)
{
    QByteArray request(reinterpret_cast<const char *>(read_request.data()), int(read_request.size()) - 2);
    request[0] = char(address);
    const std::uint16_t crc = crc16_modbus(request);
    return request + char(crc & 0xFF) + char(crc >> 8);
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
constexpr std::uint8_t read_function = read_request[1];
// The slave's refusal of our request: the function code with its top bit set, an exception code and the CRC.
constexpr std::uint8_t exception_function = read_function | 0x80;
constexpr qsizetype exception_size = 5;
constexpr std::uint8_t reply_byte_count = 2 * 26;

std::uint8_t byte_at(QByteArrayView bytes, qsizetype i)
{
    return std::uint8_t(bytes[i]);
}

// Whether `bytes` begin as the reply of slave `address` does (address, function, byte count), as far as they go.
bool starts_like_a_reply(QByteArrayView bytes, std::uint8_t address)
{
    const std::array<std::uint8_t, 3> header = {address, read_function, reply_byte_count};
    const qsizetype n = std::min<qsizetype>(bytes.size(), qsizetype(header.size()));
    for (qsizetype i = 0; i < n; ++i) {
        if (byte_at(bytes, i) != header[std::size_t(i)])
            return false;
    }
    return true;
}

// Whether `bytes` begin as an exception reply of slave `address` does; it takes the function byte to tell one
// from a reply.
bool starts_like_an_exception(QByteArrayView bytes, std::uint8_t address)
{
    return bytes.size() >= 2 && byte_at(bytes, 0) == address && byte_at(bytes, 1) == exception_function;
}

bool crc_matches(QByteArrayView frame)
{
    const std::uint16_t crc = crc16_modbus(frame.first(frame.size() - 2));
    return byte_at(frame, frame.size() - 2) == (crc & 0xFF) && byte_at(frame, frame.size() - 1) == (crc >> 8);
}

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

QString from_another_slave(std::uint8_t from, std::uint8_t address)
{
    return QStringLiteral("reply from slave %1, not slave %2").arg(from).arg(address);
}

// Why `reply`, taken to start where the reply does, is not a sound reply of slave `address`.
QString why_not_taken(QByteArrayView reply, std::uint8_t address)
{
    if (reply.isEmpty())
        return QStringLiteral("no answer");
    if (reply.size() >= 2 && (byte_at(reply, 1) & 0x80) && (byte_at(reply, 1) & 0x7F) == read_function) {
        if (reply.size() < exception_size)
            return QStringLiteral("exception reply cut short (%1 bytes)").arg(reply.size());
        if (!crc_matches(reply.first(exception_size)))
            return QStringLiteral("reply failed its CRC check");
        if (byte_at(reply, 0) != address)
            return from_another_slave(byte_at(reply, 0), address);
        return exception_text(byte_at(reply, 2));
    }
    if (reply.size() >= 2 && byte_at(reply, 1) != read_function)
        return QStringLiteral("reply failed its function check (function %1, not %2)")
            .arg(byte_at(reply, 1))
            .arg(read_function);
    if (reply.size() != reply_size)
        return QStringLiteral("reply failed its length check (%1 bytes, not %2)").arg(reply.size()).arg(reply_size);
    if (!crc_matches(reply))
        return QStringLiteral("reply failed its CRC check");
    if (byte_at(reply, 0) != address)
        return from_another_slave(byte_at(reply, 0), address);
    if (byte_at(reply, 2) != reply_byte_count)
        return QStringLiteral("reply failed its count check (byte count %1, not %2)")
            .arg(byte_at(reply, 2))
            .arg(reply_byte_count);
    return QStringLiteral("reply not taken");
}
} // namespace

ReplyVerdict judge_reply(QByteArrayView received, std::uint8_t address)
{
    // A two-wire adapter hears our own request first; its last byte, the CRC's high byte, may look like an
    // address, but is no start of a reply.
    const QByteArray echo = read_request_bytes(address);
    const qsizetype echo_end = received.startsWith(echo) ? echo.size() : 0;
    // The first frame of ours past the echo: what is judged when no sound reply has come.
    qsizetype judged_at = -1;
    ReplyVerdict verdict;
    const qsizetype last_start = std::min<qsizetype>(received.size(), max_leading_junk);
    for (qsizetype at = 0; at <= last_start; ++at) {
        const QByteArrayView from_here = received.sliced(at);
        const bool exception = starts_like_an_exception(from_here, address);
        if (!exception && !starts_like_a_reply(from_here, address))
            continue;
        if (judged_at < 0 && at >= echo_end && !from_here.isEmpty())
            judged_at = at;
        if (exception) {
            if (from_here.size() < exception_size) {
                verdict.more = exception_size - from_here.size();
                break;
            }
            // The slave has said all it will: nothing is gained by waiting out the time-out. One whose CRC is
            // wrong is no answer of the slave's, and the search goes on, as through silence.
            if (crc_matches(from_here.first(exception_size)))
                break;
            continue;
        }
        // The earliest start still in the running: no later one can be complete before it is.
        if (from_here.size() < reply_size) {
            verdict.more = reply_size - from_here.size();
            break;
        }
        // The rest of a garbled frame is its own bytes, not the start of another one.
        if (!crc_matches(from_here.first(reply_size)))
            break;
        verdict.frame_at = at;
        Readings readings{};
        for (std::size_t k = 0; k < channel_count; ++k)
            readings[k] = decode_reading(from_here.data() + data_config[k].offset);
        verdict.readings = readings;
        return verdict;
    }
    verdict.why_not = why_not_taken(received.sliced(judged_at >= 0 ? judged_at : echo_end), address);
    return verdict;
}
