/*
 * Turns the command line into a ServeConfig, opens a line and hands both to serve(), which does
 * the work until it returns or throws. main() goes through fixed stages: parse, answer --help or
 * --version, build one SlaveConfig per address, apply the per-slave options to them, then set
 * count, timing and logging. The line is opened after all that, so a bad argument ends the program
 * before a device is touched. Argument errors leave through usage_error() with status 2, while
 * line failures return 1.
 */
#include "tools/sim_core.h"
#include "tools/sim_line.h"
#include "tools/sim_pty.h"
#include "tools/sim_serve.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Printed after Qt's own option list by --help. The defaults, sizes and times in it are plain
// text, so a change to Timing, the fault names, the reply layout or the exit codes has to be
// carried over here by hand.
const char *const more_help = R"(
It plays the heat-stress instrument: slave 1 (or the --address list) on a
Modbus RTU line at 9600 8N1.
It holds 13 big-endian 32-bit floats in holding registers 0-25 (register 2k is
the high half of float k), in the monitor's channel order:
  GLB WET DEW TWL HI WBGT OWBGT WCI HUMI DRY ATM WS WD
The monitor's read request, 01 03 00 00 00 1A C4 01, gets a 57-byte reply, or
the fault chosen below. It answers any other master as a Modbus slave does:
  function 3, any start and count inside registers 0-25   those registers
  function 3 outside them, or a count of 0 or over 125    exception 2
                                                          (illegal data address)
  any other public function (1, 2, 4-8, 11, 12, 15-17,    exception 1
  20-24, 43)                                              (illegal function)
  another slave address, or a request whose CRC is wrong  no reply
Faults apply to the monitor's own request only. It finds where a request ends
by its function, so a function code outside those is noise to it, as is
anything else that is not a whole request; after noise it picks up the next
request in the byte stream.

Where it serves:
  (default), --pty  a new pseudo-terminal; the first line of standard output is
                    "varnek-sim: serving on /dev/pts/N". Open that path as the
                    serial port (tests, or any master that takes a device path).
  --device PATH     an existing serial device at 9600 8N1: a USB adapter on the
                    RS-485 line, or one end of a null-modem pair.

Readings:
  Without --values, a plausible set that drifts a little with every request
  (temperatures about 20-35 C, humidity 40-80 %, pressure near 1013 hPa, wind,
  TWL about 150-300 W/m2). The same --seed gives the same sequence.
  --values v1,...,v13 sends the same 13 numbers every time, in the order above;
  nan, inf and -inf are allowed.

Profiles:
  --profile CH:STEPS makes channel CH (its short name above, any case) follow
  a course over time instead, counted from the first request on the line and
  held at its last value after its end. STEPS are comma-separated, each
  A..B@TIME (from A to B in a straight line over TIME) or A@TIME (A held for
  TIME); TIME is a number with s, m or h. Give it for each channel that
  should move; given again for a channel, the last one counts.
  --profile twl-falls stands for TWL:250..100@10m,100@5m,100..250@10m:
  TWL from Unrestricted through Buffer into Withdrawal and back, which raises
  and clears the alarms of the logger and the trend.
    varnek-sim --profile twl-falls
    varnek-sim --profile TWL:150@1m,130@3m,150@6m --profile WBGT:26..31@1h

Faults (for --fault and --schedule):
  ok             a sound reply
  silence        no reply at all
  short          the sound reply without its last byte (56 bytes)
  exception      Modbus exception reply 01 83 02 + CRC (illegal data address)
  bad-crc        the sound reply with both CRC bytes inverted
  wrong-address  the reply of slave 2 instead of 1 (with a matching CRC)
  wrong-count    byte count 26 instead of 52 (with a matching CRC)
  garbage        57 bytes of line noise whose byte 1 is never 3
  late           the sound reply, sent --late-ms after the request; the default
                 2500 ms misses the monitor's 2 s read, so the reply lands in
                 the next poll
  chunks         the sound reply in --chunks pieces, --chunk-gap-ms apart
  trailing-junk  the sound reply followed by 4 junk bytes 00 FF AA 55; a master
                 that reads exactly 57 bytes takes the reply and leaves the junk
                 queued
  echo           the request echoed back, then the sound reply, as a two-wire
                 RS-485 adapter that hears itself delivers it
  noise          two stray bytes 00 FF, then the sound reply, as a line
                 turnaround can leave them
  --pace spaces the bytes of every reply as the wire would (10 bits per byte,
  1.04 ms; 59.4 ms for a sound reply), on top of late and chunks.
  --pace-request answers 8.3 ms later, when the 8-byte request would have come
  in over such a line; a pty hands it over at once. With both, a sound reply's
  last byte goes out 67.7 ms after the request was written, as on the wire.

