/*
 * Calls the functions that build the logger's MQTT payloads directly, with fixed times, offsets
 * and readings, and compares the results with written-out texts, so neither a broker nor an
 * instrument is needed. Qt Test runs a slot once for each row made by the slot of the same name
 * ending in _data, and the two must agree on column names and types. Where number text and member
 * order matter, bytes are compared; discovery messages are parsed first, so there the order of
 * members is free. Expected values lean on the channel order of data_config, which also gives the
 * place of a channel's discovery message in the list.
 */
#include "log/log_format.h"
#include "logd/mqtt_payloads.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <limits>

// Test columns carry their values in a QVariant, which has to know these types. The declarations
// must stand outside any namespace and before the first column that uses them.
Q_DECLARE_METATYPE(Readings)
Q_DECLARE_METATYPE(AlarmState)
Q_DECLARE_METATYPE(AlarmLevel)

class TestMqttPayloads : public QObject {
    Q_OBJECT

private slots:
    void time_with_offset_data()
    {
        // Offsets are seconds east of UTC: 10 × 3600 = 36000, −3.5 × 3600 = −12600 and 5.75 × 3600
        // = 20700. The last two make sure that minutes are written too, and that a negative offset
        // keeps both its sign and its half hour.
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("text");
        // UTC is written as +00:00 and not as Z, so the text has the same length and shape for
        // every row.
        QTest::newRow("UTC") << 0 << "2026-06-14T23:59:54+00:00";
        QTest::newRow("+10:00") << 36000 << "2026-06-14T23:59:54+10:00";
        QTest::newRow("-03:30") << -12600 << "2026-06-14T23:59:54-03:30";
        QTest::newRow("+05:45") << 20700 << "2026-06-14T23:59:54+05:45";
    }

    void time_with_offset()
    {
        QFETCH(int, offset);
        QFETCH(QString, text);
        // The 731 ms must be dropped, not rounded: the expected text stays at 23:59:54. Rounding
        // up would give 23:59:55.
        const QDateTime when(QDate(2026, 6, 14), QTime(23, 59, 54, 731), QTimeZone(offset));
        QCOMPARE(iso_time_with_offset(when), text);
    }

