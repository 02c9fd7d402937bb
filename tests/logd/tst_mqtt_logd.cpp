#include "logd/mqtt_publisher.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/sim_process.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// varnek-logd against varnek-sim on a pseudo-terminal and a broker of the test's own.
class TestMqttLogd : public QObject {
    Q_OBJECT

private slots:
    void published_readings_are_the_rows_and_a_killed_logger_goes_offline()
    {
        SimProcess sim(QStringLiteral(VARNEK_SIM_PATH), {});
        QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/#"));
        QVERIFY(subscriber.wait_subscribed());

        QTemporaryDir folder;
        QProcess logd;
        logd.setProcessChannelMode(QProcess::ForwardedChannels);
        logd.start(QStringLiteral(VARNEK_LOGD_PATH),
                   {QStringLiteral("--port"), sim.path(), QStringLiteral("--interval"), QStringLiteral("1"),
                    QStringLiteral("--folder"), folder.path(), QStringLiteral("--mqtt"),
                    QStringLiteral("127.0.0.1:%1").arg(broker.port())});
        QVERIFY(logd.waitForStarted(10000));

        const QString topic = QStringLiteral("varnek/%1/reading").arg(QFileInfo(sim.path()).fileName());
        QVERIFY2(subscriber.wait_for(
                     [&](const auto &m) {
                         return std::count_if(m.begin(), m.end(), [&](const auto &x) { return x.topic == topic; }) >= 3;
                     },
                     20000),
                 broker.log().right(2000).constData());

        // Every published reading is a row of the day file, number for number.
        const QStringList files = QDir(folder.path()).entryList({QStringLiteral("TWL_Log_*.csv")});
        QCOMPARE(files.size(), 1);
        QFile csv(QDir(folder.path()).filePath(files.first()));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QHash<QString, QStringList> rows;
        for (const QByteArray &line : csv.readAll().split('\n')) {
            const QStringList fields = QString::fromUtf8(line.trimmed()).split(QLatin1Char(','));
            if (fields.size() == 1 + int(channel_count))
                rows.insert(fields.first(), fields.mid(1));
        }
        for (const auto &m : subscriber.messages_on(topic)) {
            const QJsonObject reading = QJsonDocument::fromJson(m.payload).object();
            const QString time = reading.value(QStringLiteral("time")).toString();
            const QStringList row = rows.value(time.mid(11, 8));
            QVERIFY2(row.size() == int(channel_count), qPrintable(time));
            for (std::size_t k = 0; k < channel_count; ++k) {
                const QJsonValue value = reading.value(data_config[k].short_name);
                if (row[k] == QLatin1String("nan") || row[k].endsWith(QLatin1String("inf")))
                    QVERIFY(value.isNull());
                else
                    QCOMPARE(value.toDouble(), row[k].toDouble());
            }
        }

        const QString host_status = QStringLiteral("varnek/%1/status").arg(mqtt_host_name());
        QCOMPARE(subscriber.messages_on(host_status).last().payload, QByteArray("online"));
        ::kill(pid_t(logd.processId()), SIGKILL);
        QVERIFY(logd.waitForFinished(10000));
        QVERIFY(subscriber.wait_for(
            [&](const auto &m) {
                return std::any_of(m.begin(), m.end(),
                                   [&](const auto &x) { return x.topic == host_status && x.payload == "offline"; });
            },
            10000));
    }
};

QTEST_GUILESS_MAIN(TestMqttLogd)
#include "tst_mqtt_logd.moc"