Schedule:
  Fault names separated by commas; NAME*N stands for N entries of NAME. Each
  request takes the next entry, and the list starts over when it runs out:
    --schedule ok*3,silence,bad-crc   ok ok ok silence bad-crc ok ok ok ...
  --fault NAME is the schedule of that one fault. A request with the fault
  silence counts as handled for --count; so does every request for slave 1,
  but only the monitor's own read takes an entry of the schedule.

Several slaves:
  --address 1,2,5-7 plays an instrument at each of these addresses on the one
  line, as on an RS-485 bus; each answers its own requests with its own
  readings (slave N's seed is --seed + N - 1, so slave 1 keeps --seed) and its
  own place in its schedule. --values, --fault and --schedule apply to every
  slave, or with "N:" ahead of the value to slave N alone (so does --profile,
  as in --profile 2:TWL:130@10m); they may be given
  more than once:
    varnek-sim --address 1-4 --fault 3:silence --schedule 2:ok*5,bad-crc
  A wrong-address reply comes from the next address (247 wraps to 1).

Standard error: a start line and a closing count of requests handled; with
--verbose also each request with the bytes sent and when the last went out,
and any bytes ignored; --quiet keeps only errors.
Exit status: 0 after --count requests, 1 when the line cannot be opened or
fails, 2 for bad arguments.

Examples:
  varnek-sim                                  simulated readings on a new pty
  varnek-sim --values 31.5,24.2,21.8,215,33.9,26.6,26.2,30.1,55,30.1,1013.25,1.8,225
  varnek-sim --schedule ok*4,late,ok,chunks --chunks 5 --verbose
  varnek-sim --profile twl-falls              TWL through the zones and back
  varnek-sim --pace --pace-request --count 100   100 exchanges at true line speed on a pty
  varnek-sim --device /dev/ttyUSB1 --fault bad-crc
Trying the monitor: its port dialog lists only ports the system reports, and a
pseudo-terminal is not one of them. Join two serial adapters with a null-modem
cable (or load a virtual null-modem pair), run
  varnek-sim --device /dev/ttyUSB1 --verbose
on one end, then start varnek and pick the other end (ttyUSB0) in its dialog.
)";

// Ends the process and does not return, so callers, including the lambdas in main(), may go on to
// use the value they have just tested without a return of their own.
[[noreturn]] void usage_error(const QString &message)
{
    QTextStream err(stderr);
    err << "varnek-sim: " << message << "\nTry 'varnek-sim --help' for more information." << Qt::endl;
    std::exit(2);
}

// Both bounds are inclusive, and the fallback is returned as it is, without a range check. With a
// low bound of 2, "1" is refused just as "two" or an empty value is, and the message names the
// allowed range. Where an option is given more than once, the parser's value() yields the last
// one.
int int_option(const QCommandLineParser &parser, const QString &name, int low, int high, int fallback)
{
    if (!parser.isSet(name))
        return fallback;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < low || value > high)
        usage_error(QStringLiteral("--%1 wants a whole number from %2 to %3, not \"%4\"")
                        .arg(name)
                        .arg(low)
                        .arg(high)
                        .arg(parser.value(name)));
    return value;
}

