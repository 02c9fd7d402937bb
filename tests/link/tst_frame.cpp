/*
 * Checks the code that builds the Modbus read request and judges what comes back, working on byte
 * arrays alone with no port opened. Replies start as sound 57-byte frames from reply_frame(), are
 * damaged or put behind junk, and go to judge_reply(); the tests then compare the readings, the
 * frame's place, the count of bytes still wanted and the refusal text. Where a row alters a header
 * field, the CRC is mostly computed again, so that the field and not the CRC is at fault. The
 * tests share no state and may run in any order. Each _data method fills the rows its namesake
 * fetches by column name, so the two must change together.
 */
#include "link/channels.h"
#include "link/frame.h"
#include "tests/support/channel_position.h"
#include "tests/support/reply_frame.h"

#include <QSet>
#include <QTest>

#include <cmath>
#include <cstring>

class TestFrame : public QObject {
    Q_OBJECT
private slots:
    void channel_table();
    void request_carries_its_own_crc();
    void decode_data();
    void decode();
    void acceptance_data();
    void acceptance();
    void accepted_reply_is_decoded_in_table_order();
    void reply_is_found_behind_what_comes_first_data();
    void reply_is_found_behind_what_comes_first();
    void why_a_reply_is_not_taken_data();
    void why_a_reply_is_not_taken();
    void another_slave_address_data();
    void another_slave_address();
};

namespace {
// `frame` with its CRC appended, low byte first, as a slave sends it.
QByteArray with_crc(QByteArray frame)
{
    // The CRC covers all that is passed in, so a caller starting from a whole frame must cut off
    // its old CRC first. A CRC of 0x01C4 is appended as C4 01.
    const std::uint16_t crc = crc16_modbus(frame);
    return frame + char(crc & 0xFF) + char(crc >> 8);
}
} // namespace

void TestFrame::channel_table()
{
    // Holds the short names met so far, so that a duplicate fails at its second use.
    QSet<QString> seen;
    for (std::size_t k = 0; k < channel_count; ++k) {
        const Channel &c = data_config[k];
        // Readings are four bytes each behind a three-byte header (address, function, byte count).
        // Channel 0 is at byte 3 and channel 12 at 3 + 48 = 51, so the data ends at byte 54 and
        // the CRC takes bytes 55 and 56.
        QCOMPARE(c.offset, int(3 + 4 * k));
        QVERIFY2(c.short_name.size() >= 2 && c.short_name.size() <= 5, qPrintable(c.short_name));
        QCOMPARE(c.short_name, c.short_name.toUpper());
        QVERIFY(!seen.contains(c.short_name));
        seen.insert(c.short_name);
    }
    QCOMPARE(data_config[0].short_name, QStringLiteral("GLB"));
    QCOMPARE(data_config[6].short_name, QStringLiteral("OWBGT"));
    QCOMPARE(data_config[12].full, QStringLiteral("Wind Direction"));
    // The single characters, not look-alikes such as a degree sign followed by C.
    QCOMPARE(data_config[0].unit.toUtf8(), QByteArray("\xE2\x84\x83"));
    QCOMPARE(data_config[3].unit.toUtf8(), QByteArray("W/\xE3\x8E\xA1"));
    QCOMPARE(data_config[12].unit.toUtf8(), QByteArray("\xC2\xB0"));
    QCOMPARE(data_config[8].unit, QStringLiteral("%RH"));
}

void TestFrame::request_carries_its_own_crc()
{
    const QByteArray request = read_request_bytes();
    // Slave 1, function 3, start register 0, 0x1A = 26 registers: two for each of the 13 channels.
    // The last two bytes are the CRC.
    QCOMPARE(request, QByteArray::fromHex("01030000001AC401"));
    // The CRC is taken over the six bytes in front of it, then compared with the two sent, low
    // byte first. The fixed value 0x01C4 catches a fault that the builder and the check would
    // share.
    const quint16 crc = crc16_modbus(request.first(6));
    QCOMPARE(crc, quint16(0x01C4));
    QCOMPARE(quint8(request[6]), quint8(crc & 0xFF));
    QCOMPARE(quint8(request[7]), quint8(crc >> 8));
}

