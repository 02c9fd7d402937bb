/*
 * Checks the instrument simulator at two levels: its functions called directly, and its executable
 * started as a separate process and spoken to over a pseudo-terminal. The direct tests cover
 * building a reply, planning its writes, finding requests in a byte stream, answering them, and
 * parsing schedules, values and profiles. The process tests then use libmodbus or the monitor's
 * own link code as the master. Expected frames mostly come from sound() or with_crc(), and
 * `sample` is the shared set of readings behind them. Each method ending in _data fills the rows
 * for the test of the same name.
 */
#include "link/frame.h"
#include "link/serial.h"
#include "tests/support/pty_pair.h"
#include "tests/support/reply_frame.h"
#include "tests/support/sim_process.h"
#include "tools/sim_core.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

// Declared to Qt's meta-type system so that both can be column types in addColumn() and QFETCH().
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Timing)

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Values that survive the trip through binary32 bit for bit, among them the awkward ones.
const Readings sample = {31.5, 24.25, 18.0, 220.5, 33.75, 27.5, 28.0, -0.0, 55.5, 30.25, 1013.25, 0x1p-149, 270.0};

// Comparing bit patterns tells -0.0 from 0.0, which compare equal as doubles, and leaves no room
// for the tolerance QCOMPARE allows between doubles.
quint64 bits_of(double d)
{
    quint64 b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// Narrows each reading to binary32 before framing, so a value that binary32 cannot hold is rounded
// here as it would be in the instrument.
QByteArray sound(const Readings &readings)
{
    float values[13];
    for (std::size_t k = 0; k < channel_count; ++k)
        values[k] = float(readings[k]);
    return reply_frame(values);
}

// Modbus RTU sends the CRC low byte first, unlike the register contents, which go high byte first.
// The frame is taken by value, so the caller's array stays without the CRC.
QByteArray with_crc(QByteArray frame)
{
    const std::uint16_t crc = crc16_modbus(frame);
    return frame.append(char(crc & 0xFF)).append(char(crc >> 8));
}

// Gives the readings in the form --values takes. Seventeen significant digits are enough for any
// double to be read back unchanged, so the simulator starts from the same bits as the test.
QString values_text(const Readings &readings)
{
    QStringList texts;
    for (double v : readings) {
        // The C library's text keeps the sign of -0, which Qt's number texts drop.
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", v);
        texts << QString::fromLatin1(text);
    }
    return texts.join(QLatin1Char(','));
}

// An exit_code of -1 stands for a run that timed out or ended by a crash, so it cannot be taken
// for the 0 or 2 the tests expect.
struct Run {
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};

// For runs that end by themselves, such as --help or a refused option. One that is still going
// after ten seconds is killed and returned with exit_code -1 and no output.
Run run_sim(const QStringList &arguments)
{
    QProcess sim;
    sim.start(QStringLiteral(VARNEK_SIM_PATH), arguments);
    Run run;
    if (!sim.waitForFinished(10000)) {
        sim.kill();
        // Reaps the killed process before `sim` is destroyed, as QProcess complains when it is
        // destroyed while its process still runs.
        sim.waitForFinished();
        return run;
    }
    // exitCode() means something for a normal exit alone, so a crash is mapped to -1 first.
    run.exit_code = sim.exitStatus() == QProcess::NormalExit ? sim.exitCode() : -1;
    run.out = sim.readAllStandardOutput();
    run.err = sim.readAllStandardError();
    return run;
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data is not a test
// itself: it runs before its namesake, which is then called once for each row.
class TestSim : public QObject {
    Q_OBJECT
private slots:
    void reply_bytes_data();
    void reply_bytes();
    void sound_reply_is_the_instruments_frame();
    void exception_reply_is_the_modbus_one();
    void writes_of_a_reply_data();
    void writes_of_a_reply();
    void scanner_data();
    void scanner();
    void slave_answer_data();
    void slave_answer();
    void answers_a_modbus_master_data();
    void answers_a_modbus_master();
    void schedule_data();
    void schedule();
    void fault_names_round_trip();
    void values_data();
    void values();
    void simulated_readings_are_plausible_and_drift_slowly();
    void simulated_readings_follow_the_seed();
    void command_line_data();
    void command_line();
    void serves_a_request_on_its_own_pty();
    void serves_several_slaves_each_its_own();
    void profile_data();
    void profile();
    void plays_a_profile_over_time();
};

// The sizes follow from a sound frame of 57 bytes: address, function and byte count, then 52 bytes
// of registers and 2 of CRC. An echo puts the 8-byte request ahead of it, giving 65 with the frame
// at 8. Noise adds 2 bytes in front, giving 59 with the frame at 2, and trailing junk adds 4
// behind, giving 61 with the frame still at 0.
void TestSim::reply_bytes_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("accepted");
    // 57 bytes with function 3: a master that looks no further than that takes it.
    QTest::addColumn<bool>("shaped");

    // Where the link's exchange finds a sound frame in these bytes, or -1.
    QTest::addColumn<int>("found_at");

    QTest::newRow("ok") << Fault::Ok << 57 << true << true << 0;
    QTest::newRow("late") << Fault::Late << 57 << true << true << 0;
    QTest::newRow("chunks") << Fault::Chunks << 57 << true << true << 0;
    QTest::newRow("silence") << Fault::Silence << 0 << false << false << -1;
    QTest::newRow("short") << Fault::Short << 56 << false << false << -1;
    QTest::newRow("exception") << Fault::Exception << 5 << false << false << -1;
    QTest::newRow("bad-crc") << Fault::BadCrc << 57 << false << true << -1;
    QTest::newRow("wrong-address") << Fault::WrongAddress << 57 << false << true << -1;
    QTest::newRow("wrong-count") << Fault::WrongCount << 57 << false << true << -1;
    QTest::newRow("garbage") << Fault::Garbage << 57 << false << false << -1;
    QTest::newRow("trailing-junk") << Fault::TrailingJunk << 61 << false << false << 0;
    QTest::newRow("echo") << Fault::Echo << 65 << false << false << 8;
    QTest::newRow("noise") << Fault::Noise << 59 << false << false << 2;
}

// Judges the same bytes three ways: by shape alone, as a reply that must be the frame and nothing
// else, and as a stretch in which a sound frame may lie anywhere.
void TestSim::reply_bytes()
{
    QFETCH(Fault, fault);
    QFETCH(int, size);
    QFETCH(bool, accepted);
    QFETCH(bool, shaped);
    QFETCH(int, found_at);

    const QByteArray reply = sim_reply(sample, fault);
    QCOMPARE(reply.size(), size);
    // The size is tested first because the silence row has an empty reply, where reply[1] would be
    // out of range.
    QCOMPARE(reply.size() == reply_size && reply[1] == 3, shaped);
    // Taken as it stands, with nothing ahead of the frame or behind it.
    const ReplyVerdict search = judge_reply(reply);
    // Both conditions are needed. Trailing junk has its frame at 0 but is 61 bytes long, while a
    // frame found further in, as after an echo, has something ahead of it.
    const std::optional<Readings> readings =
        search.frame_at == 0 && reply.size() == reply_size ? search.readings : std::nullopt;
    QCOMPARE(readings.has_value(), accepted);
    if (readings) {
        for (std::size_t k = 0; k < channel_count; ++k)
            QCOMPARE(bits_of((*readings)[k]), bits_of(sample[k]));
    }
    // Whatever comes before or after it, the frame the exchange finds is the instrument's sound reply.
    QCOMPARE(int(search.frame_at), found_at);
    if (found_at >= 0)
        QCOMPARE(reply.mid(found_at, reply_size), sound(sample));
}

// Compares frames as hex rather than decoded readings, since a NaN never equals itself and would
// fail a comparison of values.
void TestSim::sound_reply_is_the_instruments_frame()
{
    Readings odd = sample;
    odd[0] = std::numeric_limits<double>::quiet_NaN();
    odd[3] = -std::numeric_limits<double>::infinity();
    odd[9] = 23.45; // not a binary32 value: narrowed as the instrument holds it
    QCOMPARE(sim_reply(sample, Fault::Ok).toHex(' '), sound(sample).toHex(' '));
    QCOMPARE(sim_reply(odd, Fault::Ok).toHex(' '), sound(odd).toHex(' '));
    // The nearest binary32 value to 23.45 has the bits 41bb999a, and the bytes stand in the frame
    // with the high one first.
    QCOMPARE(sim_reply(odd, Fault::Ok).mid(data_config[9].offset, 4).toHex(), QByteArray("41bb999a"));
}

void TestSim::exception_reply_is_the_modbus_one()
{
    // Address 1, then function 3 with its top bit set (03 | 80 = 83), then exception code 2,
    // illegal data address. The CRC closes the frame, low byte first.
    QCOMPARE(sim_reply(sample, Fault::Exception).toHex(' '), QByteArray("01 83 02 c0 f1"));
}

// A plan is a list of writes, each with the time it is due. Unpaced, the whole reply or a whole
// chunk goes out in one write. Paced, every byte is a write of its own, due when a 9600 baud line
// would have finished carrying it.
void TestSim::writes_of_a_reply_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Timing>("timing");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<qint64>("first_ns");
    QTest::addColumn<qint64>("last_ns");

    const Timing plain;
    Timing paced;
    paced.pace = true;
    Timing late_300 = plain;
    late_300.late_ms = 300;
    Timing four_chunks = plain;
    four_chunks.chunks = 4;
    four_chunks.chunk_gap_ms = 50;
    Timing paced_late = late_300;
    paced_late.pace = true;
    Timing paced_chunks = four_chunks;
    paced_chunks.pace = true;
    // pace_request also counts the time the 8 request bytes spend on the line, so the whole reply
    // moves back by request_ns.
    Timing paced_with_request = paced;
    paced_with_request.pace_request = true;

    const QList<int> whole{57};
    const QList<int> bytes(57, 1);
    // Ten bits at 9600 baud take 1041666.67 ns, cut to whole nanoseconds. The reply's 570 bits
    // take exactly 59375000 ns, whereas 57 times the cut value gives 59374962. The last byte's
    // time must therefore come from the total bit count and not from adding up rounded steps.
    const qint64 byte_ns = 1041666; // 10 bits at 9600 baud
    const qint64 reply_ns = 59375000;
    const qint64 request_ns = 8333333;

    QTest::newRow("ok") << Fault::Ok << plain << whole << qint64(0) << qint64(0);
    QTest::newRow("silence") << Fault::Silence << plain << QList<int>{} << qint64(0) << qint64(0);
    QTest::newRow("late") << Fault::Late << late_300 << whole << qint64(300000000) << qint64(300000000);
    // The delay belongs to the late fault. The same Timing with Fault::Ok still sends at 0.
    QTest::newRow("late ignored by ok") << Fault::Ok << late_300 << whole << qint64(0) << qint64(0);
    // 57 bytes in 4 chunks leave one over, which goes to the first: 15 + 14 + 14 + 14. Three gaps
    // of 50 ms put the last chunk at 150 ms.
    QTest::newRow("chunks") << Fault::Chunks << four_chunks << QList<int>{15, 14, 14, 14} << qint64(0)
                            << qint64(150000000);
    QTest::newRow("paced") << Fault::Ok << paced << bytes << byte_ns << reply_ns;
    QTest::newRow("paced late") << Fault::Late << paced_late << bytes << 300000000 + byte_ns << 300000000 + reply_ns;
    // The gaps come on top of the pacing. The last byte is due after three gaps and 57 byte times:
    // 150000000 + 59375000 ns.
    QTest::newRow("paced chunks") << Fault::Chunks << paced_chunks << bytes << byte_ns << 150000000 + reply_ns;
    QTest::newRow("paced with request") << Fault::Ok << paced_with_request << bytes << request_ns + byte_ns
                                        << request_ns + reply_ns;
}

