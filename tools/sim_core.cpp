#include "tools/sim_core.h"

#include "link/serial.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

struct FaultName {
    Fault fault;
    const char *name;
};

constexpr FaultName fault_names[] = {
    {Fault::Ok, "ok"},
    {Fault::Silence, "silence"},
    {Fault::Short, "short"},
    {Fault::Exception, "exception"},
    {Fault::BadCrc, "bad-crc"},
    {Fault::WrongAddress, "wrong-address"},
    {Fault::WrongCount, "wrong-count"},
    {Fault::Garbage, "garbage"},
    {Fault::Late, "late"},
    {Fault::Chunks, "chunks"},
    {Fault::TrailingJunk, "trailing-junk"},
    {Fault::Echo, "echo"},
    {Fault::Noise, "noise"},
};

constexpr int max_repeat = 1000000;

QByteArray with_crc(QByteArray frame)
{
    const std::uint16_t crc = crc16_modbus(frame);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

// Address 1, function 3, byte count and the 13 values, without the CRC.
QByteArray reply_body(const Readings &readings)
{
    QByteArray body("\x01\x03\x34", 3);
    for (double reading : readings) {
        const float value = float(reading);
        std::uint32_t bits;
        static_assert(sizeof bits == sizeof value);
        std::memcpy(&bits, &value, sizeof bits);
        for (int shift = 24; shift >= 0; shift -= 8)
            body.append(char((bits >> shift) & 0xFF));
    }
    return body;
}

std::uint64_t splitmix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Uniform in [0, 1), fixed by its three keys.
double unit_random(std::uint64_t seed, std::uint64_t a, std::uint64_t b)
{
    return double(splitmix(splitmix(splitmix(seed) ^ a) ^ b) >> 11) * 0x1.0p-53;
}

constexpr double two_pi = 6.283185307179586;

} // namespace

QList<Fault> all_faults()
{
    QList<Fault> faults;
    for (const FaultName &f : fault_names)
        faults << f.fault;
    return faults;
}

QString fault_name(Fault fault)
{
    for (const FaultName &f : fault_names) {
        if (f.fault == fault)
            return QString::fromLatin1(f.name);
    }
    return {};
}

std::optional<Fault> parse_fault(QStringView name)
{
    for (const FaultName &f : fault_names) {
        if (name == QLatin1String(f.name))
            return f.fault;
    }
    return std::nullopt;
}

std::optional<QList<Fault>> parse_schedule(QStringView text, QString &error)
{
    QList<Fault> schedule;
    for (QStringView entry : text.split(u',')) {
        entry = entry.trimmed();
        QStringView name = entry;
        int repeat = 1;
        if (const qsizetype star = entry.indexOf(u'*'); star >= 0) {
            name = entry.first(star).trimmed();
            bool ok = false;
            repeat = entry.sliced(star + 1).trimmed().toInt(&ok);
            if (!ok || repeat < 1 || repeat > max_repeat) {
                error = QStringLiteral("bad repeat count in schedule entry \"%1\" (want NAME*N, N from 1 to %2)")
                            .arg(entry)
                            .arg(max_repeat);
                return std::nullopt;
            }
        }
        const std::optional<Fault> fault = parse_fault(name);
        if (!fault) {
            error = name.isEmpty() ? QStringLiteral("empty entry in schedule \"%1\"").arg(text)
                                   : QStringLiteral("unknown fault \"%1\"").arg(name);
            return std::nullopt;
        }
        for (int i = 0; i < repeat; ++i)
            schedule << *fault;
    }
    return schedule;
}

