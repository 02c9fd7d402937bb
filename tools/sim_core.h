#pragma once

#include "link/frame.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// What the simulated instrument does with one request. Late and Chunks send sound bytes, only their timing
// is off; Echo and Noise put bytes ahead of a sound reply, as a two-wire adapter and a line turnaround do;
// every other fault sends bytes a careful master must not take as readings.
enum class Fault {
    Ok,
    Silence,
    Short,
    Exception,
    BadCrc,
    WrongAddress,
    WrongCount,
    Garbage,
    Late,
    Chunks,
    TrailingJunk,
    Echo,
    Noise,
};

// Every fault in the order the help lists them.
QList<Fault> all_faults();
QString fault_name(Fault fault);
// Name as written on the command line ("bad-crc"), or nothing.
std::optional<Fault> parse_fault(QStringView name);

// "ok*3,silence,bad-crc": comma-separated fault names, each optionally repeated with *N. On failure nothing,
// and `error` says which entry is wrong.
std::optional<QList<Fault>> parse_schedule(QStringView text, QString &error);

// Thirteen comma-separated numbers (nan and inf allowed), in table order. On failure nothing, and `error` says why.
std::optional<Readings> parse_values(QStringView text, QString &error);

// One stretch of a profile: from a value to another in a straight line over `seconds`, or held where both are one.
struct ProfileStep {
    double from;
    double to;
    double seconds;
};

// A channel's course over time, played from the first request on.
struct Profile {
    std::size_t channel;
    std::vector<ProfileStep> steps;

    // The channel's value `seconds` after the profile began; after its end, the value it ended at.
    double value_at(double seconds) const;
};

// The profile `twl-falls` stands for: TWL through Buffer into Withdrawal, held there, and back.
inline constexpr const char *twl_falls = "TWL:250..100@10m,100@5m,100..250@10m";

// "CHANNEL:STEP,STEP,...", a channel's short name (any case) and its steps in order, each "A..B@TIME" (from A to B
// over TIME) or "A@TIME" (A held for TIME), TIME a number with s, m or h; or "twl-falls". On failure nothing, and
// `error` says what is wrong.
std::optional<Profile> parse_profile(QStringView text, QString &error);

// Slave 1's address on the line, the instrument's own; a bus of them has others.
inline constexpr std::uint8_t sim_address = 1;

// The instrument's reply frame for `readings`: `address`, function 3, byte count 52, the 13 values as binary32
// (narrowed as the instrument holds them), CRC.
QByteArray sound_reply(const Readings &readings, std::uint8_t address = sim_address);

// The bytes the instrument at `address` puts on the line for `readings` under `fault` (empty for silence).
// Values are narrowed to binary32 as the instrument holds them; wrong-address answers as the next address.
QByteArray sim_reply(const Readings &readings, Fault fault, std::uint8_t address = sim_address);

// "1,2,5-7": slave addresses from 1 to 247, each at most once, in the order given. On failure nothing, and
// `error` says which entry is wrong.
std::optional<QList<std::uint8_t>> parse_addresses(QStringView text, QString &error);

// A plausible, slowly drifting set of readings for the `step`-th request: the same seed and step always give
// the same set, and neighbouring steps differ only a little.
Readings simulated_readings(std::uint64_t seed, std::uint64_t step);

struct Timing {
    int late_ms = 2500; // beyond the monitor's 2 s read, so the reply lands in the next poll
    int chunks = 3;
    int chunk_gap_ms = 20;
    bool pace = false; // space the bytes as a 9600-baud 8N1 line does
    // Answer only once the request would have come in over such a line: a pty hands it over at once, so
    // without this a paced exchange on a pty is 8.3 ms shorter than on the wire.
    bool pace_request = false;
};

// One write: `bytes` go out `at` after the request has arrived.
struct Emission {
    std::chrono::nanoseconds at;
    QByteArray bytes;
};

// How `reply` goes out for `fault`: its writes with their times after the request, in order.
std::vector<Emission> reply_plan(const QByteArray &reply, Fault fault, const Timing &timing);

// What the slave `request` is for answers to it, a whole RTU frame whose CRC has been checked, when its 26 holding
// registers hold `readings`: a function-3 read inside them gets those registers; a read outside them (or of
// 0 or more than 125) exception 2, any other function exception 1.
QByteArray slave_answer(QByteArrayView request, const Readings &readings);

// Finds requests in a byte stream that may hold noise or other slaves' traffic, as a slave on a shared line
// does: a request is an RTU frame of one of Modbus's public functions with a sound CRC, for any address;
// everything else is passed over.
class RequestScanner {
public:
    // Takes the next bytes from the line and returns the whole requests they completed, in order. Bytes that
    // can no longer be part of a request are appended to `ignored` when it is given.
    QList<QByteArray> feed(QByteArrayView bytes, QByteArray *ignored = nullptr);

private:
    QByteArray pending_;
};