// Checks that the writes joined together are the reply unchanged, and that each is due strictly
// later than the one before, so no two share a moment.
void TestSim::writes_of_a_reply()
{
    QFETCH(Fault, fault);
    QFETCH(Timing, timing);
    QFETCH(QList<int>, sizes);
    QFETCH(qint64, first_ns);
    QFETCH(qint64, last_ns);

    const QByteArray reply = sim_reply(sample, fault);
    const std::vector<Emission> plan = reply_plan(reply, fault, timing);
    QList<int> got_sizes;
    QByteArray sent;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        got_sizes << int(plan[i].bytes.size());
        sent += plan[i].bytes;
        if (i > 0)
            QVERIFY(plan[i].at > plan[i - 1].at);
    }
    QCOMPARE(got_sizes, sizes);
    QCOMPARE(sent, reply);
    // Silence gives an empty plan, which has no front or back to look at.
    if (!plan.empty()) {
        QCOMPARE(qint64(plan.front().at.count()), first_ns);
        QCOMPARE(qint64(plan.back().at.count()), last_ns);
    }
}

// `feeds` are the pieces as they arrive, `requests` what the scanner must give back and `ignored`
// the bytes it must pass over. Bytes that may yet begin a request appear in neither, so the two
// can add up to less than what was fed.
void TestSim::scanner_data()
{
    QTest::addColumn<QList<QByteArray>>("feeds");
    QTest::addColumn<QList<QByteArray>>("requests");
    QTest::addColumn<QByteArray>("ignored");

    const QByteArray request = read_request_bytes();
    // A read of one register with its CRC already in the hex, unlike the two frames below that get
    // theirs from with_crc().
    const QByteArray one_register = QByteArray::fromHex("010300000001840A");
    const QByteArray for_slave_2 = with_crc(QByteArray::fromHex("02030000001A"));
    // Function 16 carries its own length: the seventh byte says 4 data bytes follow, so the whole
    // frame is 7 + 4 + 2 = 13 bytes.
    const QByteArray write_two = with_crc(QByteArray::fromHex("0110000000020400010002"));
    QTest::newRow("request") << QList<QByteArray>{request} << QList<QByteArray>{request} << QByteArray();
    QTest::newRow("request in pieces") << QList<QByteArray>{request.first(2), request.mid(2, 3), request.mid(5)}
                                       << QList<QByteArray>{request} << QByteArray();
    QTest::newRow("two back to back") << QList<QByteArray>{request + request} << QList<QByteArray>{request, request}
                                      << QByteArray();
    QTest::newRow("noise first") << QList<QByteArray>{QByteArray::fromHex("ff00") + request}
                                 << QList<QByteArray>{request} << QByteArray::fromHex("ff00");
    // The first eight bytes, 01 03 00 00 00 01 03 00, have the length of a read but no sound CRC.
    // The scanner must move on through them rather than drop all eight, as the whole request
    // begins at the sixth.
    QTest::newRow("broken request, then a whole one")
        << QList<QByteArray>{request.first(5), request} << QList<QByteArray>{request} << request.first(5);
    QTest::newRow("repeated address byte") << QList<QByteArray>{QByteArray::fromHex("01") + request}
                                           << QList<QByteArray>{request} << QByteArray::fromHex("01");
    // The last two bytes could still begin a read of slave 0xC4, so they wait.
    QTest::newRow("wrong crc") << QList<QByteArray>{QByteArray::fromHex("01030000001AC402")} << QList<QByteArray>{}
                               << QByteArray::fromHex("01030000001A");
    // A function no master sends, however sound its CRC, is noise: it cannot tell where it ends.
    QTest::newRow("function 0x41") << QList<QByteArray>{with_crc(QByteArray::fromHex("0141")) + request}
                                   << QList<QByteArray>{request} << with_crc(QByteArray::fromHex("0141"));
    // 83 is an answer's function and not a request's, so the five bytes are passed over even
    // though their CRC is right.
    QTest::newRow("an exception reply on the line")
        << QList<QByteArray>{with_crc(QByteArray::fromHex("018302")) + request} << QList<QByteArray>{request}
        << with_crc(QByteArray::fromHex("018302"));
    QTest::newRow("another register count")
        << QList<QByteArray>{one_register} << QList<QByteArray>{one_register} << QByteArray();
    QTest::newRow("another slave's request")
        << QList<QByteArray>{for_slave_2 + request} << QList<QByteArray>{for_slave_2, request} << QByteArray();
    // The first piece ends just after the byte count. From there the scanner knows the full
    // length, but must wait for the other six bytes.
    QTest::newRow("a write, its length from its byte count")
        << QList<QByteArray>{write_two.first(7), write_two.mid(7) + request} << QList<QByteArray>{write_two, request}
        << QByteArray();
    // A slave that took any stretch with a sound CRC for a request would answer line noise now and then.
    QByteArray noise(4096, '\0');
    // A fixed seed gives the same noise in every run, so the row cannot pass one day and fail the
    // next. fillRange() counts 32-bit words, hence the division by 4.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    QTest::newRow("4 KiB of line noise, then a request")
        << QList<QByteArray>{noise, request} << QList<QByteArray>{request} << noise;
    // Three bytes are too few to judge, so they are held back and not reported as ignored.
    QTest::newRow("start of the next one waits")
        << QList<QByteArray>{request + request.first(3)} << QList<QByteArray>{request} << QByteArray();
}

