#pragma once

#include "link/channels.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// Read holding registers 0..25 of slave 1; the last two bytes are the CRC of the first six, low byte first.
inline constexpr std::array<std::uint8_t, 8> read_request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1A, 0xC4, 0x01};

// Address, function, byte count, 26 registers, CRC.
inline constexpr int reply_size = 57;

using Readings = std::array<double, channel_count>;

// The read of registers 0..25 from slave `address` (1 to 247), with its CRC.
QByteArray read_request_bytes(std::uint8_t address = 1);

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF); the wire carries it low byte first.
std::uint16_t crc16_modbus(QByteArrayView bytes);

// Big-endian IEEE-754 binary32 at `bytes`, widened exactly to double.
double decode_reading(const char *bytes);

// What may come back ahead of the reply: our own request, echoed by a two-wire adapter, and a few bytes of
// noise as the line turns round.
inline constexpr int max_leading_junk = 16;

// The verdict on what has come back after a request, as far as it has come.
struct ReplyVerdict {
    std::optional<Readings> readings; // the 13 readings of a sound reply, in table order
    QString why_not;                  // otherwise why none, for the operator, were nothing more to come
    qsizetype frame_at = -1;          // where the sound reply starts; -1 for none
    qsizetype more = 0;               // bytes still to come before a sound reply could be complete; 0: final
};

// Judges the bytes that came back after the read request to slave `address`. A master must check address,
// function, byte count and CRC: on an RS-485 line a garbled frame would otherwise be logged as real heat-stress
// values. One rule for what comes ahead of the reply: it may start at any of the first max_leading_junk + 1
// bytes, and the earliest start of a frame of ours (our address and function, or our exception) decides. A
// frame of ours whose CRC is wrong is a garbled reply and ends the search; so does a sound exception reply, the
// slave's whole answer. Where no frame of ours starts, what came, less an echo of the request, is judged as it
// stands. `why_not` is "no answer", "exception 2, illegal data address", "reply from slave 5, not slave 1", or
// the check a reply failed ("reply failed its CRC check", … its length check, its count check, its function
// check).
ReplyVerdict judge_reply(QByteArrayView received, std::uint8_t address = 1);