std::optional<Readings> parse_values(QStringView text, QString &error)
{
    const QList<QStringView> parts = text.split(u',');
    if (parts.size() != qsizetype(channel_count)) {
        error =
            QStringLiteral("--values wants %1 comma-separated numbers, got %2").arg(channel_count).arg(parts.size());
        return std::nullopt;
    }
    Readings readings{};
    for (std::size_t k = 0; k < channel_count; ++k) {
        bool ok = false;
        const double value = QLocale::c().toDouble(parts[qsizetype(k)].trimmed(), &ok);
        if (!ok) {
            error = QStringLiteral("value %1 (%2) is not a number: \"%3\"")
                        .arg(k + 1)
                        .arg(data_config[k].short_name)
                        .arg(parts[qsizetype(k)]);
            return std::nullopt;
        }
        if (std::isfinite(value) && std::fabs(value) > double(std::numeric_limits<float>::max())) {
            error = QStringLiteral("value %1 (%2) does not fit a 32-bit float: %3")
                        .arg(k + 1)
                        .arg(data_config[k].short_name)
                        .arg(parts[qsizetype(k)]);
            return std::nullopt;
        }
        readings[k] = value;
    }
    return readings;
}

double Profile::value_at(double seconds) const
{
    for (const ProfileStep &step : steps) {
        if (seconds < step.seconds)
            return step.from + (step.to - step.from) * (seconds / step.seconds);
        seconds -= step.seconds;
    }
    return steps.empty() ? std::nan("") : steps.back().to;
}

std::optional<Profile> parse_profile(QStringView given, QString &error)
{
    const QString expanded = given == QLatin1String("twl-falls") ? QString::fromLatin1(twl_falls) : given.toString();
    const QStringView text = expanded;
    const auto fail = [&](const QString &why) {
        error = QStringLiteral("--profile %1: %2").arg(text, why);
        return std::nullopt;
    };
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0)
        return fail(QStringLiteral("wants CHANNEL:STEPS, such as TWL:250..100@10m,100@5m, or twl-falls"));
    Profile profile{channel_count, {}};
    for (std::size_t c = 0; c < channel_count; ++c) {
        if (text.left(colon).trimmed().compare(data_config[c].short_name, Qt::CaseInsensitive) == 0)
            profile.channel = c;
    }
    if (profile.channel == channel_count)
        return fail(QStringLiteral("no channel \"%1\"").arg(text.left(colon)));
    const auto number = [](QStringView part, double &value) {
        bool ok = false;
        value = QLocale::c().toDouble(part.trimmed(), &ok);
        return ok && std::isfinite(value) && std::fabs(value) <= double(std::numeric_limits<float>::max());
    };
    for (const QStringView step : text.mid(colon + 1).split(u',')) {
        const qsizetype at = step.indexOf(u'@');
        const QStringView values = at < 0 ? step : step.left(at);
        const QStringView time = at < 0 ? QStringView() : step.mid(at + 1).trimmed();
        const qsizetype arrow = values.indexOf(QLatin1String(".."));
        ProfileStep parsed{0, 0, 0};
        const bool values_read =
            arrow < 0 ? number(values, parsed.from) && number(values, parsed.to)
                      : number(values.left(arrow), parsed.from) && number(values.mid(arrow + 2), parsed.to);
        if (!values_read)
            return fail(QStringLiteral("\"%1\" wants a value, or two as A..B, each a finite number").arg(step));
        const double unit = time.endsWith(u's') ? 1 : time.endsWith(u'm') ? 60 : time.endsWith(u'h') ? 3600 : 0;
        if (unit == 0 || !number(time.chopped(1), parsed.seconds) || !(parsed.seconds > 0))
            return fail(QStringLiteral("\"%1\" wants @TIME after the values, a time above 0 with s, m or h").arg(step));
        parsed.seconds *= unit;
        profile.steps.push_back(parsed);
    }
    return profile;
}

QByteArray sound_reply(const Readings &readings, std::uint8_t address)
{
    QByteArray body = reply_body(readings);
    body[0] = char(address);
    return with_crc(body);
}