// One scanner takes all the feeds of a row in turn, so what it holds back from one piece is
// carried into the next. Both lists gather over the whole row.
void TestSim::scanner()
{
    QFETCH(QList<QByteArray>, feeds);
    QFETCH(QList<QByteArray>, requests);
    QFETCH(QByteArray, ignored);

    RequestScanner scanner;
    QList<QByteArray> found;
    QByteArray got_ignored;
    for (const QByteArray &bytes : feeds)
        found += scanner.feed(bytes, &got_ignored);
    QCOMPARE(found, requests);
    QCOMPARE(got_ignored.toHex(' '), ignored.toHex(' '));
}

// Covers the edges of the 26 registers the instrument has, numbered 0 to 25, and the exception
// sent for a read outside them or for another function.
void TestSim::slave_answer_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");

    // The registers alone, without the three header bytes and the CRC. Register r is at bytes 2r
    // and 2r + 1.
    const QByteArray registers = sound(sample).mid(3, 52);
    // Both numbers are padded to four hex digits so that each fills two bytes, high byte first: 25
    // is 19 in hex, padded to 0019.
    const auto read = [](int start, int count) {
        return with_crc(QByteArray::fromHex("0103") +
                        QByteArray::fromHex(QByteArray::number(start, 16).rightJustified(4, '0')) +
                        QByteArray::fromHex(QByteArray::number(count, 16).rightJustified(4, '0')));
    };
    // For 10 registers from register 7 the byte count is 20 and the data are the 20 bytes from
    // offset 14.
    const auto registers_reply = [&registers](int start, int count) {
        return with_crc(QByteArray::fromHex("0103") + char(2 * count) + registers.mid(2 * start, 2 * count));
    };
    const QByteArray illegal_address = with_crc(QByteArray::fromHex("018302"));
    QTest::newRow("the monitor's read") << read_request_bytes() << sound(sample);
    QTest::newRow("first register") << read(0, 1) << registers_reply(0, 1);
    QTest::newRow("last register") << read(25, 1) << registers_reply(25, 1);
    QTest::newRow("10 from register 7") << read(7, 10) << registers_reply(7, 10);
    // Register 25 exists but 26 does not. A read that is partly outside is refused whole rather
    // than cut short.
    QTest::newRow("one past the end") << read(25, 2) << illegal_address;
    QTest::newRow("start past the end") << read(26, 1) << illegal_address;
    QTest::newRow("count 0") << read(0, 0) << illegal_address;
    // Modbus allows at most 125 registers in one read, so this count is refused whatever the
    // start.
    QTest::newRow("count 126") << read(0, 126) << illegal_address;
    // 65535 + 2 is 65537, which is 1 in 16 bits. An end worked out in 16 bits would look as if it
    // lay within the 26 registers.
    QTest::newRow("start wraps past 65535") << read(0xFFFF, 2) << illegal_address;
    // The refused function comes back with its top bit set, 04 as 84 and 10 as 90 below, followed
    // by code 1, illegal function.
    QTest::newRow("input registers (4)") << with_crc(QByteArray::fromHex("01040000001A"))
                                         << with_crc(QByteArray::fromHex("018401"));
    QTest::newRow("write (16)") << with_crc(QByteArray::fromHex("0110000000020400010002"))
                                << with_crc(QByteArray::fromHex("019001"));
}