// Has no range of its own: whatever fits 64 bits is accepted, including 0, and a larger number
// fails the conversion and ends in the usage error.
std::uint64_t uint64_option(const QCommandLineParser &parser, const QString &name, std::uint64_t fallback)
{
    if (!parser.isSet(name))
        return fallback;
    bool ok = false;
    const qulonglong value = parser.value(name).toULongLong(&ok);
    if (!ok)
        usage_error(QStringLiteral("--%1 wants a whole number from 0, not \"%2\"").arg(name, parser.value(name)));
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to exist before the arguments are fetched below, since QCoreApplication::arguments()
    // takes them from this object.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("varnek-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VARNEK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Instrument simulator for the varnek monitor."));
    const QCommandLineOption help_option = parser.addHelpOption();
    const QCommandLineOption version_option = parser.addVersionOption();
    // The defaults are named in these texts but not registered with the parser, so they have to
    // agree with Timing, ServeConfig and the fallbacks passed below. The "[N:]" options are read
    // with values(), which keeps each occurrence in order; the others use the last one given.
    parser.addOptions({
        {"pty", "Serve on a new pseudo-terminal and print its path (the default)."},
        {"device", "Serve on the serial device <path> at 9600 8N1.", "path"},
        {"address", "Serve these slave addresses, such as 1,2,5-7 (default 1; see Several slaves).", "list"},
        {"values", "Send these 13 readings, comma-separated, in channel order.", "[N:]v1,...,v13"},
        {"seed", "Seed of the simulated readings (default 1).", "n"},
        {"profile", "Play this channel's course over time (see Profiles).", "[N:]CH:steps"},
        {"fault", "Answer each of the monitor's reads with this fault (see Faults).", "[N:]name"},
        {"schedule", "Cycle through these faults, one per monitor read (see Schedule).", "[N:]list"},
        {"late-ms", "Delay of the late fault in milliseconds (default 2500).", "ms"},
        {"chunks", "Number of pieces of the chunks fault, 2 to 57 (default 3).", "n"},
        {"chunk-gap-ms", "Pause between the pieces of the chunks fault (default 20).", "ms"},
        {"pace", "Space the bytes of each reply as a 9600-baud 8N1 line does."},
        {"pace-request", "Answer when the request would have come in over a 9600-baud line."},
        {"count", "Stop after <n> requests (default 0: serve until killed).", "n"},
        {"quiet", "Write nothing to standard error but errors."},
        {"verbose", "Log each request and reply to standard error."},
    });

    // parse() only records what was given, unlike process(), which would act on errors, --help and
    // --version by itself. That keeps the exit status of 2 and the longer help under this
    // function's control. Errors come first, so an unknown option is refused even beside --help.
    if (!parser.parse(QCoreApplication::arguments()))
        usage_error(parser.errorText());
    // addHelpOption() also registers help-all, which gets the same text here.
    if (parser.isSet(help_option) || parser.isSet(QStringLiteral("help-all"))) {
        // The usage line would otherwise name the program by the path it was started with.
        QString text = parser.helpText();
        // Replaces everything ahead of " [options]", so "Usage: ./build/varnek-sim [options]"
        // becomes "Usage: varnek-sim [options]".
        text.replace(0, text.indexOf(QLatin1String(" [options]")), QStringLiteral("Usage: varnek-sim"));
        QTextStream(stdout) << text << more_help;
        return 0;
    }
    if (parser.isSet(version_option)) {
        QTextStream(stdout) << "varnek-sim " << VARNEK_VERSION << Qt::endl;
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        usage_error(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));

    ServeConfig config;
    QString error;
    if (parser.isSet("pty") && parser.isSet("device"))
        usage_error(QStringLiteral("--pty and --device exclude each other"));
    if (parser.isSet("quiet") && parser.isSet("verbose"))
        usage_error(QStringLiteral("--quiet and --verbose exclude each other"));
    // Without --address the simulator plays slave 1 alone.
    QList<std::uint8_t> addresses{sim_address};
    if (parser.isSet("address")) {
        const auto parsed = parse_addresses(parser.value("address"), error);
        if (!parsed)
            usage_error(error);
        addresses = *parsed;
    }
    const std::uint64_t seed = uint64_option(parser, "seed", 1);
    // ServeConfig starts out with one default slave, which has to go before the requested ones are
    // added.
    config.slaves.clear();
    // The seed is offset by the address so that slaves on one bus do not show identical readings:
    // with --seed 10, slave 1 gets 10 and slave 3 gets 12. Each slave starts with a schedule of
    // the single entry ok, which keeps the schedule non-empty for serve().
    for (std::uint8_t address : addresses)
        config.slaves.push_back(SlaveConfig{address, std::nullopt, seed + address - 1, {Fault::Ok}, {}});

    // Each of these options is for every slave, or with "N:" ahead of its value for slave N alone; the latter
    // wins whatever the order.
    const auto for_slaves = [&](const QString &option, const auto &apply) {
        // The first pass applies values without a number, the second those with one. For "--fault
        // 3:silence --fault late", pass 0 sets late on each slave and pass 1 then puts silence on
        // slave 3. Within a pass the command-line order holds, so a later value replaces an
        // earlier one.
        for (int pass = 0; pass < 2; ++pass) {
            for (const QString &given : parser.values(option)) {
                const qsizetype colon = given.indexOf(QLatin1Char(':'));
                bool numbered = false;
                // Only a whole number before the first colon counts as an address. "2:TWL:130@10m"
                // gives slave 2 and "TWL:130@10m", while in "TWL:130@10m" the text before the
                // colon is no number, so the value stays whole. A colon at the very start is left
                // for the option's own parser to judge.
                const int address = colon > 0 ? given.left(colon).toInt(&numbered) : 0;
                if (numbered != (pass == 1))
                    continue;
                const QString value = numbered ? given.mid(colon + 1) : given;
                bool found = false;
                for (SlaveConfig &slave : config.slaves) {
                    // The address is compared as an int, not narrowed to a byte first, so 300
                    // matches nothing instead of passing for slave 44.
                    if (!numbered || slave.address == address) {
                        apply(slave, value);
                        found = true;
                    }
                }
                // A number that names no configured slave is an error, so a typing slip cannot
                // quietly leave an option without effect.
                if (!found)
                    usage_error(QStringLiteral("--%1 %2: slave %3 is not among the --address list")
                                    .arg(option, given)
                                    .arg(address));
            }
        }
    };
    // Parsing happens inside the callback, once for each slave the value reaches. The shared error
    // text is filled by the parser and used at once.
    for_slaves("values", [&](SlaveConfig &slave, const QString &value) {
        slave.values = parse_values(value, error);
        if (!slave.values)
            usage_error(error);
    });
    for_slaves("profile", [&](SlaveConfig &slave, const QString &value) {
        const std::optional<Profile> profile = parse_profile(value, error);
        if (!profile)
            usage_error(error);
        // A channel given again follows its latest course.
        slave.profiles.erase(std::remove_if(slave.profiles.begin(), slave.profiles.end(),
                                            [&](const Profile &p) { return p.channel == profile->channel; }),
                             slave.profiles.end());
        // Added after the old course for this channel is removed, so a slave holds at most one
        // profile per channel and their order does not matter when serve() applies them.
        slave.profiles.push_back(*profile);
    });
    for_slaves("fault", [&](SlaveConfig &slave, const QString &value) {
        const std::optional<Fault> fault = parse_fault(value);
        if (!fault)
            usage_error(QStringLiteral("unknown fault \"%1\"").arg(value));
        // A single fault is stored as a schedule of one entry, so serve() needs no separate case
        // for it.
        slave.schedule = {*fault};
    });
    // Runs after the fault option, so for a slave that both reach, the schedule replaces the
    // fault. With "--address 1-4 --fault silence --schedule 2:ok*5,bad-crc", slaves 1, 3 and 4
    // stay silent and slave 2 follows its list.
    for_slaves("schedule", [&](SlaveConfig &slave, const QString &value) {
        const std::optional<QList<Fault>> schedule = parse_schedule(value, error);
        if (!schedule)
            usage_error(error);
        slave.schedule = *schedule;
    });
    // With one slave the schedule would simply hide the fault, so the pair is refused. With
    // several slaves the two can apply to different ones and are allowed together.
    if (parser.isSet("fault") && parser.isSet("schedule") && config.slaves.size() == 1)
        usage_error(QStringLiteral("--fault and --schedule exclude each other"));
    // From here on the current members serve as fallbacks, so these defaults are set in
    // ServeConfig and Timing alone.
    config.count = uint64_option(parser, "count", config.count);
    config.timing.late_ms = int_option(parser, "late-ms", 0, 3600000, config.timing.late_ms);
    // A split needs at least two pieces, and more pieces than the reply has bytes would leave some
    // of them empty.
    config.timing.chunks = int_option(parser, "chunks", 2, reply_size, config.timing.chunks);
    config.timing.chunk_gap_ms = int_option(parser, "chunk-gap-ms", 0, 3600000, config.timing.chunk_gap_ms);
    config.timing.pace = parser.isSet("pace");
    config.timing.pace_request = parser.isSet("pace-request");
    // --quiet and --verbose were refused together above, so the order of these tests does not
    // matter.
    config.chatter = parser.isSet("quiet")     ? Chatter::Quiet
                     : parser.isSet("verbose") ? Chatter::Verbose
                                               : Chatter::Normal;

    // Declared outside the try block because the handler at the end still asks the line for its
    // path.
    std::unique_ptr<Line> line;
    // A pseudo-terminal is the fallback, so --pty itself changes nothing here; it matters only for
    // the check against --device.
    if (parser.isSet("device")) {
        line = open_serial_line(parser.value("device"), error);
        if (!line) {
            QTextStream(stderr) << "varnek-sim: cannot open " << parser.value("device") << ": " << error << Qt::endl;
            return 1;
        }
    } else {
        line = open_pty_line(error);
        if (!line) {
            QTextStream(stderr) << "varnek-sim: cannot make a pseudo-terminal: " << error << Qt::endl;
            return 1;
        }
    }

    // A script or test waits for this line to learn where to connect, so it must not sit in a buffer.
    if (!parser.isSet("device") || config.chatter != Chatter::Quiet) {
        // The path of a new pseudo-terminal cannot be known beforehand, so it is printed even with
        // --quiet. With --device the caller chose the path, and --quiet suppresses the line.
        std::printf("varnek-sim: serving on %s\n", qPrintable(line->path()));
        std::fflush(stdout);
    }
    // Sums up the final settings, one line per slave, after numbered and general options have been
    // merged, so it shows what each slave will really do.
    if (config.chatter != Chatter::Quiet) {
        QTextStream err(stderr);
        for (const SlaveConfig &slave : config.slaves) {
            QStringList faults;
            // The schedule is listed with repeats written out: ok*3,silence appears as
            // ok,ok,ok,silence.
            for (Fault fault : slave.schedule)
                faults << fault_name(fault);
            err << "varnek-sim: ";
            if (config.slaves.size() > 1)
                err << "slave " << slave.address << ": ";
            err << "answering with "
                << (slave.values ? QStringLiteral("fixed readings")
                                 : QStringLiteral("simulated readings (seed %1)").arg(slave.seed));
            // Named separately because these channels depart from the fixed or simulated readings
            // just announced.
            for (const Profile &profile : slave.profiles)
                err << ", " << data_config[profile.channel].short_name << " on a profile";
            err << ", faults " << faults.join(QLatin1Char(',')) << (config.timing.pace ? ", paced" : "")
                << (config.timing.pace_request ? ", after the request's wire time" : "") << Qt::endl;
        }
    }

    try {
        // Returns once --count requests are handled; with a count of 0 the loop has no end of its
        // own, and a LineError is the way out of the call.
        serve(*line, config);
    } catch (const LineError &e) {
        QTextStream(stderr) << "varnek-sim: " << line->path() << ": " << e.what() << Qt::endl;
        // Uses the same status as a line that could not be opened, so a script can tell line
        // trouble (1) from bad arguments (2).
        return 1;
    }
    return 0;
}
