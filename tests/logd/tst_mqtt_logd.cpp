/*
 * Runs the logger as a child process against a simulated instrument and a local MQTT broker, and
 * judges it from outside: by the messages subscribers receive, the day file, the exit code and
 * standard error. Each test builds its own simulator, broker and temporary folder before it starts
 * the logger, then waits for messages and steers the process with signals. The helpers write
 * configuration files for the reload test and list the topics that still hold a retained message.
 * A failed check returns from the test at once, so the destructors of the local objects do the
 * clearing up.
 */
#include "logd/mqtt_publisher.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/notify_socket.h"
#include "tests/support/sim_process.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// Name and port go in with one call, so the second is not sought inside the first; address and
// folder then take the lowest markers left, %3 and %4. The closing newline lets sections be joined
// with a plus.
QString instrument_section(const QString &name, const QString &port, int address, const QString &folder)
{
    return QStringLiteral("[instrument %1]\nport = %2\naddress = %3\ninterval = 1\nfolder = %4\n")
        .arg(name, port)
        .arg(address)
        .arg(folder);
}

// Logger name and discovery prefix are fixed, so with prefix "site" the topics of instrument "two"
// begin with site/north/two/ and its discovery topics with homeassistant/. The expected topics in
// the reload test rest on these values.
QString mqtt_section(int port, const QString &prefix)
{
    return QStringLiteral(
               "[mqtt]\nhost = 127.0.0.1\nport = %1\nprefix = %2\nlogger = north\ndiscovery = homeassistant\n")
        .arg(port)
        .arg(prefix);
}

// Truncating matters on a reload, as a shorter configuration would otherwise keep the tail of the
// longer one. The file is closed on return, so its text is written out before the caller sends
// SIGHUP.
bool write_file(const QString &path, const QString &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0;
}