void TestSim::slave_answer()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    // The leading :: is needed because this test has the same name as the function it calls and
    // would hide it.
    QCOMPARE(::slave_answer(request, sample).toHex(' '), answer.toHex(' '));
}

// Errors are given as the errno values libmodbus sets: EMBXILADD for an illegal address, EMBXILFUN
// for an illegal function and ETIMEDOUT when nothing comes back.
void TestSim::answers_a_modbus_master_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("slave");
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("error"); // errno as libmodbus reports it, 0 for the registers

    const QStringList plain;
    // A fault is for the monitor's own read; any other read gets the registers.
    const QStringList faulty{QStringLiteral("--fault"), QStringLiteral("exception")};
    QTest::newRow("1 register") << plain << 1 << 3 << 0 << 1 << 0;
    QTest::newRow("10 registers") << plain << 1 << 3 << 12 << 10 << 0;
    QTest::newRow("all 26") << plain << 1 << 3 << 0 << 26 << 0;
    QTest::newRow("10 registers under --fault exception") << faulty << 1 << 3 << 12 << 10 << 0;
    // Starts inside the range but would end at register 29, past the last one, 25.
    QTest::newRow("outside the 26") << plain << 1 << 3 << 20 << 10 << int(EMBXILADD);
    QTest::newRow("input registers (4)") << plain << 1 << 4 << 0 << 2 << int(EMBXILFUN);
    // The simulator is started without --address here and does not answer for slave 2. On a shared
    // line an unserved slave must stay quiet rather than send an exception.
    QTest::newRow("slave 2") << plain << 2 << 3 << 0 << 1 << int(ETIMEDOUT);
}

