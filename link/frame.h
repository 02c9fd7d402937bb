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

QByteArray read_request_bytes();

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF); the wire carries it low byte first.
std::uint16_t crc16_modbus(QByteArrayView bytes);

// Big-endian IEEE-754 binary32 at `bytes`, widened exactly to double.
double decode_reading(const char *bytes);

// The 13 readings of a sound reply, in table order; nothing for anything else.
std::optional<Readings> accept_and_decode(QByteArrayView reply);

// What may come back ahead of the reply: our own request, echoed by a two-wire adapter, and a few bytes of
// noise as the line turns round.
inline constexpr int max_leading_junk = 16;

// Where the reply stands in the bytes that have come back after a request, searched from the start.
struct ReplySearch {
    qsizetype frame_at = -1; // a sound frame starts here; -1 for none yet
    qsizetype more = 0;      // bytes still to come before one could be complete; 0 when none can any more
};

// A sound frame may start at any of the first max_leading_junk + 1 bytes. A frame whose address, function
// and count are right but whose CRC is not is a garbled reply, and ends the search; so does a sound exception
// reply, the slave's whole answer.
ReplySearch find_reply(QByteArrayView received);

// Why acceptance does not take what came back after a request, in a few words for the operator: "no answer",
// "exception 2, illegal data address", "reply from slave 5, not slave 1", or the check a reply failed
// ("reply failed its CRC check", … its length check, its count check, its function check).
QString why_rejected(QByteArrayView received);