std::optional<QList<std::uint8_t>> parse_addresses(QStringView text, QString &error)
{
    QList<std::uint8_t> addresses;
    const auto bad = [&](QStringView entry) {
        error = QStringLiteral("slave address \"%1\" is not a number from 1 to 247, nor a range of them").arg(entry);
        return std::nullopt;
    };
    for (QStringView entry : text.split(QLatin1Char(','))) {
        const QList<QStringView> ends = entry.split(QLatin1Char('-'));
        if (ends.size() > 2)
            return bad(entry);
        bool ok_low = false;
        bool ok_high = false;
        const int low = ends.first().trimmed().toInt(&ok_low);
        const int high = ends.last().trimmed().toInt(&ok_high);
        if (!ok_low || !ok_high || low < 1 || high > 247 || low > high)
            return bad(entry);
        for (int address = low; address <= high; ++address) {
            if (addresses.contains(std::uint8_t(address))) {
                error = QStringLiteral("slave address %1 is given twice").arg(address);
                return std::nullopt;
            }
            addresses << std::uint8_t(address);
        }
    }
    return addresses;
}

QByteArray sim_reply(const Readings &readings, Fault fault, std::uint8_t address)
{
    QByteArray body = reply_body(readings);
    body[0] = char(address);
    switch (fault) {
    case Fault::Ok:
    case Fault::Late:
    case Fault::Chunks:
        return with_crc(body);
    case Fault::Silence:
        return {};
    case Fault::Short:
        // One byte missing: the master has to wait out its time-out rather than stop at a length it likes.
        return with_crc(body).first(reply_size - 1);
    case Fault::Exception:
        // Illegal data address, as a device answers when it does not hold all 26 registers.
        return with_crc(QByteArray(1, char(address)).append("\x83\x02", 2));
    case Fault::BadCrc: {
        QByteArray reply = with_crc(body);
        reply[reply_size - 2] = char(reply[reply_size - 2] ^ 0xFF);
        reply[reply_size - 1] = char(reply[reply_size - 1] ^ 0xFF);
        return reply;
    }
    case Fault::WrongAddress:
        body[0] = char(address % 247 + 1);
        return with_crc(body);
    case Fault::WrongCount:
        // Registers counted instead of bytes, with a CRC that matches: only the count gives it away.
        body[2] = char(26);
        return with_crc(body);
    case Fault::Garbage: {
        // Line noise of a full reply's length, so length alone does not reject it; fixed by the readings so
        // the same request gets the same noise.
        QByteArray noise(reply_size, '\0');
        const std::uint64_t key = crc16_modbus(body);
        for (int i = 0; i < reply_size; ++i)
            noise[i] = char(splitmix(key + std::uint64_t(i)) & 0xFF);
        if (noise[1] == char(0x03))
            noise[1] = char(0x30);
        return noise;
    }
    case Fault::TrailingJunk:
        return with_crc(body) + QByteArray("\x00\xFF\xAA\x55", 4);
    case Fault::Echo:
        // A two-wire adapter hears its own request go out.
        return read_request_bytes(address) + with_crc(body);
    case Fault::Noise:
        // The line settling as the instrument's driver takes it over.
        return QByteArray("\x00\xFF", 2) + with_crc(body);
    }
    return {};
}

