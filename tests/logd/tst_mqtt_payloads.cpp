#include "log/log_format.h"
#include "logd/mqtt_payloads.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

#include <cmath>
#include <limits>

class TestMqttPayloads : public QObject {
    Q_OBJECT

private slots:
    void time_with_offset_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("text");
        QTest::newRow("UTC") << 0 << "2026-06-14T23:59:54+00:00";
        QTest::newRow("+10:00") << 36000 << "2026-06-14T23:59:54+10:00";
        QTest::newRow("-03:30") << -12600 << "2026-06-14T23:59:54-03:30";
        QTest::newRow("+05:45") << 20700 << "2026-06-14T23:59:54+05:45";
    }

    void time_with_offset()
    {
        QFETCH(int, offset);
        QFETCH(QString, text);
        const QDateTime when(QDate(2026, 6, 14), QTime(23, 59, 54, 731), QTimeZone(offset));
        QCOMPARE(iso_time_with_offset(when), text);
    }

    // The number a subscriber reads is the one the log row's text reads back as.
    void reading_values_data()
    {
        QTest::addColumn<double>("reading");
        QTest::addColumn<QString>("json");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("25.0") << 25.0 << "25";
        QTest::newRow("23.45f") << 23.450000762939453 << "23.45";
        QTest::newRow("1013.25") << 1013.25 << "1013.25";
        QTest::newRow("-0.04f") << -0.03999999910593033 << "-0.04";
        QTest::newRow("0.01f") << 0.009999999776482582 << "0.01";
        // The log's "-0.0"; Qt writes a zero without its sign, and JSON numbers -0 and 0 are equal anyway.
        QTest::newRow("-0.001f") << -0.0010000000474974513 << "0";
        QTest::newRow("max float") << 3.4028234663852886e+38 << "3.4028234663852886e+38";
        QTest::newRow("1e16") << 1e16 << "1e+16";
        QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << "null";
        QTest::newRow("inf") << inf << "null";
        QTest::newRow("-inf") << -inf << "null";
    }

    void reading_values()
    {
        QFETCH(double, reading);
        QFETCH(QString, json);
        Readings readings;
        readings.fill(1.0);
        readings[3] = reading; // TWL
        const QDateTime taken(QDate(2026, 6, 14), QTime(8, 0, 5), QTimeZone(7200));
        const QByteArray payload = reading_payload(QStringLiteral("bay-1"), taken, readings);

        const QRegularExpression twl(QStringLiteral("\"TWL\":([^,}]*)"));
        QCOMPARE(twl.match(QString::fromUtf8(payload)).captured(1), json);

        const QJsonObject object = QJsonDocument::fromJson(payload).object();
        QCOMPARE(object.size(), 2 + int(channel_count));
        QCOMPARE(object.value(QStringLiteral("time")).toString(), QStringLiteral("2026-06-14T08:00:05+02:00"));
        QCOMPARE(object.value(QStringLiteral("instrument")).toString(), QStringLiteral("bay-1"));
        const QString csv = value_text(reading);
        if (json == QLatin1String("null")) {
            QVERIFY(object.value(QStringLiteral("TWL")).isNull());
        } else {
            const double got = object.value(QStringLiteral("TWL")).toDouble();
            QCOMPARE(got, csv.toDouble());
            if (got != 0)
                QCOMPARE(std::signbit(got), csv.startsWith(QLatin1Char('-')));
        }
        for (const Channel &channel : data_config)
            QVERIFY2(object.contains(channel.short_name), qPrintable(channel.short_name));
    }

    void meta()
    {
        const QJsonObject object = QJsonDocument::fromJson(meta_payload({QStringLiteral("bay-1"), 7, 5})).object();
        QCOMPARE(object.value(QStringLiteral("instrument")).toString(), QStringLiteral("bay-1"));
        QCOMPARE(object.value(QStringLiteral("address")).toInt(), 7);
        QCOMPARE(object.value(QStringLiteral("interval")).toInt(), 5);
        const QJsonArray channels = object.value(QStringLiteral("channels")).toArray();
        QCOMPARE(channels.size(), int(channel_count));
        QCOMPARE(channels[3].toObject(),
                 (QJsonObject{{"short", "TWL"}, {"full", "Thermal Work Limit"}, {"unit", QStringLiteral("W/\u33A1")}}));
        QCOMPARE(channels[12].toObject().value(QStringLiteral("unit")).toString(), QStringLiteral("\u00B0"));
    }

    void status_data()
    {
        QTest::addColumn<bool>("answering");
        QTest::addColumn<QByteArray>("json");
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
        s.why = answering ? QString() : QStringLiteral("no answer");
        s.dropped = 3;
        QCOMPARE(status_payload(s), json);
    }

    void discovery()
    {
        const DiscoveryPlace place{QStringLiteral("site/varnek"), QStringLiteral("box-1"), QStringLiteral("ha")};
        const auto messages = discovery_messages(place, {QStringLiteral("bay 1"), 1, 5});
        QCOMPARE(messages.size(), int(channel_count));
        QCOMPARE(messages[0].first, QStringLiteral("ha/sensor/varnek_box-1_bay_1/GLB/config"));
        const QJsonObject glb = QJsonDocument::fromJson(messages[0].second).object();
        QCOMPARE(glb.value(QStringLiteral("state_topic")).toString(),
                 QStringLiteral("site/varnek/box-1/bay 1/reading"));
        QCOMPARE(glb.value(QStringLiteral("unit_of_measurement")).toString(), QStringLiteral("\u00B0C"));
        QCOMPARE(glb.value(QStringLiteral("device_class")).toString(), QStringLiteral("temperature"));
        QCOMPARE(glb.value(QStringLiteral("state_class")).toString(), QStringLiteral("measurement"));
        QCOMPARE(glb.value(QStringLiteral("unique_id")).toString(), QStringLiteral("varnek_box-1_bay_1_GLB"));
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
        MqttInstrument instrument{QStringLiteral("bay.1"), 7, 5};
        instrument.round_ms = 4016; // two instruments on its bus, both silent
        const auto messages = discovery_messages(place, instrument);
        QCOMPARE(messages[12].first, QStringLiteral("homeassistant/sensor/varnek_box-1_bay_1/WD/config"));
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
        const QJsonObject logger = QJsonDocument::fromJson(payload).object();
        QCOMPARE(logger.value(QStringLiteral("state_topic")).toString(), QStringLiteral("varnek/box-1/status"));
        QCOMPARE(logger.value(QStringLiteral("payload_on")).toString(), QStringLiteral("online"));
        QCOMPARE(logger.value(QStringLiteral("payload_off")).toString(), QStringLiteral("offline"));
        QCOMPARE(logger.value(QStringLiteral("device")).toObject().value(QStringLiteral("identifiers")).toArray(),
                 QJsonArray{QStringLiteral("varnek_box-1")});
    }
};

QTEST_GUILESS_MAIN(TestMqttPayloads)
#include "tst_mqtt_payloads.moc"