    void time_with_milliseconds_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("msec");
        QTest::addColumn<QString>("text");
        QTest::newRow("+02:00") << 7200 << 123 << "2026-07-14T06:00:05.123+02:00";
        // Five milliseconds must be padded to .005; written as .5 they would read as half a
        // second.
        QTest::newRow("-03:30") << -12600 << 5 << "2026-07-14T06:00:05.005-03:30";
        // The fraction stays even when it is zero, so that a reading's time keeps one fixed form.
        // The logger test cuts the time of day out of such a text by position.
        QTest::newRow("on the second") << 0 << 0 << "2026-07-14T06:00:05.000+00:00";
    }

    void time_with_milliseconds()
    {
        QFETCH(int, offset);
        QFETCH(int, msec);
        QFETCH(QString, text);
        QCOMPARE(iso_time_with_milliseconds(QDateTime(QDate(2026, 7, 14), QTime(6, 0, 5, msec), QTimeZone(offset))),
                 text);
    }

    // Consumers that type numbers by their text must never see an integer; the text must read back exactly.
    void json_numbers_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("whole") << 189.0 << QByteArray("189.0");
        QTest::newRow("zero") << 0.0 << QByteArray("0.0");
        QTest::newRow("negative zero") << -0.0 << QByteArray("-0.0");
        QTest::newRow("fraction") << 23.45 << QByteArray("23.45");
        // No ".0" is needed here, as the exponent already marks the text as not an integer.
        QTest::newRow("small") << 3.0e-5 << QByteArray("3e-05");
        // The shortest text that reads back as 1e8 is taken, and that is the exponent form rather
        // than 100000000.0.
        QTest::newRow("whole, shorter as exponent") << 1e8 << QByteArray("1e+08");
        // The largest float, held as a double, needs all 17 digits to read back as the same value.
        QTest::newRow("max float") << 3.4028234663852886e+38 << QByteArray("3.4028234663852886e+38");
    }

    void json_numbers()
    {
        QFETCH(double, value);
        QFETCH(QByteArray, text);
        QCOMPARE(json_reading(value), text);
        // A JSON document holds an array or an object at its top, so the bare number is put in
        // brackets, as in [189.0], to see whether a parser takes it.
        QVERIFY(!QJsonDocument::fromJson("[" + text + "]").isNull());
        double back = 0;
        // The reader returns the place where it stopped. That must be the end of the text, so that
        // 1e+08, say, is not read as 1 with the rest left over.
        QCOMPARE(read_number(text.constData(), text.constData() + text.size(), back), text.constData() + text.size());
        QCOMPARE(back, value);
        // The comparison above takes -0.0 and 0.0 as equal, so the sign needs a check of its own.
        QCOMPARE(std::signbit(back), std::signbit(value));
    }

    // The number a subscriber reads is the one the log row's text reads back as; one no channel can hold is null
    // and says why, and only the numbers reach the store's point.
    void reading_values_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<double>("reading");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("fault");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("189.0") << "TWL" << 189.0 << "189.0"
                               << "";
        // 23.45 held as a float and widened to a double is 23.450000762939453. The payload must
        // give the short 23.45, as the log row does, and not the digits the widening brought in.
        QTest::newRow("23.45f") << "GLB" << 23.450000762939453 << "23.45"
                                << "";
        QTest::newRow("1013.25") << "ATM" << 1013.25 << "1013.25"
                                 << "";
        QTest::newRow("-0.04f") << "DEW" << -0.03999999910593033 << "-0.04"
                                << "";
        QTest::newRow("0.01f") << "WS" << 0.009999999776482582 << "0.01"
                               << "";
        // The log's "-0.0", sign and all.
        QTest::newRow("-0.001f") << "GLB" << -0.0010000000474974513 << "-0.0"
                                 << "";
        // The range holds its ends.
        QTest::newRow("north") << "WD" << 360.0 << "360.0"
                               << "";
        // A finite number, but far beyond what the channel can hold. The member becomes null, and
        // the fault text keeps the number, so that it can be told from a nan.
        QTest::newRow("max float") << "TWL" << 3.4028234663852886e+38 << "null"
                                   << "out of range: 3.4028234663852886e+38";
        QTest::newRow("1e16") << "ATM" << 1e16 << "null"
                              << "out of range: 1e+16";
        // The range belongs to the channel: 600.0 is refused for TWL, while ATM takes 1013.25 in a
        // row above.
        QTest::newRow("past the scale") << "TWL" << 600.0 << "null"
                                        << "out of range: 600.0";
        // Negative values are not wrong as such: DEW takes -0.04 above, but the range of HUMI
        // starts higher than -0.5.
        QTest::newRow("below zero humidity") << "HUMI" << -0.5 << "null"
                                             << "out of range: -0.5";
        QTest::newRow("nan") << "GLB" << std::numeric_limits<double>::quiet_NaN() << "null"
                             << "nan";
        // JSON has no text for infinities, so both signs become null, and the sign lives on only
        // in the fault text.
        QTest::newRow("inf") << "HUMI" << inf << "null"
                             << "inf";
        QTest::newRow("-inf") << "WS" << -inf << "null"
                              << "-inf";
    }

    void reading_values()
    {
        QFETCH(QString, channel);
        QFETCH(double, reading);
        QFETCH(QString, json);
        QFETCH(QString, fault);
        // The position found here also indexes the readings and plausible_ranges, which share the
        // order of data_config. The check for the end must come before it is used, or a misspelt
        // channel in a row would index past the arrays.
        const auto at = std::find_if(data_config.begin(), data_config.end(),
                                     [&](const Channel &c) { return c.short_name == channel; });
        QVERIFY(at != data_config.end());
        const std::size_t k = std::size_t(at - data_config.begin());
        Readings readings;
        // The other channels get the low end of their range, which still counts as inside. The
        // channel under test is then the only one that can cause a fault, as the checks on the
        // faults member require.
        for (std::size_t c = 0; c < channel_count; ++c)
            readings[c] = plausible_ranges[c].low;
        readings[k] = reading;
        const QDateTime taken(QDate(2026, 6, 14), QTime(8, 0, 5, 250), QTimeZone(7200));
        const QByteArray payload =
            reading_payload(QStringLiteral("north"), QStringLiteral("bay-1"), taken, 7, readings);

        // Looks at the raw text, because a parsed 189.0 could not be told from 189. The match runs
        // to the next comma or brace, and the first one is the reading itself, since the point
        // repeats the name only later in the payload.
        const QRegularExpression member(QStringLiteral("\"%1\":([^,}]*)").arg(channel));
        QCOMPARE(member.match(QString::fromUtf8(payload)).captured(1), json);

        const QJsonObject object = QJsonDocument::fromJson(payload).object();
        // Text that is not valid JSON parses to an empty object, so this shows the payload before
        // the checks below fail for a less clear reason.
        QVERIFY2(!object.isEmpty(), payload.constData());
        if (fault.isEmpty()) {
            QVERIFY(!object.contains(QStringLiteral("faults")));
            const double got = object.value(channel).toDouble();
            // The expected number goes through the log's own text: -0.0010000000474974513 is
            // written as -0.0, and that is what a subscriber must get, not the raw reading.
            QCOMPARE(got, value_text(reading).toDouble());
        } else {
            // A missing member would be undefined and not null, so this also proves that the
            // channel is still named in the payload.
            QVERIFY(object.value(channel).isNull());
            QCOMPARE(object.value(QStringLiteral("faults")).toObject(), (QJsonObject{{channel, fault}}));
        }
        // The first element of the point holds the fields and the second the names of logger and
        // instrument. A faulty channel is left out of the fields altogether, where the top level
        // has a null.
        const QJsonObject fields = object.value(QStringLiteral("point")).toArray().at(0).toObject();
        QCOMPARE(fields.contains(channel), fault.isEmpty());
        if (fault.isEmpty())
            QCOMPARE(fields.value(channel), object.value(channel));
    }

    // Whole payloads, byte for byte: the time to the millisecond, ts and seq, each reading with its fraction, the
    // faults told apart, and a point a store keeps even when no reading is a number.
    void reading_snapshot_data()
    {
        QTest::addColumn<Readings>("readings");
        QTest::addColumn<QByteArray>("payload");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        // The values stand in channel order, so the four faults at indexes 3, 5, 8 and 11 are TWL,
        // WBGT, HUMI and WS. The point keeps the nine others. Whole numbers such as 22.0 and
        // floats such as 31.2f must both come out short and with a fraction.
        QTest::newRow("failed sensors")
            << Readings{31.2f,   22.0, 18.5f, 3.4028234663852886e+38, 33.0, nan, 28.75, 30.0, inf, 29.9f,
                        1013.25, -inf, 189.0}
            << QByteArray(R"({"time":"2026-07-14T06:00:05.123+02:00","ts":1784001605123,"seq":42,)"
                          R"("instrument":"bay-1","GLB":31.2,"WET":22.0,"DEW":18.5,"TWL":null,"HI":33.0,)"
                          R"("WBGT":null,"OWBGT":28.75,"WCI":30.0,"HUMI":null,"DRY":29.9,"ATM":1013.25,"WS":null,)"
                          R"("WD":189.0,"faults":{"TWL":"out of range: 3.4028234663852886e+38","WBGT":"nan",)"
                          R"("HUMI":"inf","WS":"-inf"},"point":[{"GLB":31.2,"WET":22.0,"DEW":18.5,"HI":33.0,)"
                          R"("OWBGT":28.75,"WCI":30.0,"DRY":29.9,"ATM":1013.25,"WD":189.0,"seq":42,)"
                          R"("time":1784001605123},{"logger":"north","instrument":"bay-1"}]})");
        // With every channel gone, the point's fields still hold seq and time, so the first
        // element is never an empty object.
        QTest::newRow("all nan")
            << Readings{nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan}
            << QByteArray(R"({"time":"2026-07-14T06:00:05.123+02:00","ts":1784001605123,"seq":42,)"
                          R"("instrument":"bay-1","GLB":null,"WET":null,"DEW":null,"TWL":null,"HI":null,)"
                          R"("WBGT":null,"OWBGT":null,"WCI":null,"HUMI":null,"DRY":null,"ATM":null,"WS":null,)"
                          R"("WD":null,"faults":{"GLB":"nan","WET":"nan","DEW":"nan","TWL":"nan","HI":"nan",)"
                          R"("WBGT":"nan","OWBGT":"nan","WCI":"nan","HUMI":"nan","DRY":"nan","ATM":"nan",)"
                          R"("WS":"nan","WD":"nan"},"point":[{"seq":42,"time":1784001605123},)"
                          R"({"logger":"north","instrument":"bay-1"}]})");
    }

    void reading_snapshot()
    {
        QFETCH(Readings, readings);
        QFETCH(QByteArray, payload);
        // 06:00:05.123 at two hours east is 04:00:05.123 UTC, which is 1784001605123 ms since the
        // epoch. Both ts and the point's time carry that number.
        const QDateTime taken(QDate(2026, 7, 14), QTime(6, 0, 5, 123), QTimeZone(7200));
        // Comparing bytes also fixes the order of the members and the text of each number, which a
        // comparison of parsed objects would let pass.
        QCOMPARE(reading_payload(QStringLiteral("north"), QStringLiteral("bay-1"), taken, 42, readings), payload);
        QVERIFY(!QJsonDocument::fromJson(payload).isNull());
    }

    void meta()
    {
        // The braces give name, address and interval in that order. The two numbers differ, so a
        // swap of them would show below.
        const QJsonObject object = QJsonDocument::fromJson(meta_payload({QStringLiteral("bay-1"), 7, 5})).object();
        QCOMPARE(object.value(QStringLiteral("instrument")).toString(), QStringLiteral("bay-1"));
        QCOMPARE(object.value(QStringLiteral("address")).toInt(), 7);
        QCOMPARE(object.value(QStringLiteral("interval")).toInt(), 5);
        const QJsonArray channels = object.value(QStringLiteral("channels")).toArray();
        QCOMPARE(channels.size(), int(channel_count));
        // Index 3 is TWL in channel order. Its unit here ends in the single sign U+33A1, unlike
        // the discovery message, which spells it as m and a raised 2.
        QCOMPARE(channels[3].toObject(),
                 (QJsonObject{{"short", "TWL"}, {"full", "Thermal Work Limit"}, {"unit", QStringLiteral("W/\u33A1")}}));
        QCOMPARE(channels[12].toObject().value(QStringLiteral("unit")).toString(), QStringLiteral("\u00B0"));
    }

    void status_data()
    {
        QTest::addColumn<bool>("answering");
        QTest::addColumn<QByteArray>("json");
        // The members come in alphabetical order, and since is written without milliseconds,
        // unlike the time of a reading. An answering instrument has no why member at all, not an
        // empty one.
        QTest::newRow("answering") << true
                                   << QByteArray(
                                          R"({"dropped":3,"since":"2026-06-14T08:00:05+02:00","state":"answering"})");
        QTest::newRow("silent")
            << false
            << QByteArray(R"({"dropped":3,"since":"2026-06-14T08:00:05+02:00","state":"silent","why":"no answer"})");
    }

    void status()
    {
        QFETCH(bool, answering);
        QFETCH(QByteArray, json);
        InstrumentStatus s;
        s.answering = answering;
        s.since = QDateTime(QDate(2026, 6, 14), QTime(8, 0, 5), QTimeZone(7200));
        // The reason is left empty for an answering instrument, which is the case where the
        // payload must not have the member.
        s.why = answering ? QString() : QStringLiteral("no answer");
        s.dropped = 3;
        QCOMPARE(status_payload(s), json);
    }

    void alarm_event_data()
    {
        QTest::addColumn<AlarmState>("state");
        QTest::addColumn<AlarmLevel>("level");
        QTest::addColumn<double>("value");
        QTest::addColumn<QVector<AlarmLevel>>("active");
        QTest::addColumn<QByteArray>("json");
        // Shared by all the rows, as the test gives each event the same start and the same rule;
        // only state, level, value and the active list vary.
        const QByteArray since = "\"since\":\"2026-06-14T07:58:05.250+02:00\"";
        const QByteArray rule = "\"rule\":\"the rule\"";
        QTest::newRow("buffer raised") << AlarmState::raised << AlarmLevel::buffer << 131.0
                                       << QVector<AlarmLevel>{AlarmLevel::buffer}
                                       << "{\"state\":\"raised\",\"level\":\"buffer\"," + since + ",\"value\":131.0," +
                                              rule + ",\"active\":[\"buffer\"]}";
        // 112.7 held as a float is written here with all the digits of its double,
        // 112.69999694824219, where a reading would be cut to its short text. The active list also
        // keeps the order it was given.
        QTest::newRow("withdrawal beside silence")
            << AlarmState::raised << AlarmLevel::withdrawal << double(112.7f)
            << QVector<AlarmLevel>{AlarmLevel::withdrawal, AlarmLevel::silent}
            << "{\"state\":\"raised\",\"level\":\"withdrawal\"," + since + ",\"value\":112.69999694824219," + rule +
                   ",\"active\":[\"withdrawal\",\"silent\"]}";
        // A cleared event names the level that ended, while the active list tells what remains.
        // With nothing left it is an empty array and not a missing member, so its length can still
        // be asked.
        QTest::newRow("wbgt cleared") << AlarmState::cleared << AlarmLevel::wbgt << 27.875 << QVector<AlarmLevel>{}
                                      << "{\"state\":\"cleared\",\"level\":\"wbgt\"," + since + ",\"value\":27.875," +
                                             rule + ",\"active\":[]}";
        QTest::newRow("silent, its seconds")
            << AlarmState::raised << AlarmLevel::silent << 300.0 << QVector<AlarmLevel>{AlarmLevel::silent}
            << "{\"state\":\"raised\",\"level\":\"silent\"," + since + ",\"value\":300.0," + rule +
                   ",\"active\":[\"silent\"]}";
        // A nan has no JSON number and becomes null, with no fault text such as a reading would
        // get.
        QTest::newRow("no value") << AlarmState::cleared << AlarmLevel::buffer << std::nan("") << QVector<AlarmLevel>{}
                                  << "{\"state\":\"cleared\",\"level\":\"buffer\"," + since + ",\"value\":null," +
                                         rule + ",\"active\":[]}";
    }

    // The since of an event is seconds on the readings' clock, told as a reading's time is.
    void alarm_event()
    {
        QFETCH(AlarmState, state);
        QFETCH(AlarmLevel, level);
        QFETCH(double, value);
        QFETCH(QVector<AlarmLevel>, active);
        QFETCH(QByteArray, json);
        AlarmEvent event;
        event.state = state;
        event.level = level;
        // Milliseconds divided by 1000 give seconds with a fraction, and .250 is exact in binary.
        // 05:58:05.250 UTC told two hours east is the 07:58:05.250+02:00 of the expected texts.
        event.since =
            double(QDateTime(QDate(2026, 6, 14), QTime(5, 58, 5, 250), QTimeZone::utc()).toMSecsSinceEpoch()) / 1000;
        // Two minutes after the start, a time that none of the expected texts contains, so a
        // payload that took this for since would fail.
        event.time = event.since + 120;
        event.value = value;
        event.rule = QStringLiteral("the rule");
        QCOMPARE(alarm_payload(event, active, QTimeZone(7200)), json);
    }

    // The problem sensor is on while any alarm is in force, which the last message alone tells; the zone sensor
    // names the zone of each reading's TWL.
    void discovery_of_alarms()
    {
        const DiscoveryPlace place{QStringLiteral("varnek"), QStringLiteral("box-1"), QStringLiteral("homeassistant")};
        const auto messages = discovery_messages(place, {QStringLiteral("bay 1"), 7, 5});
        // The channels' messages come first, one each, so the alarm sensor stands at index
        // channel_count and the zone sensor right after it.
        const auto problem = messages[int(channel_count)];
        // In ids and discovery topics the space in "bay 1" becomes an underscore, while the hyphen
        // of box-1 stays. The state topics below keep the name as it is.
        QCOMPARE(problem.first, QStringLiteral("homeassistant/binary_sensor/varnek_box-1_bay_1/alarm/config"));
        const QJsonObject device{{"identifiers", QJsonArray{"varnek_box-1_bay_1"}},
                                 {"name", "bay 1"},
                                 {"model", "heat-stress instrument, slave 7"},
                                 {"sw_version", VARNEK_VERSION},
                                 {"via_device", "varnek_box-1"}};
        const QJsonObject origin{{"name", "varnek-logd"}, {"sw_version", VARNEK_VERSION}};
        // Availability hangs on the logger's status alone. If it also followed the instrument's,
        // the sensor would become unavailable just when the instrument falls silent, and the
        // silent alarm could not be seen.
        QCOMPARE(QJsonDocument::fromJson(problem.second).object(),
                 (QJsonObject{{"name", "Alarm"},
                              {"unique_id", "varnek_box-1_bay_1_alarm"},
                              {"state_topic", "varnek/box-1/bay 1/alarm"},
                              {"value_template", "{{ 'ON' if value_json.active | length > 0 else 'OFF' }}"},
                              {"device_class", "problem"},
                              {"json_attributes_topic", "varnek/box-1/bay 1/alarm"},
                              {"availability", QJsonArray{QJsonObject{{"topic", "varnek/box-1/status"}}}},
                              {"origin", origin},
                              {"device", device}}));

        const auto zone = messages[int(channel_count) + 1];
        QCOMPARE(zone.first, QStringLiteral("homeassistant/sensor/varnek_box-1_bay_1/zone/config"));
        // The limits belong to the zone above them: 114.9 is Withdrawal, 115 is Buffer, 140 is
        // Acclimatisation and 220 is Unrestricted. A null TWL is caught first and gives None,
        // since comparing it with a number would fail. The expiry of 17 is three intervals of 5 s
        // and two seconds more, with round_ms left at its default.
        const QJsonObject expected{
            {"name", "TWL zone"},
            {"unique_id", "varnek_box-1_bay_1_zone"},
            {"state_topic", "varnek/box-1/bay 1/reading"},
            {"value_template", "{% set t = value_json.TWL %}{{ 'None' if t is not number else 'Withdrawal' if t < 115 "
                               "else 'Buffer' if t < 140 else 'Acclimatisation' if t < 220 else 'Unrestricted' }}"},
            {"device_class", "enum"},
            {"options", QJsonArray{"Withdrawal", "Buffer", "Acclimatisation", "Unrestricted"}},
            {"expire_after", 17},
            {"availability",
             QJsonArray{
                 QJsonObject{{"topic", "varnek/box-1/status"}},
                 QJsonObject{{"topic", "varnek/box-1/bay 1/status"},
                             {"value_template", "{{ 'online' if value_json.state == 'answering' else 'offline' }}"}}}},
            {"availability_mode", "all"},
            {"origin", origin},
            {"device", device}};
        const QJsonObject got = QJsonDocument::fromJson(zone.second).object();
        // Goes through the members one by one first, so that a failure names the member and prints
        // what it held, which the comparison of whole objects does not.
        for (const QString &key : expected.keys())
            QVERIFY2(got.value(key) == expected.value(key),
                     qPrintable(key + ": " + QJsonDocument(QJsonObject{{key, got.value(key)}}).toJson()));
        // Still needed after the loop, as it alone catches a member that the message has and the
        // expected object lacks.
        QCOMPARE(got, expected);
    }

    void discovery()
    {
        // A topic prefix with two levels and another discovery prefix. Both must show up in the
        // topics, while the ids still start with varnek_box-1: they do not follow the topic
        // prefix.
        const DiscoveryPlace place{QStringLiteral("site/varnek"), QStringLiteral("box-1"), QStringLiteral("ha")};
        const auto messages = discovery_messages(place, {QStringLiteral("bay 1"), 1, 5});
        // One message for each channel, and two more for the alarm and the zone.
        QCOMPARE(messages.size(), int(channel_count) + 2);
        QCOMPARE(messages[0].first, QStringLiteral("ha/sensor/varnek_box-1_bay_1/GLB/config"));
        const QJsonObject glb = QJsonDocument::fromJson(messages[0].second).object();
        QCOMPARE(glb.value(QStringLiteral("state_topic")).toString(),
                 QStringLiteral("site/varnek/box-1/bay 1/reading"));
        QCOMPARE(glb.value(QStringLiteral("unit_of_measurement")).toString(), QStringLiteral("\u00B0C"));
        QCOMPARE(glb.value(QStringLiteral("device_class")).toString(), QStringLiteral("temperature"));
        QCOMPARE(glb.value(QStringLiteral("state_class")).toString(), QStringLiteral("measurement"));
        QCOMPARE(glb.value(QStringLiteral("unique_id")).toString(), QStringLiteral("varnek_box-1_bay_1_GLB"));
        // Index 3 is TWL. It has a unit but must not claim a device class, so the absence of the
        // member is checked and not just its value.
        const QJsonObject twl = QJsonDocument::fromJson(messages[3].second).object();
        QCOMPARE(twl.value(QStringLiteral("unit_of_measurement")).toString(), QStringLiteral("W/m\u00B2"));
        QVERIFY(!twl.contains(QStringLiteral("device_class")));
        const QJsonObject humi = QJsonDocument::fromJson(messages[8].second).object();
        QCOMPARE(humi.value(QStringLiteral("unit_of_measurement")).toString(), QStringLiteral("%"));
        QCOMPARE(humi.value(QStringLiteral("device_class")).toString(), QStringLiteral("humidity"));
    }

    // Wind direction whole: an angle's statistics, the unknown a failed sensor's null becomes, when its values
    // expire, and the device under its logger's.
    void discovery_of_wind_direction()
    {
        const DiscoveryPlace place{QStringLiteral("varnek"), QStringLiteral("box-1"), QStringLiteral("homeassistant")};
        // The dot becomes an underscore in ids and in the discovery topic, yet stays in the state
        // and availability topics, which must match what the logger publishes.
        MqttInstrument instrument{QStringLiteral("bay.1"), 7, 5};
        instrument.round_ms = 4016; // two instruments on its bus, both silent
        const auto messages = discovery_messages(place, instrument);
        QCOMPARE(messages[12].first, QStringLiteral("homeassistant/sensor/varnek_box-1_bay_1/WD/config"));
        // The logger's status is plain text and needs no template, while the instrument's is JSON
        // and is turned into online or offline. With the mode "all", both must say online, so
        // either a dead logger or a silent instrument makes the value unavailable.
        const QJsonObject expected{
            {"name", "Wind Direction"},
            {"unique_id", "varnek_box-1_bay_1_WD"},
            {"state_topic", "varnek/box-1/bay.1/reading"},
            {"value_template", "{{ value_json.WD if value_json.WD is number else 'None' }}"},
            {"unit_of_measurement", QStringLiteral("\u00B0")},
            {"device_class", "wind_direction"},
            {"state_class", "measurement_angle"},
            {"suggested_display_precision", 1},
            {"expire_after", 20}, // 3 × 5 s and 4.016 s, rounded up
            {"availability",
             QJsonArray{
                 QJsonObject{{"topic", "varnek/box-1/status"}},
                 QJsonObject{{"topic", "varnek/box-1/bay.1/status"},
                             {"value_template", "{{ 'online' if value_json.state == 'answering' else 'offline' }}"}}}},
            {"availability_mode", "all"},
            {"origin", QJsonObject{{"name", "varnek-logd"}, {"sw_version", VARNEK_VERSION}}},
            {"device", QJsonObject{{"identifiers", QJsonArray{"varnek_box-1_bay_1"}},
                                   {"name", "bay.1"},
                                   {"model", "heat-stress instrument, slave 7"},
                                   {"sw_version", VARNEK_VERSION},
                                   {"via_device", "varnek_box-1"}}}};
        const QJsonObject wd = QJsonDocument::fromJson(messages[12].second).object();
        for (const QString &key : expected.keys())
            QVERIFY2(wd.value(key) == expected.value(key),
                     qPrintable(key + ": " + QJsonDocument(QJsonObject{{key, wd.value(key)}}).toJson()));
        QCOMPARE(wd, expected);

        // The device the instruments hang under is the logger's own, made by its connectivity sensor.
        const auto [topic, payload] = logger_discovery_message(place);
        QCOMPARE(topic, QStringLiteral("homeassistant/binary_sensor/varnek_box-1/status/config"));
        // The two payloads must equal the plain texts of the logger's status topic, which the test
        // with the killed logger sees as online and offline.
        const QJsonObject logger = QJsonDocument::fromJson(payload).object();
        QCOMPARE(logger.value(QStringLiteral("state_topic")).toString(), QStringLiteral("varnek/box-1/status"));
        QCOMPARE(logger.value(QStringLiteral("payload_on")).toString(), QStringLiteral("online"));
        QCOMPARE(logger.value(QStringLiteral("payload_off")).toString(), QStringLiteral("offline"));
        // This identifier is the via_device of the instruments' messages above. The two must stay
        // equal, or the instruments would no longer hang under the logger.
        QCOMPARE(logger.value(QStringLiteral("device")).toObject().value(QStringLiteral("identifiers")).toArray(),
                 QJsonArray{QStringLiteral("varnek_box-1")});
    }
};

// Runs the slots in the order of their declaration. They share no state, so each can also be run
// alone by its name.
QTEST_GUILESS_MAIN(TestMqttPayloads)
#include "tst_mqtt_payloads.moc"