void TestFrame::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint64>("bits"); // the expected double, bit for bit

    // Copies the representation, because a numeric conversion to quint64 would lose the fraction
    // and the sign of zero.
    auto bits = [](double d) {
        quint64 b;
        std::memcpy(&b, &d, sizeof b);
        return b;
    };
    QTest::newRow("25.0") << QByteArray::fromHex("41C80000") << bits(25.0);
    // The expected value is the binary32 nearest to 23.45 widened to double, not the double 23.45,
    // whose bits differ.
    QTest::newRow("23.45f") << QByteArray::fromHex("41BB999A") << bits(23.450000762939453);
    QTest::newRow("1013.25") << QByteArray::fromHex("447D5000") << bits(1013.25);
    QTest::newRow("-0.04f") << QByteArray::fromHex("BD23D70A") << bits(-0.03999999910593033);
    QTest::newRow("NaN") << QByteArray::fromHex("7FC00000") << bits(double(std::numeric_limits<float>::quiet_NaN()));
    QTest::newRow("-inf") << QByteArray::fromHex("FF800000") << bits(-HUGE_VAL);
    QTest::newRow("-0.0") << QByteArray::fromHex("80000000") << bits(-0.0);
    // Subnormal as binary32 but an ordinary number as double, so a decoder that flushes subnormals
    // to zero fails here.
    QTest::newRow("smallest subnormal") << QByteArray::fromHex("00000001") << bits(std::ldexp(1.0, -149));
    QTest::newRow("largest subnormal") << QByteArray::fromHex("007FFFFF") << bits(std::ldexp(double(0x7FFFFF), -149));
    QTest::newRow("max float") << QByteArray::fromHex("7F7FFFFF") << bits(3.4028234663852886e+38);
}

void TestFrame::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint64, bits);
    const double got = decode_reading(bytes.constData());
    quint64 got_bits;
    std::memcpy(&got_bits, &got, sizeof got_bits);
    // Bits are compared because NaN equals nothing, itself included, and -0.0 equals 0.0, so
    // comparing doubles would fail a right NaN and pass a wrong sign. Base 16 makes a mismatch
    // readable.
    QCOMPARE(QString::number(got_bits, 16), QString::number(bits, 16));
}

void TestFrame::acceptance_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("accepted");

    const float values[13] = {25.0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const QByteArray good = reply_frame(values);
    // Unlike the function of the same name above, this one replaces the last two bytes instead of
    // adding two, so the length stays the same. It hides that function here, which is why the
    // 58-byte row calls it with a leading ::.
    auto with_crc = [](QByteArray frame) {
        frame.chop(2);
        const quint16 crc = crc16_modbus(frame);
        frame.append(char(crc & 0xFF));
        frame.append(char(crc >> 8));
        return frame;
    };
    // Alters one byte of a copy and makes the CRC right again, so the altered field is the sole
    // reason left to refuse the reply.
    auto changed = [&](int at, char to) {
        QByteArray f = good;
        f[at] = to;
        return with_crc(f);
    };

    QTest::newRow("good") << good << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("short") << good.first(56) << false;
    // Bytes behind a sound reply are not part of it; a frame that is one byte long carries its CRC at its end.
    QTest::newRow("58 bytes") << ::with_crc(good.first(reply_size - 2) + '\0') << false;
    QTest::newRow("sound reply and a byte behind it") << good + '\0' << true;
    QTest::newRow("exception reply") << QByteArray::fromHex("0183028C0F") << false;
    QByteArray bad_crc = good;
    // Byte 56 is the last of the frame, the high byte of the CRC; the data stays sound.
    bad_crc[56] = char(bad_crc[56] ^ 0x01);
    QTest::newRow("bad crc") << bad_crc << false;
    QByteArray flipped_data = good;
    // Byte 20 lies in the reading of channel 4, which starts at 3 + 4 * 4 = 19. The CRC is left as
    // it was and no longer fits.
    flipped_data[20] = char(flipped_data[20] ^ 0x10);
    QTest::newRow("bit flip in data") << flipped_data << false;
    QTest::newRow("wrong address") << changed(0, 0x02) << false;
    // 0x33 is 51, one less than the 52 data bytes of 13 readings.
    QTest::newRow("wrong byte count") << changed(2, 0x33) << false;
    QTest::newRow("function 0x83") << changed(1, char(0x83)) << false;
    QTest::newRow("function 4") << changed(1, 0x04) << false;
}

void TestFrame::acceptance()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, accepted);
    QCOMPARE(judge_reply(reply).readings.has_value(), accepted);
}

void TestFrame::accepted_reply_is_decoded_in_table_order()
{
    // The values all differ, so two channels swapped or shifted would show. They are compared
    // after widening from float, which is exact.
    const float values[13] = {31.5f, 24.25f, 18.0f,  220.5f,   33.75f, 27.5f, 28.0f,
                              -3.5f, 55.5f,  30.25f, 1013.25f, 2.5f,   270.0f};
    const auto readings = judge_reply(reply_frame(values)).readings;
    QVERIFY(readings);
    for (std::size_t k = 0; k < channel_count; ++k)
        QCOMPARE((*readings)[k], double(values[k]));
}