// Uses libmodbus as the master, so the simulator is held to what an independent Modbus
// implementation accepts and not just to this program's own link code.
void TestSim::answers_a_modbus_master()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, slave);
    QFETCH(int, function);
    QFETCH(int, start);
    QFETCH(int, count);
    QFETCH(int, error);

    SimProcess sim(QStringLiteral(VARNEK_SIM_PATH), QStringList{"--values", values_text(sample)} + arguments);
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    modbus_t *master = modbus_new_rtu(sim.path().toLocal8Bit().constData(), 9600, 'N', 8, 1);
    QVERIFY(master);
    // A failed QCOMPARE returns from the test at once. The owner closes and frees the context on
    // that path too, and being declared after `sim` it does so before the simulator is stopped.
    const std::unique_ptr<modbus_t, void (*)(modbus_t *)> owned(master, [](modbus_t *ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    });
    QCOMPARE(modbus_connect(master), 0);
    modbus_set_slave(master, slave);
    // Zero seconds and 500000 microseconds: long enough for a reply over a pty, and the time the
    // unanswered row has to wait.
    modbus_set_response_timeout(master, 0, 500000);

    // 125 is the most registers one Modbus read can return, so no row can overrun it.
    std::uint16_t got[125] = {};
    const int read = function == 3 ? modbus_read_registers(master, start, count, got)
                                   : modbus_read_input_registers(master, start, count, got);
    // errno is kept at once, since any later call, even inside QCOMPARE, may change it.
    const int why = errno;
    if (error != 0) {
        QCOMPARE(read, -1);
        QCOMPARE(why, error);
        return;
    }
    QCOMPARE(read, count);
    const QByteArray registers = sound(sample).mid(3, 52);
    for (int r = 0; r < count; ++r) {
        // Each register is two bytes, high byte first. With start 12, the first register received
        // is compared with bytes 24 and 25.
        const int at = 2 * (start + r);
        QCOMPARE(got[r], std::uint16_t((std::uint8_t(registers[at]) << 8) | std::uint8_t(registers[at + 1])));
    }
}

// A schedule is a comma-separated list of fault names, each with an optional *N that repeats it:
// "ok*3,late" becomes four entries. Spaces around names, commas and the star are allowed, but
// upper case is not.
void TestSim::schedule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QList<Fault>>("faults");

    QTest::newRow("one") << "bad-crc" << true << QList<Fault>{Fault::BadCrc};
    QTest::newRow("list") << "ok,silence,trailing-junk" << true
                          << QList<Fault>{Fault::Ok, Fault::Silence, Fault::TrailingJunk};
    QTest::newRow("repeat") << "ok*3,late" << true << QList<Fault>{Fault::Ok, Fault::Ok, Fault::Ok, Fault::Late};
    QTest::newRow("spaces") << " chunks , wrong-count * 2 " << true
                            << QList<Fault>{Fault::Chunks, Fault::WrongCount, Fault::WrongCount};
    // "okay" begins with a known name, so this also shows that a name must match in full. One bad
    // entry refuses the whole schedule, including the good entry before it.
    QTest::newRow("unknown") << "ok,okay" << false << QList<Fault>{};
    QTest::newRow("wrong case") << "OK" << false << QList<Fault>{};
    QTest::newRow("empty entry") << "ok,,silence" << false << QList<Fault>{};
    QTest::newRow("empty") << "" << false << QList<Fault>{};
    QTest::newRow("zero repeat") << "ok*0" << false << QList<Fault>{};
    QTest::newRow("repeat not a number") << "ok*x" << false << QList<Fault>{};
}

// A refused text must leave a message in `error`, which is what the user would be shown. Its
// wording is not checked here.
void TestSim::schedule()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QList<Fault>, faults);

    QString error;
    const std::optional<QList<Fault>> schedule = parse_schedule(text, error);
    QCOMPARE(schedule.has_value(), valid);
    if (schedule)
        QCOMPARE(*schedule, faults);
    else
        QVERIFY(!error.isEmpty());
}

// Goes through all_faults(), so a fault added to that list is tested without a change here. Names
// must be unique, or parse_fault() could not lead back to the same fault.
void TestSim::fault_names_round_trip()
{
    QSet<QString> names;
    for (Fault fault : all_faults()) {
        const QString name = fault_name(fault);
        QVERIFY(!names.contains(name));
        names.insert(name);
        QCOMPARE(parse_fault(name), std::optional<Fault>(fault));
    }
}