Readings simulated_readings(std::uint64_t seed, std::uint64_t step)
{
    const double t = double(step);
    // Slow waves with phases fixed by the seed, so each seed is a different day; a "day" is 900 requests.
    auto phase = [seed](int k) { return two_pi * unit_random(seed, 0xFFFF, std::uint64_t(k)); };
    auto wave = [&](double period, int k) { return std::sin(two_pi * t / period + phase(k)); };
    // Sensor jitter, new for every request.
    auto jitter = [&](int k, double size) { return size * (unit_random(seed, step, std::uint64_t(k)) - 0.5); };

    const double day = wave(900, 0);
    const double dry = 27.5 + 5.5 * day + 0.4 * wave(37, 1) + jitter(1, 0.1);
    const double humidity = std::clamp(60.0 - 18.0 * day + 3.0 * wave(53, 2) + jitter(2, 0.4), 5.0, 99.0);

    // Magnus formula for the dew point, Stull's fit for the wet bulb.
    const double gamma = std::log(humidity / 100.0) + 17.625 * dry / (243.04 + dry);
    const double dew = 243.04 * gamma / (17.625 - gamma);
    const double wet = dry * std::atan(0.151977 * std::sqrt(humidity + 8.313659)) + std::atan(dry + humidity) -
                       std::atan(humidity - 1.676331) +
                       0.00391838 * std::pow(humidity, 1.5) * std::atan(0.023101 * humidity) - 4.686035;

    const double globe = dry + 0.8 + 2.2 * (0.5 + 0.5 * day) + 0.3 * wave(29, 3) + jitter(3, 0.1);
    const double wind = std::max(0.0, 2.5 + 1.8 * wave(240, 4) + 0.6 * wave(23, 5) + jitter(4, 0.2));
    const double direction = std::fmod(560.0 + 60.0 * wave(600, 6) + 15.0 * wave(47, 7) + jitter(6, 2.0), 360.0);
    const double pressure = 1013.25 + 4.0 * wave(1800, 8) + 0.3 * wave(61, 9) + jitter(8, 0.1);

    // Steadman's simple form, giving way to Rothfusz's regression where that applies (from 80 F); blended over a
    // few degrees so the reading does not jump where one hands over to the other.
    const double f = dry * 9.0 / 5.0 + 32.0;
    const double r = humidity;
    const double simple_f = 0.5 * (f + 61.0 + (f - 68.0) * 1.2 + r * 0.094);
    const double regression_f = -42.379 + 2.04901523 * f + 10.14333127 * r - 0.22475541 * f * r - 0.00683783 * f * f -
                                0.05481717 * r * r + 0.00122874 * f * f * r + 0.00085282 * f * r * r -
                                0.00000199 * f * f * r * r;
    const double weight = std::clamp((0.5 * (simple_f + f) - 78.0) / 4.0, 0.0, 1.0);
    const double heat_index = ((1.0 - weight) * simple_f + weight * regression_f - 32.0) * 5.0 / 9.0;

    // Wind chill is defined only at 10 C and below, which this site never sees; above that it is the air temperature.
    const double wind_chill = dry;

    const double wbgt_in = 0.7 * wet + 0.3 * globe;
    const double wbgt_out = 0.7 * wet + 0.2 * globe + 0.1 * dry;
    const double twl = std::clamp(300.0 - 12.0 * (wbgt_out - 18.0) + 8.0 * (wind - 2.5), 60.0, 380.0);

    return {globe, wet, dew, twl, heat_index, wbgt_in, wbgt_out, wind_chill, humidity, dry, pressure, wind, direction};
}

std::vector<Emission> reply_plan(const QByteArray &reply, Fault fault, const Timing &timing)
{
    std::vector<Emission> plan;
    if (reply.isEmpty())
        return plan;
    using std::chrono::milliseconds;
    std::chrono::nanoseconds start = fault == Fault::Late ? milliseconds(timing.late_ms) : milliseconds(0);
    if (timing.pace_request)
        start += wire_time(int(read_request.size()));
    const int pieces = fault == Fault::Chunks ? std::clamp(timing.chunks, 1, int(reply.size())) : 1;

    int begin = 0;
    for (int piece = 0; piece < pieces; ++piece) {
        // The first pieces take the remainder, so no piece is more than one byte longer than another.
        const int length = int(reply.size()) / pieces + (piece < int(reply.size()) % pieces ? 1 : 0);
        const std::chrono::nanoseconds gap = milliseconds(std::int64_t(timing.chunk_gap_ms) * piece);
        if (timing.pace) {
            // Each byte is handed over when a real line would have finished carrying it.
            for (int i = begin; i < begin + length; ++i)
                plan.push_back({start + gap + wire_time(i + 1), reply.mid(i, 1)});
        } else {
            plan.push_back({start + gap, reply.mid(begin, length)});
        }
        begin += length;
    }
    return plan;
}