void TestFrame::reply_is_found_behind_what_comes_first_data()
{
    QTest::addColumn<QByteArray>("received");
    // Where the sound frame starts in the received bytes, or -1 when none is found.
    QTest::addColumn<int>("frame_at");
    // How many further bytes are worth waiting for; 0 ends the wait, whether a frame was found or
    // can no longer come.
    QTest::addColumn<int>("more");

    const float values[13] = {25.0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const QByteArray frame = reply_frame(values);
    const QByteArray echo = read_request_bytes();
    QByteArray garbled = frame;
    garbled[30] = char(garbled[30] ^ 0x04);
    QByteArray wrong_address = frame;
    wrong_address[0] = 0x02;

    QTest::newRow("nothing yet") << QByteArray() << -1 << 57;
    QTest::newRow("sound frame") << frame << 0 << 0;
    // 57 - 20 = 37 bytes are missing.
    QTest::newRow("first 20 bytes") << frame.first(20) << -1 << 37;
    // The echo ends in 0x01, which could be an address until the byte after it says otherwise.
    QTest::newRow("echo alone") << echo << -1 << 56;
    // The 8 echo bytes do not count towards the frame: 57 - 10 = 47 are still missing.
    QTest::newRow("echo and part of the frame") << echo + frame.first(10) << -1 << 47;
    QTest::newRow("echo and frame") << echo + frame << 8 << 0;
    QTest::newRow("noise and frame") << QByteArray("\x00\xFF", 2) + frame << 2 << 0;
    QTest::newRow("as much junk as may come") << QByteArray(max_leading_junk, '\0') + frame << max_leading_junk << 0;
    QTest::newRow("more junk than may come") << QByteArray(max_leading_junk + 1, '\0') + frame << -1 << 0;
    // The rest of a garbled frame is its own bytes, not the start of another one.
    QTest::newRow("garbled frame") << garbled << -1 << 0;
    QTest::newRow("garbled frame, then a sound one") << garbled + frame << -1 << 0;
    QByteArray header_inside = frame;
    // Puts address, function and byte count (0x34 = 52) at byte 4 and leaves the CRC stale. A
    // search starting again there would want 4 + 57 - 57 = 4 more bytes; the expected 0 says it
    // must not.
    header_inside.replace(4, 3, QByteArray("\x01\x03\x34", 3));
    QTest::newRow("garbled frame with a header inside") << header_inside << -1 << 0;
    QTest::newRow("another slave's reply") << wrong_address << -1 << 0;
    // The slave has refused the request, and will send nothing more.
    QTest::newRow("exception reply") << QByteArray::fromHex("018302C0F1") << -1 << 0;
    QTest::newRow("echo and exception reply") << echo + QByteArray::fromHex("018302C0F1") << -1 << 0;
    // An exception reply is five bytes long, so two are missing after three, not 54.
    QTest::newRow("first bytes of an exception reply") << QByteArray::fromHex("018302") << -1 << 2;
    // With a wrong CRC it is no answer of the slave's: wait, as for silence.
    QTest::newRow("exception reply with a wrong CRC") << QByteArray::fromHex("0183028C0F") << -1 << 57;
    QTest::newRow("frame and trailing bytes") << frame + QByteArray("\x01\x03", 2) << 0 << 0;
}

void TestFrame::reply_is_found_behind_what_comes_first()
{
    QFETCH(QByteArray, received);
    QFETCH(int, frame_at);
    QFETCH(int, more);
    const ReplyVerdict search = judge_reply(received);
    QCOMPARE(int(search.frame_at), frame_at);
    // Readings and a frame position must come together: neither may be given without the other.
    QCOMPARE(search.readings.has_value(), frame_at >= 0);
    QCOMPARE(int(search.more), more);
}

void TestFrame::why_a_reply_is_not_taken_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("why");

    const float values[13] = {25.0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const QByteArray frame = reply_frame(values);
    const QByteArray echo = read_request_bytes();
    // The frame without its CRC, 55 bytes, from which rows build altered frames that still check
    // out.
    const QByteArray body = frame.first(reply_size - 2);
    QByteArray bad_crc = frame;
    bad_crc[30] = char(bad_crc[30] ^ 0x04);

    QTest::newRow("silence") << QByteArray() << "no answer";
    QTest::newRow("only the echo") << echo << "no answer";
    QTest::newRow("exception 2") << QByteArray::fromHex("018302C0F1") << "exception 2, illegal data address";
    // 0x83 is function 3 with the top bit set, which marks an exception; the byte after it is the
    // code.
    QTest::newRow("echo, exception 1") << echo + with_crc(QByteArray::fromHex("018301"))
                                       << "exception 1, illegal function";
    QTest::newRow("exception 11") << with_crc(QByteArray::fromHex("01830B"))
                                  << "exception 11, gateway target device failed to respond";
    // A code without a known name is reported by its number alone, with no comma after it.
    QTest::newRow("exception without a name") << with_crc(QByteArray::fromHex("018307")) << "exception 7";
    // The address is judged before the exception code: a refusal by another slave is no answer to
    // this request.
    QTest::newRow("exception from slave 5")
        << with_crc(QByteArray::fromHex("058302")) << "reply from slave 5, not slave 1";
    QTest::newRow("exception, wrong CRC") << QByteArray::fromHex("0183028C0F") << "reply failed its CRC check";
    QTest::newRow("exception cut short") << QByteArray::fromHex("018302") << "exception reply cut short (3 bytes)";
    QTest::newRow("reply from slave 2") << with_crc(QByteArray(1, '\x02') + body.sliced(1))
                                        << "reply from slave 2, not slave 1";
    QTest::newRow("bad CRC") << bad_crc << "reply failed its CRC check";
    QTest::newRow("one byte short") << frame.first(reply_size - 1)
                                    << "reply failed its length check (56 bytes, not 57)";
    // 55 bytes, one extra and a new CRC make 58, so the CRC fits and the length is to blame.
    QTest::newRow("one byte long") << with_crc(body + '\0') << "reply failed its length check (58 bytes, not 57)";
    QByteArray count = body;
    count[2] = 50;
    QTest::newRow("byte count 50") << with_crc(count) << "reply failed its count check (byte count 50, not 52)";
    QByteArray function = body;
    function[1] = 4;
    QTest::newRow("function 4") << with_crc(function) << "reply failed its function check (function 4, not 3)";
    // The function is judged before the length, so even two bytes give the function as the reason.
    QTest::newRow("two bytes, function 4")
        << QByteArray::fromHex("0104") << "reply failed its function check (function 4, not 3)";
    // Noise as the line turns round is passed over the same way whether the reply behind it is sound or not.
    QTest::newRow("noise, bad CRC") << QByteArray("\x00\xFF", 2) + bad_crc << "reply failed its CRC check";
    QTest::newRow("echo, noise, bad CRC") << echo + QByteArray("\x00\xFF", 2) + bad_crc << "reply failed its CRC check";
    QTest::newRow("noise, exception 2") << QByteArray("\xFF", 1) + QByteArray::fromHex("018302C0F1")
                                        << "exception 2, illegal data address";
    // The count leaves out the echo: 64 bytes are received, but the reply is given as 56.
    QTest::newRow("echo, one byte short")
        << echo + frame.first(reply_size - 1) << "reply failed its length check (56 bytes, not 57)";
}

void TestFrame::another_slave_address_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QByteArray>("request");
    // The same read of the same registers; only the address and the CRC differ.
    QTest::newRow("slave 1") << 1 << QByteArray::fromHex("01030000001AC401");
    QTest::newRow("slave 17") << 17 << QByteArray::fromHex("11030000001AC691");
    // 247 is the highest address Modbus gives to a single slave. As 0xF7 it is negative in a
    // signed char, so a sign extended by mistake would show here.
    QTest::newRow("slave 247") << 247 << QByteArray::fromHex("F7030000001AD097");
}