void TestSim::values_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("thirteen") << "1,2,3,4,5,6,7,8,9,10,11,12,13" << true;
    // 1e-45 is below the smallest binary32 value but rounds up to it, 2^-149, rather than to zero.
    // NaN and the infinities are accepted as readings.
    QTest::newRow("specials and spaces") << "nan, inf,-inf,-0,1e-45,0.5,1,2,3,4,1013.25,2.5,270" << true;
    QTest::newRow("twelve") << "1,2,3,4,5,6,7,8,9,10,11,12" << false;
    QTest::newRow("fourteen") << "1,2,3,4,5,6,7,8,9,10,11,12,13,14" << false;
    QTest::newRow("not a number") << "1,2,3,4,5,6,7,8,9,10,11,12,x" << false;
    // The last field reads "1013;25", which is no number. The count of fields is still thirteen,
    // so it is the number that is refused.
    QTest::newRow("decimal comma") << "1,2,3,4,5,6,7,8,9,10,11,12,1013;25" << false;
    // The largest binary32 value is about 3.4e38, so 1e39 would turn into infinity when narrowed.
    // An infinity has to be asked for by name.
    QTest::newRow("beyond binary32") << "1,2,3,4,5,6,7,8,9,10,11,12,1e39" << false;
}

// Checks acceptance and the presence of a message. The numbers themselves are checked where the
// simulator serves them.
void TestSim::values()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);

    QString error;
    const std::optional<Readings> readings = parse_values(text, error);
    QCOMPARE(readings.has_value(), valid);
    if (!readings)
        QVERIFY(!error.isEmpty());
}

void TestSim::simulated_readings_are_plausible_and_drift_slowly()
{
    struct Bounds {
        double low, high, step;
    };
    // Per channel in table order: the range a day at a hot site stays in, and the most it moves per request.
    const Bounds bounds[13] = {{18, 42, 0.6},     {10, 30, 0.6}, {5, 28, 0.8},  {100, 320, 12}, {18, 42, 1.0},
                               {15, 35, 0.6},     {15, 35, 0.6}, {18, 38, 0.6}, {30, 90, 3},    {20, 35, 0.6},
                               {1005, 1022, 0.5}, {0, 6, 1.0},   {0, 360, 10}};
    // Several seeds, so that the limits do not hold by luck for a single one.
    for (std::uint64_t seed : {1ULL, 2ULL, 987654321ULL}) {
        // Step 0 is compared with itself first, which gives a move of zero and spares the loop a
        // special case.
        Readings before = simulated_readings(seed, 0);
        for (std::uint64_t step = 0; step < 5000; ++step) {
            const Readings now = simulated_readings(seed, step);
            const QByteArray where = QStringLiteral("seed %1 step %2").arg(seed).arg(step).toUtf8();
            for (std::size_t k = 0; k < channel_count; ++k) {
                const QByteArray what = where + " " + data_config[k].short_name.toUtf8() + " " +
                                        QByteArray::number(now[k]) + " after " + QByteArray::number(before[k]);
                QVERIFY2(now[k] >= bounds[k].low && now[k] <= bounds[k].high, what.constData());
                double move = std::fabs(now[k] - before[k]);
                // Channel 12 is a direction in degrees, where 359 to 1 is a turn of 2 and not of
                // 358. The shorter way round is the one to measure.
                if (k == 12)
                    move = std::min(move, 360 - move);
                QVERIFY2(move <= bounds[k].step, what.constData());
            }
            QVERIFY2(now[2] <= now[1] && now[1] <= now[9], where.constData()); // dew <= wet <= dry
            before = now;
        }
    }
}

// The same seed and step must give the same bytes, which lets serves_several_slaves_each_its_own()
// predict what a running simulator sends. Changing either one must change the reply.
void TestSim::simulated_readings_follow_the_seed()
{
    const QByteArray a = sim_reply(simulated_readings(7, 123), Fault::Ok);
    QCOMPARE(sim_reply(simulated_readings(7, 123), Fault::Ok), a);
    QVERIFY(sim_reply(simulated_readings(8, 123), Fault::Ok) != a);
    QVERIFY(sim_reply(simulated_readings(7, 124), Fault::Ok) != a);
}