QByteArray slave_answer(QByteArrayView request, const Readings &readings)
{
    const char function = request[1];
    const auto exception = [function, request](char code) {
        return with_crc(QByteArray(1, request[0]).append(char(function | 0x80)).append(code));
    };
    if (function != 0x03 || request.size() != 8)
        return exception(0x01);
    const int start = (std::uint8_t(request[2]) << 8) | std::uint8_t(request[3]);
    const int count = (std::uint8_t(request[4]) << 8) | std::uint8_t(request[5]);
    const int registers = int(channel_count) * 2;
    if (count < 1 || count > 125 || start + count > registers)
        return exception(0x02);
    const QByteArray body = reply_body(readings);
    // Register r is bytes 3 + 2r and 4 + 2r of the full reply's body.
    return with_crc(QByteArray(1, request[0]).append(char(0x03)).append(char(count * 2)) +
                    body.mid(3 + 2 * start, 2 * count));
}

namespace {
// How long a request of Modbus's public function `function` is, from its first `bytes`: 0 for a function code
// that no master sends (or a reply's, with the top bit set), -1 while the bytes that tell have not come yet.
// A slave on a line tells where a request ends from its function, since it cannot know the gaps between them.
qsizetype request_length(QByteArrayView bytes)
{
    // Counted from the byte at `at`: so many bytes beyond it, plus `fixed`.
    const auto counted = [&bytes](qsizetype at, qsizetype fixed) -> qsizetype {
        return bytes.size() <= at ? -1 : fixed + std::uint8_t(bytes[at]);
    };
    switch (std::uint8_t(bytes[1])) {
    case 7:  // read exception status
    case 11: // get comm event counter
    case 12: // get comm event log
    case 17: // report server id
        return 4;
    case 24: // read FIFO queue
        return 6;
    case 43: // encapsulated interface (read device identification)
        return 7;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8: // diagnostics, with one data word
        return 8;
    case 22: // mask write register
        return 10;
    case 15:
    case 16:
        // Address, function, start, count, byte count, the data, CRC.
        return counted(6, 9);
    case 20:
    case 21:
        // Address, function, byte count, the sub-requests, CRC.
        return counted(2, 5);
    case 23:
        // Address, function, read start and count, write start and count, byte count, the data, CRC.
        return counted(10, 13);
    default:
        return 0;
    }
}

bool sound_crc(QByteArrayView frame)
{
    const std::uint16_t crc = crc16_modbus(frame.first(frame.size() - 2));
    return std::uint8_t(frame[frame.size() - 2]) == (crc & 0xFF) && std::uint8_t(frame[frame.size() - 1]) == crc >> 8;
}

// What starts `bytes`: the length of a whole request with a sound CRC; 0 when no request can start there,
// whatever comes next; -1 when the bytes still to come decide it.
qsizetype request_at(QByteArrayView bytes)
{
    if (bytes.size() < 2)
        return -1;
    // Addresses above 247 are reserved.
    if (std::uint8_t(bytes[0]) > 247)
        return 0;
    const qsizetype length = request_length(bytes);
    if (length <= 0)
        return length;
    if (length > bytes.size())
        return -1;
    return sound_crc(bytes.first(length)) ? length : 0;
}
} // namespace

QList<QByteArray> RequestScanner::feed(QByteArrayView bytes, QByteArray *ignored)
{
    pending_.append(bytes.data(), bytes.size());
    QList<QByteArray> found;
    for (;;) {
        // The first whole request wins; an earlier start that the next bytes could still make one is noise
        // then, as the request behind it shows.
        qsizetype undecided = -1;
        qsizetype at = 0;
        qsizetype length = 0;
        for (; at < pending_.size(); ++at) {
            length = request_at(QByteArrayView(pending_).sliced(at));
            if (length > 0)
                break;
            if (length < 0 && undecided < 0)
                undecided = at;
        }
        if (length <= 0) {
            const qsizetype keep = undecided < 0 ? 0 : pending_.size() - undecided;
            if (ignored)
                ignored->append(pending_.first(pending_.size() - keep));
            pending_ = pending_.last(keep);
            return found;
        }
        if (ignored)
            ignored->append(pending_.first(at));
        found << pending_.mid(at, length);
        pending_.remove(0, at + length);
    }
}