void TestFrame::another_slave_address()
{
    QFETCH(int, address);
    QFETCH(QByteArray, request);
    const auto slave = std::uint8_t(address);
    QCOMPARE(read_request_bytes(slave).toHex(), request.toHex());

    const float values[13] = {25.0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    QByteArray body = reply_frame(values).first(reply_size - 2);
    // The address is changed before the CRC is computed, as the CRC covers it.
    body[0] = char(slave);
    const QByteArray frame = with_crc(body);
    // The request stands in front as an echo. It begins with the same address and function as the
    // reply, so the search must pass over it and find the frame at byte 8.
    const ReplyVerdict own = judge_reply(request + frame, slave);
    QCOMPARE(own.frame_at, request.size());
    QVERIFY(own.readings);
    QCOMPARE((*own.readings)[channel_position("GLB")], 25.0);

    // Some address other than the row's own: slave 1 is judged as if slave 2 had been asked, the
    // others as if slave 1 had.
    const quint8 other = slave == 1 ? 2 : 1;
    QCOMPARE(judge_reply(frame, other).why_not,
             QStringLiteral("reply from slave %1, not slave %2").arg(slave).arg(other));
    QCOMPARE(judge_reply(with_crc(QByteArray(1, char(slave)) + QByteArray::fromHex("8302")), slave).why_not,
             QStringLiteral("exception 2, illegal data address"));
}

void TestFrame::why_a_reply_is_not_taken()
{
    QFETCH(QByteArray, received);
    QFETCH(QString, why);
    const ReplyVerdict verdict = judge_reply(received);
    // A reason counts only with a refusal, so the readings must be absent as well.
    QVERIFY(!verdict.readings);
    QCOMPARE(verdict.why_not, why);
}

QTEST_GUILESS_MAIN(TestFrame)
#include "tst_frame.moc"