// Bad usage ends with status 2, and the message must hold the word or value at fault so that the
// user can find it. Each `says` is just the part of the text that matters.
void TestSim::command_line_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("says"); // on standard output for status 0, on standard error otherwise

    QTest::newRow("help") << QStringList{"--help"} << 0 << "trailing-junk";
    // The version macro is a string literal, which the compiler joins to the one before it.
    QTest::newRow("version") << QStringList{"--version"} << 0 << "varnek-sim " VARNEK_VERSION;
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << "frobnicate";
    QTest::newRow("unknown fault") << QStringList{"--fault", "wobble"} << 2 << "unknown fault \"wobble\"";
    QTest::newRow("unknown fault in schedule") << QStringList{"--schedule", "ok,wobble*2"} << 2 << "wobble";
    QTest::newRow("too few values") << QStringList{"--values", "1,2,3"} << 2 << "13";
    QTest::newRow("value not a number") << QStringList{"--values", "1,2,3,4,5,6,7,8,9,10,11,12,warm"} << 2 << "warm";
    QTest::newRow("count not a number") << QStringList{"--count", "many"} << 2 << "--count";
    QTest::newRow("negative count") << QStringList{"--count", "-1"} << 2 << "--count";
    QTest::newRow("seed not a number") << QStringList{"--seed", "0x"} << 2 << "--seed";
    QTest::newRow("late not a number") << QStringList{"--late-ms", "soon"} << 2 << "--late-ms";
    // One chunk would be an ordinary reply in one piece, so the least that is accepted is more
    // than one.
    QTest::newRow("one chunk") << QStringList{"--chunks", "1"} << 2 << "--chunks";
    QTest::newRow("option without its value") << QStringList{"--fault"} << 2 << "fault";
    QTest::newRow("fault and schedule") << QStringList{"--fault", "ok", "--schedule", "ok"} << 2 << "--schedule";
    QTest::newRow("stray argument") << QStringList{"ok"} << 2 << "\"ok\"";
    // Modbus slave addresses run from 1 to 247, with 0 kept for broadcasts. This row and the next
    // step just outside each end.
    QTest::newRow("address 0") << QStringList{"--address", "0,1"} << 2 << "\"0\"";
    QTest::newRow("address 248") << QStringList{"--address", "240-248"} << 2 << "\"240-248\"";
    // The range 1-3 already holds 2, so a repeat is noticed after ranges are spread out and not by
    // comparing the entries as written.
    QTest::newRow("address twice") << QStringList{"--address", "1-3,2"} << 2 << "slave address 2 is given twice";
    QTest::newRow("fault for a slave not served")
        << QStringList{"--address", "1,2", "--fault", "3:silence"} << 2 << "slave 3 is not among the --address list";
}

// Help and version belong on standard output, complaints on standard error. Looking in just the
// one stream also fails a message sent to the wrong one.
void TestSim::command_line()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exit_code);
    QFETCH(QString, says);

    const Run run = run_sim(arguments);
    QCOMPARE(run.exit_code, exit_code);
    const QByteArray text = exit_code == 0 ? run.out : run.err;
    QVERIFY2(text.contains(says.toUtf8()), text.constData());
}

// Runs the simulator through QProcess itself rather than SimProcess, because the test also has to
// see it end by itself with status 0.
void TestSim::serves_a_request_on_its_own_pty()
{
    // Each value is exact in binary32 and has at most six significant digits, which is what
    // QString::number() writes by default. The readings that come back can therefore be compared
    // for equality.
    const Readings values = {35.25, 26.5, 22.0, 140.0, 41.5, 30.0, 30.75, 35.25, 48.0, 35.25, 1009.5, 0.25, 15.0};
    QStringList value_texts;
    for (double v : values)
        value_texts << QString::number(v);
    QProcess sim;
    // With --count 2 the simulator ends after the second answered request.
    sim.start(QStringLiteral(VARNEK_SIM_PATH), {"--values", value_texts.join(','), "--count", "2", "--quiet"});
    QVERIFY(sim.waitForStarted(10000));
    // Output may arrive in pieces, so this waits for a full line. It also stops when the process
    // ends or stays silent for ten seconds, and then the check of the line fails.
    while (!sim.canReadLine() && sim.waitForReadyRead(10000)) {
    }
    const QString line = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY2(line.startsWith("varnek-sim: serving on /"), qPrintable(line));
    const QString path = line.section(' ', -1);

    QString error;
    auto port = open_port(path, error);
    QVERIFY2(port, qPrintable(error));
    QCOMPARE(judge_reply(exchange(*port)).readings, std::optional<Readings>(values));
    // Noise on the line before the next request: it is passed over and the request still answered.
    port->write(QByteArray::fromHex("0103ff00"));
    QVERIFY(port->waitForBytesWritten(5000));
    QCOMPARE(judge_reply(exchange(*port)).readings, std::optional<Readings>(values));

    // Ending here shows that the noise was not counted as a request of its own: both answers had
    // already come.
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
}