// The topics that hold a retained message once `until` has one: what a dashboard started now would show. A
// topic cleared while subscribing comes as an empty message.
QStringList retained_topics(int port, const QString &until)
{
    MqttSubscriber late(port, QStringLiteral("#"), QStringLiteral("late-%1").arg(until));
    // A timeout is not reported here. The function goes on with what has come so far, and the
    // caller's checks then fail and print that list.
    late.wait_for(
        [&](const auto &m) { return std::any_of(m.begin(), m.end(), [&](const auto &x) { return x.topic == until; }); },
        10000);
    // Retained messages need not end with the awaited topic, so another second is given for the
    // rest, and for topics being cleared, to come in.
    QTest::qWait(1000);
    // Later messages overwrite earlier ones, so a status followed by an empty payload ends up
    // empty and is left out below. The map is sorted, which keeps the list in a failure text in
    // order.
    QMap<QString, QByteArray> last;
    for (const auto &m : late.messages())
        last[m.topic] = m.payload;
    QStringList topics;
    for (auto it = last.cbegin(); it != last.cend(); ++it)
        if (!it.value().isEmpty())
            topics << it.key();
    return topics;
}

} // namespace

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
        // Subscribed before the logger starts, so that the very first reading is seen. A later
        // subscriber would begin with a retained reading of some higher seq, and the count from 1
        // below would fail.
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/#"));
        QVERIFY(subscriber.wait_subscribed());

        QTemporaryDir folder;
        QProcess logd;
        logd.setProcessChannelMode(QProcess::ForwardedChannels);
        logd.start(QStringLiteral(VARNEK_LOGD_PATH),
                   {QStringLiteral("--port"), sim.path(), QStringLiteral("--interval"), QStringLiteral("1"),
                    QStringLiteral("--folder"), folder.path(), QStringLiteral("--mqtt"),
                    QStringLiteral("127.0.0.1:%1").arg(broker.port()), QStringLiteral("--mqtt-logger"),
                    QStringLiteral("cli-box")});
        QVERIFY(logd.waitForStarted(10000));

        // The instrument's topic level is the last part of the port's path: /dev/pts/5 would give
        // varnek/cli-box/5/reading.
        const QString topic = QStringLiteral("varnek/cli-box/%1/reading").arg(QFileInfo(sim.path()).fileName());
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
        // Rows are keyed by their first field, the time of day as hh:mm:ss. A line counts as a row
        // only with that field and one value for each channel; others are passed over.
        QHash<QString, QStringList> rows;
        for (const QByteArray &line : csv.readAll().split('\n')) {
            const QStringList fields = QString::fromUtf8(line.trimmed()).split(QLatin1Char(','));
            if (fields.size() == 1 + int(channel_count))
                rows.insert(fields.first(), fields.mid(1));
        }
        qint64 seq = 0;
        for (const auto &m : subscriber.messages_on(topic)) {
            const QJsonObject reading = QJsonDocument::fromJson(m.payload).object();
            const QString time = reading.value(QStringLiteral("time")).toString();
            // ts is the instant the time names, to the millisecond; seq counts this instrument's readings.
            QCOMPARE(reading.value(QStringLiteral("ts")).toInteger(),
                     QDateTime::fromString(time, Qt::ISODateWithMs).toMSecsSinceEpoch());
            // Raised before the comparison, so the first message must carry 1, the next 2. A lost,
            // repeated or reordered reading fails here.
            QCOMPARE(reading.value(QStringLiteral("seq")).toInteger(), ++seq);
            // Cuts the time of day out of the ISO text: 2026-07-14T06:00:05.123+02:00 gives
            // 06:00:05. With no such row the list is empty, and the size check names the time.
            const QStringList row = rows.value(time.mid(11, 8));
            QVERIFY2(row.size() == int(channel_count), qPrintable(time));
            for (std::size_t k = 0; k < channel_count; ++k) {
                const QJsonValue value = reading.value(data_config[k].short_name);
                // JSON has no number for these, so the row's text and a null stand for the same
                // reading. The ending "inf" covers "-inf" as well.
                if (row[k] == QLatin1String("nan") || row[k].endsWith(QLatin1String("inf")))
                    QVERIFY(value.isNull());
                else
                    QCOMPARE(value.toDouble(), row[k].toDouble());
            }
        }

        const QString host_status = QStringLiteral("varnek/cli-box/status");
        // The status must be online while the logger runs, so that the offline awaited below is a
        // change the kill brought about.
        QCOMPARE(subscriber.messages_on(host_status).last().payload, QByteArray("online"));
        ::kill(pid_t(logd.processId()), SIGKILL);
        QVERIFY(logd.waitForFinished(10000));
        // SIGKILL cannot be caught, so the logger has no chance to say goodbye. The offline must
        // come from the broker, as the will left with it at connection.
        QVERIFY(subscriber.wait_for(
            [&](const auto &m) {
                return std::any_of(m.begin(), m.end(),
                                   [&](const auto &x) { return x.topic == host_status && x.payload == "offline"; });
            },
            10000));
    }

    // A reload reaches the feed: the added instrument is published, the removed one's retained topics are
    // cleared, a changed [mqtt] section is taken up at once.
    void reloads_reach_the_feed()
    {
        // One simulated bus answers at three addresses, so instruments can be added and removed
        // without another port.
        SimProcess sim(QStringLiteral(VARNEK_SIM_PATH), {QStringLiteral("--address"), QStringLiteral("1-3")});
        QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("logd.conf"));
        QVERIFY(write_file(file, mqtt_section(broker.port(), QStringLiteral("site")) +
                                     instrument_section(QStringLiteral("one"), sim.path(), 1, dir.path() + "/one") +
                                     instrument_section(QStringLiteral("two"), sim.path(), 2, dir.path() + "/two")));
        QDir().mkpath(dir.path() + "/one");
        QDir().mkpath(dir.path() + "/two");
        QDir().mkpath(dir.path() + "/three");
        QProcess logd;
        logd.setProcessChannelMode(QProcess::ForwardedChannels);
        logd.start(QStringLiteral(VARNEK_LOGD_PATH), {QStringLiteral("--config"), file});
        QVERIFY(logd.waitForStarted(10000));
        QStringList topics = retained_topics(broker.port(), QStringLiteral("site/north/two/reading"));
        QVERIFY2(topics.contains("site/north/one/status") &&
                     topics.contains("homeassistant/sensor/varnek_north_one/GLB/config"),
                 qPrintable(topics.join(' ')));

        // Drops "one", keeps "two" and adds "three", so a single reload shows an instrument going,
        // staying and coming.
        QVERIFY(
            write_file(file, mqtt_section(broker.port(), QStringLiteral("site")) +
                                 instrument_section(QStringLiteral("two"), sim.path(), 2, dir.path() + "/two") +
                                 instrument_section(QStringLiteral("three"), sim.path(), 3, dir.path() + "/three")));
        ::kill(pid_t(logd.processId()), SIGHUP);
        // Only the new file names "three", so its first reading proves that the reload has been
        // acted on. Looking for leftovers of "one" before that would prove nothing.
        topics = retained_topics(broker.port(), QStringLiteral("site/north/three/reading"));
        // The instrument "one" as a topic level or in an id, not the "zone" of another's sensor.
        QVERIFY2(topics.filter(QRegularExpression(QStringLiteral("[/_]one/"))).isEmpty(), qPrintable(topics.join(' ')));
        for (const QString &topic : {QStringLiteral("site/north/three/meta"), QStringLiteral("site/north/three/status"),
                                     QStringLiteral("homeassistant/sensor/varnek_north_three/WD/config")})
            QVERIFY2(topics.contains(topic), qPrintable(topic + " not in " + topics.join(' ')));

        // Only the prefix and the list of instruments change. The same process must then publish
        // "two" under moved/ instead of site/.
        QVERIFY(write_file(file, mqtt_section(broker.port(), QStringLiteral("moved")) +
                                     instrument_section(QStringLiteral("two"), sim.path(), 2, dir.path() + "/two")));
        ::kill(pid_t(logd.processId()), SIGHUP);
        topics = retained_topics(broker.port(), QStringLiteral("moved/north/two/reading"));
        QVERIFY2(topics.contains(QStringLiteral("moved/north/two/status")), qPrintable(topics.join(' ')));

        ::kill(pid_t(logd.processId()), SIGTERM);
        QVERIFY(logd.waitForFinished(20000));
        QCOMPARE(logd.exitCode(), 0);
    }

    // SIGTERM lands in a poll (each reply comes late, so the polls follow one another): that poll's row is
    // written, and its reading published before the logger ends.
    void the_reading_taken_while_stopping_is_published()
    {
        // A reply takes 1.5 s and the interval is 1 s, so the next poll is already due when one
        // ends.
        SimProcess sim(QStringLiteral(VARNEK_SIM_PATH), {QStringLiteral("--fault"), QStringLiteral("late"),
                                                         QStringLiteral("--late-ms"), QStringLiteral("1500")});
        QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        // No logger name is given on the command line here, so the topic is built with the
        // logger's own default, whatever machine the test runs on.
        const QString topic =
            QStringLiteral("varnek/%1/%2/reading").arg(default_logger_name(), QFileInfo(sim.path()).fileName());
        MqttSubscriber subscriber(broker.port(), topic);
        QVERIFY(subscriber.wait_subscribed());
        QTemporaryDir folder;
        QProcess logd;
        logd.setProcessChannelMode(QProcess::ForwardedChannels);
        logd.start(QStringLiteral(VARNEK_LOGD_PATH),
                   {QStringLiteral("--port"), sim.path(), QStringLiteral("--interval"), QStringLiteral("1"),
                    QStringLiteral("--folder"), folder.path(), QStringLiteral("--mqtt"),
                    QStringLiteral("127.0.0.1:%1").arg(broker.port())});
        QVERIFY(logd.waitForStarted(10000));
        QVERIFY(subscriber.wait_for([](const auto &m) { return m.size() >= 2; }, 30000));
        // The second reading has just come, so 700 ms later the next poll is about halfway through
        // its 1500 ms wait, and the signal finds it unfinished.
        QTest::qWait(700);
        ::kill(pid_t(logd.processId()), SIGTERM);
        QVERIFY(logd.waitForFinished(20000));
        QCOMPARE(logd.exitCode(), 0);

        const QStringList files = QDir(folder.path()).entryList({QStringLiteral("TWL_Log_*.csv")});
        QCOMPARE(files.size(), 1);
        QFile csv(QDir(folder.path()).filePath(files.first()));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        // Trimming takes off the final newline, without which the last piece of the split would be
        // empty instead of the last row.
        const QList<QByteArray> lines = csv.readAll().trimmed().split('\n');
        const QString last_row = QString::fromLatin1(lines.last().left(8));
        // The logger has ended, but its last message may still be on the way through the broker.
        // This wait also runs the event loop that lets the subscriber take it in.
        QTest::qWait(500);
        QStringList published;
        for (const auto &m : subscriber.messages_on(topic))
            published
                << QJsonDocument::fromJson(m.payload).object().value(QStringLiteral("time")).toString().mid(11, 8);
        QVERIFY2(published.contains(last_row), qPrintable(last_row + " not in " + published.join(' ')));
    }

    // A broker that cannot be reached is a warning in the journal and named in the supervisor's status.
    void a_broker_away_is_a_warning_and_in_the_status()
    {
        SimProcess sim(QStringLiteral(VARNEK_SIM_PATH), {});
        QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
        MqttBroker broker; // started only to find a port, which is then left with nobody listening
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        // The port number is still needed after the stop, for the option and for the expected
        // warning.
        broker.stop();
        NotifySocket supervisor;
        QVERIFY(!supervisor.path().isEmpty());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), supervisor.path());
        // systemd sets this variable for a service whose output goes to the journal. The <4>
        // expected below is the syslog level of a warning.
        environment.insert(QStringLiteral("JOURNAL_STREAM"), QStringLiteral("8:1234"));
        QTemporaryDir folder;
        QProcess logd;
        // The channels are not forwarded as in the other tests, because standard error is read
        // back at the end.
        logd.setProcessEnvironment(environment);
        logd.start(QStringLiteral(VARNEK_LOGD_PATH),
                   {QStringLiteral("--port"), sim.path(), QStringLiteral("--interval"), QStringLiteral("1"),
                    QStringLiteral("--folder"), folder.path(), QStringLiteral("--mqtt"),
                    QStringLiteral("127.0.0.1:%1").arg(broker.port())});
        QVERIFY(logd.waitForStarted(10000));
        const QList<QByteArray> heard = supervisor.read(20000, "; broker away since ");
        // The empty check comes first, since last() needs an element. The status must end in hour
        // and minute, such as "; broker away since 06:00", with nothing after it.
        QVERIFY2(!heard.isEmpty() && heard.last().startsWith("STATUS=") &&
                     QRegularExpression(QStringLiteral("; broker away since \\d\\d:\\d\\d$"))
                         .match(QString::fromUtf8(heard.last()))
                         .hasMatch(),
                 heard.join('|').constData());
        ::kill(pid_t(logd.processId()), SIGTERM);
        QVERIFY(logd.waitForFinished(20000));
        const QString said = QString::fromUtf8(logd.readAllStandardError());
        QVERIFY2(said.contains(QStringLiteral("<4>mqtt: cannot connect to the broker 127.0.0.1:%1: Connection refused")
                                   .arg(broker.port())),
                 qPrintable(said));
    }
};

// A core application is enough: the tests need an event loop for processes and timers, but no
// display.
QTEST_GUILESS_MAIN(TestMqttLogd)
#include "tst_mqtt_logd.moc"