// One simulator plays three slaves, 2, 5 and 6. A prefix such as "5:" gives an option to that
// slave alone, so slave 5 has fixed values, slave 6 is silent and slave 2 follows a schedule.
void TestSim::serves_several_slaves_each_its_own()
{
    SimProcess sim(QStringLiteral(VARNEK_SIM_PATH),
                   {"--address", "2,5-6", "--values", "5:" + values_text(sample), "--fault", "6:silence", "--schedule",
                    "2:ok,bad-crc", "--seed", "10"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    QString error;
    const auto port = open_port(sim.path(), error);
    QVERIFY2(port, qPrintable(error));
    // The monitor's read to `address`, and whatever came back within the time a reply takes on a pty.
    const auto ask = [&port](std::uint8_t address) {
        port->write(read_request_bytes(address));
        port->waitForBytesWritten(5000);
        QByteArray reply;
        QElapsedTimer waited;
        waited.start();
        // Returns as soon as a full frame has come. A slave that does not answer costs the whole
        // 500 ms and gives an empty text.
        while (reply.size() < reply_size && waited.elapsed() < 500)
            if (port->waitForReadyRead(50))
                reply += port->readAll();
        return reply.toHex(' ');
    };
    const auto expect = [](const Readings &readings, Fault fault, std::uint8_t address) {
        return sim_reply(readings, fault, address).toHex(' ');
    };
    // Slave N's simulated readings follow seed --seed + N - 1, each step its own.
    QCOMPARE(ask(2), expect(simulated_readings(11, 0), Fault::Ok, 2));
    // Slave 2 has seed 10 + 2 - 1 = 11. The requests to the other slaves in between must not move
    // it on, so its second answer is step 1 with the schedule's second fault.
    QCOMPARE(ask(5), expect(sample, Fault::Ok, 5));
    QCOMPARE(ask(6), QByteArray());
    QCOMPARE(ask(1), QByteArray());
    QCOMPARE(ask(2), expect(simulated_readings(11, 1), Fault::BadCrc, 2));
    QCOMPARE(ask(5), expect(sample, Fault::Ok, 5));
    // The schedule has two entries, so the third request starts it again at ok, while the readings
    // go on to step 2.
    QCOMPARE(ask(2), expect(simulated_readings(11, 2), Fault::Ok, 2));
}

// A profile is a channel name and a list of stretches, each holding one value or moving evenly
// between two over a time in s, m or h. After the last stretch its final value stays.
void TestSim::profile_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("channel"); // -1: refused
    QTest::addColumn<QList<double>>("seconds");
    QTest::addColumn<QList<double>>("values");

    // The fall from 250 to 100 takes 600 s, so it is halfway, at 175, after 300 s. The hold lasts
    // until 900 s and the rise until 1500 s, which makes 1200 s halfway again.
    const QList<double> falls_at{0, 300, 600, 899, 1200, 1500, 99999};
    const QList<double> falls{250, 175, 100, 100, 175, 250, 250};
    QTest::newRow("twl-falls") << "twl-falls" << int(twl_channel) << falls_at << falls;
    QTest::newRow("spelt out") << "TWL:250..100@10m,100@5m,100..250@10m" << int(twl_channel) << falls_at << falls;
    // The ramp starts at 90 s and lasts 1800 s. At 990 s half of it has passed, giving 25, and
    // from 1890 s the value stays at 30.
    QTest::newRow("any case, seconds and hours")
        << "owbgt:20@90s,20..30@0.5h" << int(outdoor_wbgt_channel) << QList<double>{0, 89, 90, 990, 2000}
        << QList<double>{20, 20, 20, 25, 30};
    QTest::newRow("negative values") << "DRY:-10..10@1m" << 9 << QList<double>{30} << QList<double>{0};
    // Each text breaks one rule, among them a channel that does not exist, a time of zero or less,
    // a missing end value, a unit other than s, m or h, and a comma with nothing after it.
    for (const char *wrong : {"TWL", "XX:1@1s", "TWL:1", "TWL:1@0s", "TWL:1@-1m", "TWL:1..@1m", "TWL:inf@1m",
                              "TWL:1@1d", "TWL:1@1m,", "TWL:1e39@1m", "TWL:1..2..3@1m"})
        QTest::newRow(wrong) << wrong << -1 << QList<double>() << QList<double>();
}

// A refusal must quote the text as given, so that the user sees which profile was meant.
void TestSim::profile()
{
    QFETCH(QString, text);
    QFETCH(int, channel);
    QFETCH(QList<double>, seconds);
    QFETCH(QList<double>, values);
    QString error;
    const std::optional<Profile> profile = parse_profile(text, error);
    QCOMPARE(profile.has_value(), channel >= 0);
    if (!profile) {
        QVERIFY2(error.contains(text), qPrintable(error));
        return;
    }
    QCOMPARE(int(profile->channel), channel);
    for (qsizetype k = 0; k < seconds.size(); ++k)
        QCOMPARE(profile->value_at(seconds[k]), values[k]);
}

// Plays a short profile in real time and samples it about every 250 ms. The loop runs for a second
// longer than the ramp, so the last reading falls in the held part.
void TestSim::plays_a_profile_over_time()
{
    // TWL from 200 to 100 over four seconds from the first request, then held; every other channel as given.
    const Readings base = {31.5, 24.25, 18.0, 200, 33.75, 27.5, 28.0, 30.5, 55.5, 30.25, 1013.25, 1.5, 270.0};
    QStringList texts;
    for (double v : base)
        texts << QString::number(v);
    SimProcess sim(QStringLiteral(VARNEK_SIM_PATH), {QStringLiteral("--values"), texts.join(','),
                                                     QStringLiteral("--profile"), QStringLiteral("TWL:200..100@4s")});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    QString error;
    auto port = open_port(sim.path(), error);
    QVERIFY2(port, qPrintable(error));
    QList<double> twl;
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < 5000) {
        const std::optional<Readings> readings = judge_reply(exchange(*port)).readings;
        QVERIFY(readings);
        // The profile's channel is set back to its base value first, so one comparison covers the
        // twelve channels that must not move.
        Readings others = *readings;
        others[twl_channel] = base[twl_channel];
        QCOMPARE(others, base);
        twl << (*readings)[twl_channel];
        QTest::qWait(250);
    }
    QCOMPARE(twl.front(), 200.0);
    QCOMPARE(twl.back(), 100.0);
    // Sorted when read backwards means never rising when read forwards, and equal neighbours are
    // allowed, as in the held part.
    QVERIFY2(std::is_sorted(twl.rbegin(), twl.rend()), qPrintable(QString::number(twl.size())));
    // Without a value strictly in between, a jump straight from 200 to 100 would pass the checks
    // above.
    QVERIFY(std::any_of(twl.begin(), twl.end(), [](double v) { return v > 100 && v < 200; }));
}

// Needs an event loop for QProcess, the serial port and qWait(), but no display, so a core
// application is enough.
QTEST_GUILESS_MAIN(TestSim)
#include "tst_sim.moc"
