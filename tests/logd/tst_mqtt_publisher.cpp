/*
 * Runs the MQTT publisher against a real broker process on the loopback address and checks what
 * subscribers receive, what the publisher's counters say and what lines it would put in the
 * journal. Outcomes of made-up polls go in through the publisher, either directly or through an
 * instrument state that also yields the status, and come back out as JSON payloads on topics under
 * varnek/. Most tests follow one order: start the broker, subscribe or stop the broker, start the
 * publisher, feed it, then wait on a counter or a message before comparing. Broker outages are
 * made by stopping and restarting the same broker object while the publisher keeps its queue.
 */
#include "log/log_format.h"
#include "logd/mqtt_publisher.h"
#include "tests/support/mqtt_broker.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTest>
#include <QThread>
#include <QTimeZone>

#include <cmath>
#include <limits>
#include <mutex>

#include <csignal>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The position in this list is the index that publish, set_state and alarm take: 0 is bay-1 and 1
// is bay-2. The last number is the polling interval in seconds, so both are polled every second.
const QVector<MqttInstrument> two_instruments = {{QStringLiteral("bay-1"), 1, 1}, {QStringLiteral("bay-2"), 2, 1}};
// A fixed offset of 7200 s rather than the machine's own zone, so the expected strings with +02:00
// hold wherever the tests run.
const QDateTime base_time(QDate(2026, 6, 14), QTime(8, 0, 0), QTimeZone(7200));

MqttSettings loopback(int port)
{
    // Fields not set here keep their defaults, and a test changes only what it is about. The host
    // is the numeric address because the journal lines and the certificate error compared below
    // spell it as 127.0.0.1.
    MqttSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    return s;
}

PollOutcome reading_at(const QDateTime &at, double first)
{
    // The value in `first` is the marker of a reading: it comes back as GLB in the payload, so a
    // test can tell by it which reading arrived. The other channels all carry the same filler of
    // 20.5.
    PollOutcome outcome;
    outcome.at = at;
    Readings readings;
    readings.fill(20.5);
    readings[0] = first;
    outcome.readings = readings;
    outcome.row_written = true;
    return outcome;
}

PollOutcome silent_at(const QDateTime &at, const QString &why)
{
    // Only the time and the reason are set; the readings stay as the outcome was constructed,
    // which is what makes this a missed poll.
    PollOutcome outcome;
    outcome.at = at;
    outcome.why_not = why;
    return outcome;
}

// An instrument polled every second from `start` on, through the logger's own state.
struct Polled {
    // One state lives as long as the test's instrument, because whether it counts as silent
    // depends on the polls before, not on the latest outcome alone.
    InstrumentState state;
    Polled(const QString &name, const QDateTime &start) : state(starting_state(name, "/dev/ttyUSB0", 1, start, {})) {}
    // The outcome into the state and the publisher, as the daemon hands them over.
    void take(MqttPublisher &publisher, int index, const PollOutcome &outcome)
    {
        // The order matters. The state has to take in the outcome before set_state hands it on,
        // and the reading is published before the status that follows from it. The outage test
        // relies on that: it expects "reading 3" first and "answering" after it.
        advance(state, outcome, {});
        publisher.publish(index, outcome);
        publisher.set_state(index, state);
    }
};

// The lines a publisher says, as the journal would get them.
struct Journal {
    // Guards `lines` in the callback and in containing(), so that a line can be added from another
    // thread while the test looks through what is there.
    std::mutex mutex;
    QStringList lines;
    MqttPublisher::Say say()
    {
        // The callback keeps a pointer to this Journal, so the Journal must outlive the publisher
        // that holds it. The tests get this by declaring the journal first, since locals are
        // destroyed in reverse order.
        return [this](notify::Priority, const QString &line) {
            std::lock_guard lock(mutex);
            lines << line;
        };
    }
    QStringList containing(const QString &part)
    {
        // The matches are copied out under the lock, so the caller can go on using the result
        // while further lines come in.
        std::lock_guard lock(mutex);
        return lines.filter(part);
    }
};

QJsonObject json(const QByteArray &payload)
{
    // A payload that is not a JSON object gives an empty object instead of an error. Looking up a
    // field in it then yields an undefined value, which reads as an empty string or 0, so a
    // comparison with a real value fails and one with 0 would not.
    return QJsonDocument::fromJson(payload).object();
}

bool has_topic(const QVector<MqttSubscriber::Message> &messages, const QString &topic)
{
    // The topic is compared as a whole; MQTT wildcards have no meaning here, only in the
    // subscriber's own filter.
    return std::any_of(messages.begin(), messages.end(), [&](const auto &m) { return m.topic == topic; });
}

// Readings that reached the subscriber as they were published, not as a retained copy on subscribing.
QVector<QJsonObject> live_readings(const QVector<MqttSubscriber::Message> &messages, const QString &topic)
{
    // Order of arrival is kept and repeats are not removed, so comparing the size of the result
    // with the number published also shows a reading that came twice.
    QVector<QJsonObject> out;
    for (const auto &m : messages)
        if (m.topic == topic && !m.retained)
            out << json(m.payload);
    return out;
}

// The zone alarm raised at Buffer, the hold met at `at`.
AlarmEvent buffer_raised(const QDateTime &at, double twl = 131.5)
{
    AlarmEvent event;
    event.state = AlarmState::raised;
    event.level = AlarmLevel::buffer;
    // Alarm times are seconds since the epoch as a double, with the milliseconds as the fraction:
    // a time 250 ms past the second ends in .25.
    event.time = double(at.toMSecsSinceEpoch()) / 1000;
    // Two minutes earlier, to agree with the rule text below. An alarm at 08:00:00 has held since
    // 07:58:00.
    event.since = event.time - 120;
    event.value = twl;
    event.rule = QStringLiteral("TWL below 140 W/\u33A1 for 2 min");
    return event;
}

} // namespace

class TestMqttPublisher : public QObject {
    Q_OBJECT

private slots:
    void readings_arrive_with_the_log_values()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/#"));
        // Subscribing is not done until the broker has acknowledged it; waiting here makes sure
        // that the filter is in place before anything is published.
        QVERIFY(subscriber.wait_subscribed());

        MqttPublisher publisher(loopback(broker.port()), two_instruments, QStringLiteral("box"));
        QCOMPARE(publisher.start(), std::nullopt);
        const double inf = std::numeric_limits<double>::infinity();
        // A mixture of ordinary values and ones at the edge. Several are floats widened to double,
        // such as 23.45 stored as 23.450000762939453, and among them stand NaN, both infinities
        // and the largest finite float, 3.4028234663852886e+38.
        const Readings readings = {
            23.450000762939453,     25.0,  -0.03999999910593033, 182.4f,  std::nan(""), -inf, inf,
            3.4028234663852886e+38, 62.5f, 0.009999999776482582, 1013.25, 1.8f,         247.0};
        PollOutcome outcome = reading_at(base_time, 0);
        outcome.readings = readings;
        publisher.publish(0, outcome);

        const QString topic = QStringLiteral("varnek/box/bay-1/reading");
        // Publishing does not wait for delivery, so the payload may be looked at only once the
        // subscriber has it; first() on an empty list would be invalid.
        QVERIFY(subscriber.wait_for([&](const auto &m) { return has_topic(m, topic); }));
        const QJsonObject got = json(subscriber.messages_on(topic).first().payload);
        QCOMPARE(got.value(QStringLiteral("time")).toString(), QStringLiteral("2026-06-14T08:00:00.000+02:00"));
        QCOMPARE(got.value(QStringLiteral("instrument")).toString(), QStringLiteral("bay-1"));
        for (std::size_t k = 0; k < channel_count; ++k) {
            const QJsonValue value = got.value(data_config[k].short_name);
            // The expected number is taken from the text that the log would show, not from the
            // double itself. The broker and the log therefore have to agree even where the text is
            // rounded.
            const QString csv = value_text(readings[k]);
            // A value outside its channel's plausible range has to arrive as null. For NaN and the
            // infinities there is no other choice, as JSON cannot write them as numbers; the
            // largest float could be written, but is held to the same rule. The name of the
            // channel is given on failure to show which one it was.
            if (!plausible_ranges[k].holds(readings[k]))
                QVERIFY2(value.isNull(), qPrintable(data_config[k].short_name));
            else
                QCOMPARE(value.toDouble(), csv.toDouble());
        }
    }

    void late_subscriber_sees_the_retained_state()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttPublisher publisher(loopback(broker.port()), two_instruments, QStringLiteral("box"));
        QCOMPARE(publisher.start(), std::nullopt);
        // Both states start at base_time, which is the time that an instrument without a reading
        // yet is silent since.
        Polled bay_1(QStringLiteral("bay-1"), base_time), bay_2(QStringLiteral("bay-2"), base_time);
        bay_1.take(publisher, 0, reading_at(base_time, 1));
        // One missed poll is enough here, as it comes 5 s after the start and so lies beyond the
        // grace of 4 s. The instrument has never answered, so its status below says silent since
        // 08:00:00, the start, and not since 08:00:05.
        bay_2.take(publisher, 1, silent_at(base_time.addSecs(5), QStringLiteral("no answer")));
        bay_1.take(publisher, 0, reading_at(base_time.addSecs(6), 2));
        // Only readings count as delivered: the two of bay-1 make 2, while the missed poll of
        // bay-2 and the status messages add nothing.
        QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().delivered, 2, 10000);

        // Connects after everything was published, so whatever it receives can only come from what
        // the broker retained.
        MqttSubscriber late(broker.port(), QStringLiteral("varnek/#"), QStringLiteral("late"));
        const QStringList topics = {"varnek/box/bay-1/reading", "varnek/box/bay-1/status", "varnek/box/bay-1/meta",
                                    "varnek/box/bay-2/status",  "varnek/box/bay-2/meta",   "varnek/box/status"};
        // Retained messages come one at a time in no order this test relies on, so it waits until
        // each of the six topics has been seen.
        QVERIFY(late.wait_for([&](const auto &m) {
            return std::all_of(topics.begin(), topics.end(), [&](const QString &t) { return has_topic(m, t); });
        }));
        for (const auto &m : late.messages())
            QVERIFY2(m.retained, qPrintable(m.topic));
        const auto readings = late.messages_on(QStringLiteral("varnek/box/bay-1/reading"));
        // The broker retains one message per topic, so of the two readings published only the
        // later one, with GLB 2, is left.
        QCOMPARE(readings.size(), 1);
        QCOMPARE(json(readings[0].payload).value(QStringLiteral("GLB")).toDouble(), 2.0);
        // Whole objects are compared, so an extra field fails as well as a missing one. In
        // particular an answering instrument must carry no "why".
        QCOMPARE(json(late.messages_on(QStringLiteral("varnek/box/bay-1/status"))[0].payload),
                 (QJsonObject{{"state", "answering"}, {"since", "2026-06-14T08:00:00+02:00"}, {"dropped", 0}}));
        QCOMPARE(
            json(late.messages_on(QStringLiteral("varnek/box/bay-2/status"))[0].payload),
            (QJsonObject{
                {"state", "silent"}, {"since", "2026-06-14T08:00:00+02:00"}, {"why", "no answer"}, {"dropped", 0}}));
        QCOMPARE(late.messages_on(QStringLiteral("varnek/box/status"))[0].payload, QByteArray("online"));
    }

    void silent_after_answering_is_silent_since_the_last_reading()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/box/bay-1/status"));
        QVERIFY(subscriber.wait_subscribed());
        MqttPublisher publisher(loopback(broker.port()), two_instruments, QStringLiteral("box"));
        QCOMPARE(publisher.start(), std::nullopt);
        Polled bay_1(QStringLiteral("bay-1"), base_time);
        bay_1.take(publisher, 0, reading_at(base_time, 1));
        bay_1.take(publisher, 0, reading_at(base_time.addSecs(1), 1));
        // Readings came at 0 s and 1 s. With a grace of 4 s the poll at 5 s is not yet late
        // enough, being exactly 4 s after the last reading; the one at 6 s is, by 5 s.
        for (int s = 2; s < 6; ++s)
            bay_1.take(publisher, 0, silent_at(base_time.addSecs(s), QStringLiteral("no answer")));
        bay_1.take(publisher, 0, silent_at(base_time.addSecs(6), QStringLiteral("reply failed its CRC check")));
        // Earlier statuses may arrive first, so the wait is for the reason that only the last
        // outcome has.
        QVERIFY(subscriber.wait_for([](const auto &m) {
            return !m.isEmpty() &&
                   json(m.last().payload).value(QStringLiteral("why")) == QLatin1String("reply failed its CRC check");
        }));
        const QJsonObject last = json(subscriber.messages().last().payload);
        QCOMPARE(last.value(QStringLiteral("state")).toString(), QStringLiteral("silent"));
        // Since 08:00:01, the time of the last reading, and neither the first missed poll at
        // 08:00:02 nor the poll at 08:00:06 that brought the new reason.
        QCOMPARE(last.value(QStringLiteral("since")).toString(), QStringLiteral("2026-06-14T08:00:01+02:00"));
    }

    // Two loggers with an instrument of one name, and instruments named like a logger and like its status topic:
    // each keeps its own topics and ids, and each logger's status stays its own plain text.
    void two_loggers_on_one_broker()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttSettings settings = loopback(broker.port());
        // Discovery is turned on with a short prefix of its own, so that its configs can be told
        // from the other topics by the leading "ha/".
        settings.discovery = true;
        settings.discovery_prefix = QStringLiteral("ha");
        // The names are picked to collide if any level were left out of a topic. The logger's
        // status is varnek/south/status, while the instrument called status has
        // varnek/south/status/status.
        MqttPublisher north(settings, {{QStringLiteral("bay-1"), 1, 1}, {QStringLiteral("north"), 2, 1}},
                            QStringLiteral("north"));
        MqttPublisher south(settings, {{QStringLiteral("bay-1"), 1, 1}, {QStringLiteral("status"), 2, 1}},
                            QStringLiteral("south"));
        QCOMPARE(north.start(), std::nullopt);
        QCOMPARE(south.start(), std::nullopt);
        Polled north_bay(QStringLiteral("bay-1"), base_time), north_north(QStringLiteral("north"), base_time);
        Polled south_bay(QStringLiteral("bay-1"), base_time), south_status(QStringLiteral("status"), base_time);
        // The two bay-1 instruments get different markers, 1 for north and 2 for south, so a
        // mix-up between the loggers would show in the retained readings.
        north_bay.take(north, 0, reading_at(base_time, 1));
        north_north.take(north, 1, silent_at(base_time.addSecs(5), QStringLiteral("no answer")));
        south_bay.take(south, 0, reading_at(base_time, 2));
        south_status.take(south, 1, silent_at(base_time.addSecs(5), QStringLiteral("no answer")));
        QTRY_COMPARE_WITH_TIMEOUT(north.counters().delivered, 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(south.counters().delivered, 1, 10000);

        MqttSubscriber late(broker.port(), QStringLiteral("#"), QStringLiteral("late"));
        const QStringList topics = {"varnek/north/status", "varnek/south/status", "varnek/north/north/status",
                                    "varnek/south/status/status", "ha/binary_sensor/varnek_north/status/config"};
        QVERIFY(late.wait_for([&](const auto &m) {
            return std::all_of(topics.begin(), topics.end(), [&](const QString &t) { return has_topic(m, t); });
        }));
        // The wait above ends as soon as the five named topics are there. The configs are counted
        // below, so the rest of the retained messages need time to arrive too.
        QTest::qWait(500);
        for (const QString logger : {"north", "south"})
            QCOMPARE(late.messages_on("varnek/" + logger + "/status").last().payload, QByteArray("online"));
        QCOMPARE(json(late.messages_on(QStringLiteral("varnek/north/bay-1/reading")).last().payload)
                     .value(QStringLiteral("GLB"))
                     .toDouble(),
                 1.0);
        QCOMPARE(json(late.messages_on(QStringLiteral("varnek/south/bay-1/reading")).last().payload)
                     .value(QStringLiteral("GLB"))
                     .toDouble(),
                 2.0);
        for (const QString instrument : {"varnek/north/north/status", "varnek/south/status/status"})
            QCOMPARE(json(late.messages_on(instrument).last().payload).value(QStringLiteral("state")).toString(),
                     QStringLiteral("silent"));

        // Every discovery config of both has an id of its own, and names its own logger's topics.
        QSet<QString> ids;
        // Counted apart from the set, because the set swallows a repeated id; the two numbers are
        // equal only when no id is used twice.
        int configs = 0;
        for (const auto &m : late.messages()) {
            if (!m.topic.startsWith(QLatin1String("ha/")))
                continue;
            ++configs;
            const QJsonObject config = json(m.payload);
            ids.insert(config.value(QStringLiteral("unique_id")).toString());
            // Takes the logger's name out of the topic:
            // ha/binary_sensor/varnek_north/status/config gives varnek_north as its third level,
            // and the part after the underscore is north. This works because neither logger has an
            // underscore in its name.
            const QString logger = m.topic.section(QLatin1Char('/'), 2, 2).section(QLatin1Char('_'), 1, 1);
            QVERIFY2(config.value(QStringLiteral("state_topic")).toString().startsWith("varnek/" + logger + "/"),
                     qPrintable(m.topic));
        }
        // Per instrument its channels, its problem and its zone sensor; per logger its connectivity.
        QCOMPARE(configs, 4 * int(channel_count + 2) + 2);
        QCOMPARE(ids.size(), configs);
    }

    // The broker is away while an instrument goes silent, changes its reason and answers again: a subscriber
    // gets every change, in order, among the readings, when it is back.
    void status_changes_during_an_outage_arrive_in_order()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        // The plus sign matches exactly one level, so reading, status and meta of bay-1 all come
        // in on one subscription, in the order in which the broker sends them.
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/box/bay-1/+"));
        QVERIFY(subscriber.wait_subscribed());
        MqttPublisher publisher(loopback(broker.port()), two_instruments, QStringLiteral("box"));
        QCOMPARE(publisher.start(), std::nullopt);
        Polled bay_1(QStringLiteral("bay-1"), base_time);
        bay_1.take(publisher, 0, reading_at(base_time, 0));
        QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().delivered, 1, 10000);
        // The first status has to be in before the messages are counted, or it would fall among
        // those of the outage.
        QVERIFY(subscriber.wait_for([](const auto &m) {
            return std::any_of(m.begin(), m.end(), [](const auto &x) { return x.topic.endsWith("/status"); });
        }));
        // Marks where the outage begins in the subscriber's list; the messages from this index on
        // are the ones compared.
        const qsizetype before = subscriber.messages().size();

        broker.stop();
        // Waits until the publisher itself has noticed the loss, so that all outcomes below are
        // taken while it knows that it is offline.
        QTRY_VERIFY_WITH_TIMEOUT(!publisher.counters().connected, 10000);
        // Silent once polls have missed for longer than the grace, 4 s at 1 s.
        for (int s = 1; s <= 5; ++s)
            bay_1.take(publisher, 0, silent_at(base_time.addSecs(s), QStringLiteral("no answer")));
        // The instrument is silent already, since the miss at 5 s came more than 4 s after the
        // reading at 0 s. Only the reason changes now, and that has to be a status change of its
        // own.
        bay_1.take(publisher, 0, silent_at(base_time.addSecs(6), QStringLiteral("reply failed its CRC check")));
        // Ends the first silence and moves the last reading to 7 s, so the second silence begins
        // with the miss at 12 s, 5 s later.
        bay_1.take(publisher, 0, reading_at(base_time.addSecs(7), 3));
        for (int s = 8; s <= 12; ++s)
            bay_1.take(publisher, 0, silent_at(base_time.addSecs(s), QStringLiteral("no answer")));
        // The publisher got its port when it was built, so it can only reconnect because the
        // restarted broker listens on the same one.
        QVERIFY2(broker.start(), qPrintable(broker.error()));

        // Turns a message into a short line that can be compared. A status without a reason keeps
        // the blank after its state, which is why "answering " in the expected list ends in one.
        const auto said = [](const MqttSubscriber::Message &m) {
            const QJsonObject o = json(m.payload);
            if (m.topic.endsWith(QLatin1String("/reading")))
                return QStringLiteral("reading %1").arg(o.value(QStringLiteral("GLB")).toDouble());
            return o.value(QStringLiteral("state")).toString() + QLatin1Char(' ') +
                   o.value(QStringLiteral("why")).toString();
        };
        // QoS 1 may bring a message twice, and the status before the outage may come again.
        const auto changes = [](const QStringList &said) {
            QStringList out;
            for (const QString &one : said)
                if ((!out.isEmpty() || !one.startsWith(QLatin1String("answering"))) &&
                    (out.isEmpty() || out.last() != one))
                    out << one;
            return out;
        };
        const QStringList expected = {"silent no answer", "silent reply failed its CRC check", "reading 3",
                                      "answering ", "silent no answer"};
        QStringList got;
        QVERIFY2(subscriber.wait_for(
                     [&](const auto &m) {
                         // The predicate gets the subscriber's whole list each time it is called,
                         // so the result is built afresh; adding to the old one would count
                         // messages again.
                         got.clear();
                         for (const auto &x : m.mid(before)) {
                             if (!x.retained && !x.topic.endsWith(QLatin1String("/meta")))
                                 got << said(x);
                         }
                         got = changes(got);
                         return got.size() >= expected.size();
                     },
                     20000),
                 qPrintable(got.join(" | ")));
        QTest::qWait(300);
        // Only as many lines as expected are compared, so a message repeated after the last change
        // does not fail the test.
        QCOMPARE(got.mid(0, expected.size()), expected);
    }

    // With no offline_queue set, an hour of every instrument's readings waits for a broker that is away.
    void the_default_queue_holds_an_hour()
    {
        MqttBroker broker; // started only to find a port, which is then left with nobody listening
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        broker.stop();
        MqttPublisher publisher(loopback(broker.port()),
                                {{QStringLiteral("bay-1"), 1, 1}, {QStringLiteral("bay-2"), 2, 5}},
                                QStringLiteral("box"), [](notify::Priority, const QString &) {});
        // An absent broker is no reason for start() to refuse; readings are taken and queued until
        // one can be reached.
        QCOMPARE(publisher.start(), std::nullopt);
        // One reading a second makes 3600 in an hour and one every 5 s makes 720, so the queue is
        // expected to hold 4320.
        const int hour = 3600 + 3600 / 5;
        for (int i = 0; i < hour + 10; ++i)
            publisher.publish(0, reading_at(base_time.addSecs(i), i));
        // All 4330 readings were given to bay-1, and 4320 of them wait. The bound is therefore one
        // for all instruments together and not a share for each.
        QCOMPARE(publisher.counters().waiting, qint64(hour));
        QCOMPARE(publisher.counters().dropped, 10);
    }

    void logger_goes_offline_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("stopped") << false; // says it itself: a clean disconnect sends no will
        QTest::newRow("killed") << true;   // the broker says it by the will
    }

    // A dashboard started after the logger went must see it gone, not its last "online".
    void logger_goes_offline()
    {
        QFETCH(bool, killed);
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        // The publisher runs in a process of its own so that it can be killed outright without
        // ending the test.
        QProcess child;
        // Passes the child's error output through to that of the test and leaves its standard
        // output alone, where the single line "delivered" is read as the sign that it is up.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(VARNEK_MQTT_CHILD), {QString::number(broker.port())});
        QVERIFY(child.waitForStarted(10000));
        QVERIFY(child.waitForReadyRead(15000));
        QCOMPARE(child.readLine(), QByteArray("delivered\n"));
        MqttSubscriber early(broker.port(), QStringLiteral("varnek/child-host/status"), QStringLiteral("early"));
        QVERIFY(early.wait_for([](const auto &m) { return !m.isEmpty() && m.last().payload == "online"; }));

        // SIGKILL cannot be caught, so the child has no chance to say goodbye and the broker has
        // to publish the will. In the other row, closing the child's standard input is the signal
        // for it to end by itself.
        if (killed)
            ::kill(pid_t(child.processId()), SIGKILL);
        else
            child.closeWriteChannel();
        QVERIFY(child.waitForFinished(10000));
        // Only a child that ended by itself has an exit code that means something; one ended by a
        // signal is not held to 0.
        if (!killed)
            QCOMPARE(child.exitCode(), 0);

        // Calling last() without checking for an empty list is allowed here, as this subscriber
        // has already received "online".
        QVERIFY2(early.wait_for([](const auto &m) { return m.last().payload == "offline"; }),
                 broker.log().right(2000).constData());
        // One that comes after gets only what is retained.
        MqttSubscriber late(broker.port(), QStringLiteral("varnek/child-host/status"), QStringLiteral("late"));
        QVERIFY2(late.wait_for([](const auto &m) { return !m.isEmpty(); }), broker.log().right(2000).constData());
        // Gives a second message the time to show up, so that the size of 1 below means something.
        QTest::qWait(300);
        const auto got = late.messages();
        QCOMPARE(got.size(), 1);
        QVERIFY(got[0].retained);
        QCOMPARE(got[0].payload, QByteArray("offline"));
    }

    void tls_data()
    {
        QTest::addColumn<QString>("server");  // the CA whose server certificate the broker shows
        QTest::addColumn<QString>("ca_file"); // the logger's ca_file
        QTest::addColumn<QString>("says");    // the cause the journal names; empty: publishing works
        QTest::newRow("the test CA") << "ca"
                                     << "ca.crt" << QString();
        QTest::newRow("another CA") << "other"
                                    << "ca.crt"
                                    << "the broker's certificate is not signed by the CA in";
        // The logger is given the very CA that signed this certificate, so the signature holds and
        // only the name in it is wrong.
        QTest::newRow("a certificate for another name") << "elsewhere"
                                                        << "elsewhere.crt"
                                                        << "the broker's certificate does not name 127.0.0.1";
        // The file exists and can be read but holds a private key, which tests the content of
        // ca_file and not just its presence.
        QTest::newRow("a CA file that is not a certificate") << "ca"
                                                             << "ca.key"
                                                             << "holds no certificate";
    }

    void tls()
    {
        QFETCH(QString, server);
        QFETCH(QString, ca_file);
        QFETCH(QString, says);
        // Declared before the broker and the publisher, so the directory is removed only after
        // both are gone and their files stay in place while they run.
        QTemporaryDir certificates;
        QCOMPARE(make_test_certificates(certificates.path(), QStringLiteral("ca")), QString());
        QCOMPARE(make_test_certificates(certificates.path(), QStringLiteral("other")), QString());
        QCOMPARE(make_test_certificates(certificates.path(), QStringLiteral("elsewhere"),
                                        QStringLiteral("DNS:elsewhere.example")),
                 QString());
        const QString dir = certificates.path() + QLatin1Char('/');
        // Both values go into one arg() call, which replaces them in a single pass; text in the
        // directory's path that looks like a place marker is then left as it is.
        MqttBroker broker(
            QStringLiteral("cafile %1%2.crt\ncertfile %1%2-server.crt\nkeyfile %1%2-server.key\n").arg(dir, server));
        QVERIFY2(broker.start(), qPrintable(broker.error()));

        MqttSettings settings = loopback(broker.port());
        settings.ca_file = dir + ca_file;
        Journal journal;
        MqttPublisher publisher(settings, two_instruments, QStringLiteral("box"), journal.say());
        const std::optional<QString> refused = publisher.start();
        // A bad setting may be refused at once by start() or show up only when connecting. Either
        // is accepted as long as the text names the expected cause, but a refusal in the row where
        // publishing should work fails the test.
        if (refused) {
            QVERIFY2(!says.isEmpty() && refused->contains(says), qPrintable(*refused));
            return;
        }
        // Gives the publisher something to deliver: it either arrives or, when the connection
        // fails, must still be waiting below.
        publisher.publish(0, reading_at(base_time, 1));
        if (says.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().delivered, 1, 10000);
            QVERIFY(journal.containing(QStringLiteral("connected to the broker")).size() == 1);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!journal.containing(QStringLiteral("cannot connect")).isEmpty(), 10000);
            const QString line = journal.containing(QStringLiteral("cannot connect")).first();
            QVERIFY2(line.contains(says), qPrintable(line));
            // The failed handshake must neither count the reading as delivered nor lose it.
            QCOMPARE(publisher.counters().delivered, 0);
            QCOMPARE(publisher.counters().waiting, 1);
        }
    }

    // Something listens but never speaks MQTT (a broker hung, a wrong port behind a proxy): said as such.
    void a_broker_that_never_answers_says_so()
    {
        // Listening is enough for the connection to be taken; nothing is ever read or said.
        const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left at zero, so bind() picks a free one; getsockname() below reads back
        // which it was.
        QVERIFY(::bind(silent, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(silent, 4) == 0);
        QVERIFY(::getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length) == 0);
        // Set up before the publisher, and so run after the publisher is destroyed: the socket
        // stays open for as long as it may still be trying.
        const auto closing = qScopeGuard([silent] { ::close(silent); });
        MqttSettings settings = loopback(ntohs(address.sin_port));
        // This setting also bounds the wait for the broker's first answer, as the "within 5 s" in
        // the expected line shows. A short value keeps the test short.
        settings.keepalive = 5;
        Journal journal;
        MqttPublisher publisher(settings, two_instruments, QStringLiteral("box"), journal.say());
        QCOMPARE(publisher.start(), std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(!journal.containing(QStringLiteral("cannot connect")).isEmpty(), 30000);
        const QString line = journal.containing(QStringLiteral("cannot connect")).first();
        QVERIFY2(line.contains(QStringLiteral("no answer from the broker within 5 s")), qPrintable(line));
    }

    // The broker's certificate was renewed from a CA the logger does not trust yet, then put right: publishing
    // must resume without restarting the logger.
    void tls_failure_is_retried()
    {
        QTemporaryDir certificates;
        QCOMPARE(make_test_certificates(certificates.path(), QStringLiteral("ca")), QString());
        QCOMPARE(make_test_certificates(certificates.path(), QStringLiteral("other")), QString());
        // A template used twice, first with the server certificate of the other CA and then with
        // that of the one the logger trusts.
        const QString tls = QStringLiteral("cafile %1%2.crt\ncertfile %1%2-server.crt\nkeyfile %1%2-server.key\n");
        const QString dir = certificates.path() + QLatin1Char('/');
        MqttBroker broker(tls.arg(dir, QStringLiteral("other")));
        QVERIFY2(broker.start(), qPrintable(broker.error()));

        MqttSettings settings = loopback(broker.port());
        settings.ca_file = dir + QStringLiteral("ca.crt");
        Journal journal;
        MqttPublisher publisher(settings, two_instruments, QStringLiteral("box"), journal.say());
        // The CA file itself is in order, so start() has nothing to object to; the mismatch shows
        // only when the broker presents its certificate.
        QCOMPARE(publisher.start(), std::nullopt);
        publisher.publish(0, reading_at(base_time, 1));
        // A failed attempt must be on record before the broker is put right, or the delivery at
        // the end would not show a retry.
        QTRY_VERIFY_WITH_TIMEOUT(!journal.containing(QStringLiteral("is not signed by the CA")).isEmpty(), 10000);

        // The broker is stopped before its settings change and started after, so that it comes up
        // with the new certificate. The publisher is not touched.
        broker.stop();
        broker.set_extra(tls.arg(dir, QStringLiteral("ca")));
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        // Nothing is published again: the one delivery is the reading queued before the first
        // failure.
        QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().delivered, 1, 20000);
    }

    void a_wrong_password_is_said_once_and_publishing_goes_on()
    {
        QTemporaryDir dir;
        const QString passwords = dir.filePath(QStringLiteral("passwords"));
        QCOMPARE(make_password_file(passwords, QStringLiteral("logger"), QStringLiteral("right")), QString());
        // Anonymous access is turned off so that the broker really checks the name and password.
        MqttBroker broker(QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords));
        QVERIFY2(broker.start(), qPrintable(broker.error()));

        MqttSettings settings = loopback(broker.port());
        settings.username = QStringLiteral("logger");
        settings.password = "wrong";
        Journal journal;
        MqttPublisher publisher(settings, two_instruments, QStringLiteral("box"), journal.say());
        QCOMPARE(publisher.start(), std::nullopt);
        // Long enough for the first attempt and two more after the back-off.
        for (int i = 0; i < 40; ++i) {
            // Forty readings 100 ms apart take about 4 s, and they alternate between the two
            // instruments. All of them come while the connection is being refused.
            publisher.publish(i % 2, reading_at(base_time.addSecs(i), i));
            QThread::msleep(100);
        }
        // The broker's own log proves that the publisher tried at least twice. Without this, a
        // single line in the journal could just mean a single attempt.
        QTRY_VERIFY_WITH_TIMEOUT(broker.log().count("not authorised") >= 2, 10000);
        // The whole list is compared, so the refusal must appear exactly once however many
        // attempts were made.
        QCOMPARE(journal.containing(QStringLiteral("refused")),
                 QStringList{QStringLiteral("mqtt: the broker 127.0.0.1:%1 refused the connection: Connection "
                                            "Refused: not authorised.")
                                 .arg(broker.port())});
        // No reading is lost to the refusals: all 40 are still queued.
        QCOMPARE(publisher.counters().waiting, 40);
        // The password used must not turn up in the broker's log.
        QVERIFY(!broker.log().contains("wrong"));
    }

    void outage_data()
    {
        QTest::addColumn<bool>("down_at_start");
        QTest::newRow("broker stopped for 5 s") << false;
        QTest::newRow("broker down at start") << true;
    }

    // Every reading taken while the broker is away arrives once, in order, with its own time.
    void outage()
    {
        QFETCH(bool, down_at_start);
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        // The subscriber's session is in the broker before the outage, so the broker keeps for it what the
        // logger sends before the subscriber is back.
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/box/bay-1/reading"));
        QVERIFY(subscriber.wait_subscribed());
        // In this row the broker is already away when the publisher is created, so its very first
        // connection has to be made by a retry.
        if (down_at_start)
            broker.stop();

        Journal journal;
        MqttPublisher publisher(loopback(broker.port()), two_instruments, QStringLiteral("box"), journal.say());
        QCOMPARE(publisher.start(), std::nullopt);
        // With 100 ms to a reading, stopping at 10 and starting at 60 gives an outage of 5 s, and
        // starting at 30 gives one of 3 s. A stop_at of -1 never equals the loop's index, so the
        // broker that is already down is not stopped again.
        const int count = 80, stop_at = down_at_start ? -1 : 10, start_at = down_at_start ? 30 : 60;
        for (int i = 0; i < count; ++i) {
            if (i == stop_at)
                broker.stop();
            if (i == start_at)
                QVERIFY2(broker.start(), qPrintable(broker.error()));
            // The pause is real time, while the timestamps move on by a second each. A reading
            // stamped anew when it is sent would thus fail the check of its time.
            publisher.publish(0, reading_at(base_time.addSecs(i), i));
            QThread::msleep(100);
        }
        QVERIFY2(subscriber.wait_for(
                     [&](const auto &m) {
                         return live_readings(m, QStringLiteral("varnek/box/bay-1/reading")).size() >= count;
                     },
                     30000),
                 qPrintable(journal.lines.join(QLatin1Char('\n'))));
        // Leaves room for a repeated reading to arrive, which the exact size below would then
        // reveal.
        QThread::msleep(300);
        const auto got = live_readings(subscriber.messages(), QStringLiteral("varnek/box/bay-1/reading"));
        QCOMPARE(got.size(), count);
        for (int i = 0; i < count; ++i) {
            // The marker equals the index, so this checks the order together with the content.
            QCOMPARE(got[i].value(QStringLiteral("GLB")).toDouble(), double(i));
            QCOMPARE(got[i].value(QStringLiteral("time")).toString(),
                     base_time.addSecs(i).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz+02:00")));
            // Those sent again after the outage keep theirs: none repeated, none skipped.
            QCOMPARE(got[i].value(QStringLiteral("seq")).toInteger(), i + 1);
        }
        QCOMPARE(publisher.counters().dropped, 0);
    }

    // Past the bound the oldest go, and the instrument's status counts them.
    void a_full_queue_drops_the_oldest()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/box/bay-1/#"));
        QVERIFY(subscriber.wait_subscribed());
        broker.stop();

        MqttSettings settings = loopback(broker.port());
        // A bound of 10 makes the sums short: of 25 readings the first 15 go, and those with
        // markers 15 to 24 stay.
        settings.offline_queue = 10;
        Journal journal;
        MqttPublisher publisher(settings, two_instruments, QStringLiteral("box"), journal.say());
        QCOMPARE(publisher.start(), std::nullopt);
        Polled bay_1(QStringLiteral("bay-1"), base_time);
        for (int i = 0; i < 25; ++i)
            bay_1.take(publisher, 0, reading_at(base_time.addSecs(i), i));
        QCOMPARE(publisher.counters().waiting, 10);
        QCOMPARE(publisher.counters().dropped, 15);
        // Fifteen readings are dropped but the journal gets one line, given when the dropping
        // begins.
        QCOMPARE(journal.containing(QStringLiteral("dropped")),
                 QStringList{QStringLiteral("mqtt: 10 readings wait for the broker 127.0.0.1:%1; the oldest are "
                                            "dropped from now on")
                                 .arg(broker.port())});

        QVERIFY2(broker.start(), qPrintable(broker.error()));
        QVERIFY(subscriber.wait_for(
            [&](const auto &m) { return live_readings(m, QStringLiteral("varnek/box/bay-1/reading")).size() >= 10; },
            20000));
        const auto got = live_readings(subscriber.messages(), QStringLiteral("varnek/box/bay-1/reading"));
        QCOMPARE(got.size(), 10);
        for (int i = 0; i < got.size(); ++i) {
            // The first reading to arrive is the sixteenth taken, with marker 15 and seq 16. The
            // numbers are given when a reading is taken, so a subscriber can see from the first
            // seq how many are missing.
            QCOMPARE(got[i].value(QStringLiteral("GLB")).toDouble(), double(15 + i));
            // The dropped ones leave their gap.
            QCOMPARE(got[i].value(QStringLiteral("seq")).toInteger(), 16 + i);
        }
        const auto statuses = subscriber.messages_on(QStringLiteral("varnek/box/bay-1/status"));
        QVERIFY(!statuses.isEmpty());
        // Earlier statuses may carry a lower count; the last one has to have the full 15.
        QCOMPARE(json(statuses.last().payload).value(QStringLiteral("dropped")).toInt(), 15);
    }

    // Readings dropped after a status change that is still waiting: the status the subscriber ends with counts
    // them all, not only those dropped before the change.
    void the_last_status_counts_every_drop()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/box/bay-1/status"));
        QVERIFY(subscriber.wait_subscribed());
        broker.stop();

        MqttSettings settings = loopback(broker.port());
        settings.offline_queue = 10;
        MqttPublisher publisher(settings, two_instruments, QStringLiteral("box"),
                                [](notify::Priority, const QString &) {});
        QCOMPARE(publisher.start(), std::nullopt);
        Polled bay_1(QStringLiteral("bay-1"), base_time);
        for (int i = 0; i < 20; ++i)
            bay_1.take(publisher, 0, reading_at(base_time.addSecs(i), i));
        for (int i = 20; i < 26; ++i)
            bay_1.take(publisher, 0, silent_at(base_time.addSecs(i), QStringLiteral("no answer")));
        // Answering again is a change that waits; the readings after it push out older ones.
        for (int i = 26; i < 31; ++i)
            bay_1.take(publisher, 0, reading_at(base_time.addSecs(i), i));
        // Taken while the broker is still away and nothing more is published afterwards, so this
        // is the final count that the status must reach.
        const qint64 dropped = publisher.counters().dropped;
        // Without a drop the comparison below would prove nothing, since a status lacking the
        // field also reads as 0.
        QVERIFY(dropped > 0);

        QVERIFY2(broker.start(), qPrintable(broker.error()));
        QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().waiting, 0, 20000);
        QVERIFY(subscriber.wait_for([&](const auto &m) {
            return !m.isEmpty() && json(m.last().payload).value(QStringLiteral("dropped")).toInt() == dropped;
        }));
        // The last message is looked at again after a pause, so a late status with an older count
        // or state would be noticed.
        QTest::qWait(300);
        const QJsonObject last = json(subscriber.messages().last().payload);
        QCOMPARE(last.value(QStringLiteral("state")).toString(), QStringLiteral("answering"));
        QCOMPARE(last.value(QStringLiteral("dropped")).toInt(), dropped);
    }

    // A reload: the removed instrument's retained topics are cleared, so no dashboard shows its last values as
    // live; the added one gets its meta, discovery and status; the one kept goes on under its new index.
    void instruments_added_and_removed_reach_the_broker()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttSettings settings = loopback(broker.port());
        settings.discovery = true;
        MqttPublisher publisher(settings, two_instruments, QStringLiteral("box"));
        QCOMPARE(publisher.start(), std::nullopt);
        Polled bay_1(QStringLiteral("bay-1"), base_time), bay_2(QStringLiteral("bay-2"), base_time);
        bay_1.take(publisher, 0, reading_at(base_time, 1));
        bay_2.take(publisher, 1, reading_at(base_time, 2));
        // Gives bay-1 a retained alarm besides its reading, status and meta, so that its removal
        // has that topic to clear as well.
        publisher.alarm(0, buffer_raised(base_time));
        QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().delivered, 2, 10000);
        {
            // Confirms that the alarm had reached the broker. Otherwise its absence after the
            // reload could simply mean that it was never sent.
            MqttSubscriber before(broker.port(), QStringLiteral("varnek/box/bay-1/alarm"), QStringLiteral("before"));
            QVERIFY(before.wait_for([](const auto &m) { return !m.isEmpty(); }));
        }

        // The indexes change here: bay-2 moves from 1 to 0 and the new bay-3 takes 1. From this
        // call on, index 0 means bay-2, although the first publisher.alarm(0) was about bay-1.
        publisher.set_instruments({two_instruments[1], {QStringLiteral("bay-3"), 3, 5}});
        Polled bay_3(QStringLiteral("bay-3"), base_time.addSecs(1));
        bay_2.take(publisher, 0, reading_at(base_time.addSecs(1), 3));
        bay_3.take(publisher, 1, reading_at(base_time.addSecs(1), 4));
        // The counter runs on over the reload: two readings before it and two after it make 4.
        QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().delivered, 4, 10000);

        // What a dashboard started now is handed.
        MqttSubscriber late(broker.port(), QStringLiteral("#"), QStringLiteral("late"));
        QVERIFY(late.wait_for([&](const auto &m) { return has_topic(m, QStringLiteral("varnek/box/bay-3/status")); }));
        // The check below is for topics that must not be there, so everything retained has to have
        // had time to arrive first.
        QTest::qWait(500);
        // Collects anything that still names the removed instrument, with its hyphen or with an
        // underscore in its place. The broker hands a new subscriber nothing for a retained topic
        // that was cleared, so the list has to be empty.
        QStringList bay_1_topics;
        for (const auto &m : late.messages())
            if (m.topic.contains(QLatin1String("bay-1")) || m.topic.contains(QLatin1String("bay_1")))
                bay_1_topics << m.topic;
        QVERIFY2(bay_1_topics.isEmpty(), qPrintable(bay_1_topics.join(' ')));
        QCOMPARE(json(late.messages_on(QStringLiteral("varnek/box/bay-2/reading")).last().payload)
                     .value(QStringLiteral("GLB"))
                     .toDouble(),
                 3.0);
        QCOMPARE(json(late.messages_on(QStringLiteral("varnek/box/bay-3/meta")).last().payload)
                     .value(QStringLiteral("interval"))
                     .toInt(),
                 5);
        QCOMPARE(json(late.messages_on(QStringLiteral("varnek/box/bay-3/status")).last().payload)
                     .value(QStringLiteral("state"))
                     .toString(),
                 QStringLiteral("answering"));
        const auto all = late.messages();
        const auto discovery = std::count_if(all.begin(), all.end(), [](const auto &m) {
            return m.topic.startsWith(QLatin1String("homeassistant/")) && m.topic.contains(QLatin1String("bay-3"));
        });
        QCOMPARE(discovery, qsizetype(channel_count + 2));
    }

    // An alarm is retained: a dashboard started after it was raised sees it, with what is in force.
    void late_subscriber_sees_the_alarm()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttPublisher publisher(loopback(broker.port()), two_instruments, QStringLiteral("box"));
        QCOMPARE(publisher.start(), std::nullopt);
        Polled bay_2(QStringLiteral("bay-2"), base_time);
        bay_2.take(publisher, 1, reading_at(base_time, 1));
        // The 250 ms are there to show that the fraction of the alarm's time survives into
        // "since".
        publisher.alarm(1, buffer_raised(base_time.addMSecs(250)));
        // An alarm is not counted as delivered, so an empty queue is the sign that it has gone
        // out; the count of 1 on the next line is the reading alone.
        QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().waiting, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().delivered, 1, 10000);

        MqttSubscriber late(broker.port(), QStringLiteral("varnek/#"), QStringLiteral("late"));
        QVERIFY(late.wait_for([](const auto &m) { return has_topic(m, QStringLiteral("varnek/box/bay-2/alarm")); }));
        // On this machine's clock, as the readings the logger takes.
        const QString since = iso_time_with_milliseconds(
            QDateTime::fromMSecsSinceEpoch(base_time.addSecs(-120).toMSecsSinceEpoch() + 250));
        const auto alarm = late.messages_on(QStringLiteral("varnek/box/bay-2/alarm"));
        QCOMPARE(alarm.size(), 1);
        QVERIFY(alarm[0].retained);
        QCOMPARE(json(alarm[0].payload), (QJsonObject{{"state", "raised"},
                                                      {"level", "buffer"},
                                                      {"since", since},
                                                      {"value", 131.5},
                                                      {"rule", QStringLiteral("TWL below 140 W/\u33A1 for 2 min")},
                                                      {"active", QJsonArray{"buffer"}}}));
        // The alarm was raised for index 1, and bay-1 must not get an alarm topic from it.
        QVERIFY(!has_topic(late.messages(), QStringLiteral("varnek/box/bay-1/alarm")));
    }

    // A broker that comes back without what it kept (a new machine, its store lost) is told the alarms in force
    // again, as it is told the status.
    void a_broker_that_lost_its_store_gets_the_alarm_again()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttPublisher publisher(loopback(broker.port()), two_instruments, QStringLiteral("box"));
        QCOMPARE(publisher.start(), std::nullopt);
        publisher.alarm(0, buffer_raised(base_time));
        QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().waiting, 0, 10000);
        {
            // Makes sure the broker had the alarm before its store is removed, so that its later
            // presence is due to the publisher telling it again.
            MqttSubscriber first(broker.port(), QStringLiteral("varnek/box/bay-1/alarm"), QStringLiteral("first"));
            QVERIFY(first.wait_for([](const auto &m) { return !m.isEmpty(); }));
        }

        broker.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!publisher.counters().connected, 10000);
        // The file may only be removed while the broker is stopped, and remove() must succeed; a
        // store left behind would give the alarm back by itself and the test would pass for the
        // wrong reason.
        QVERIFY(QFile::remove(broker.folder() + QStringLiteral("/mosquitto.db")));
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        QTRY_VERIFY_WITH_TIMEOUT(publisher.counters().connected, 20000);

        // The plus sign stands for any instrument, so an alarm sent for bay-2, which has none in
        // force, would show up in the count below.
        MqttSubscriber late(broker.port(), QStringLiteral("varnek/box/+/alarm"), QStringLiteral("late"));
        QVERIFY(late.wait_for([](const auto &m) { return !m.isEmpty(); }));
        QTest::qWait(300);
        const auto alarm = late.messages();
        QCOMPARE(alarm.size(), 1);
        QCOMPARE(alarm[0].topic, QStringLiteral("varnek/box/bay-1/alarm"));
        QCOMPARE(json(alarm[0].payload).value(QStringLiteral("active")).toArray(), QJsonArray{"buffer"});
    }

    // An alarm pushed out of a full offline queue by the readings after it still reaches the broker when it is
    // back, as the alarms stand then, so a dashboard never misses one in force.
    void an_alarm_pushed_out_of_a_full_queue_still_arrives()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/box/bay-1/alarm"));
        QVERIFY(subscriber.wait_subscribed());
        broker.stop();

        MqttSettings settings = loopback(broker.port());
        settings.offline_queue = 5;
        MqttPublisher publisher(settings, two_instruments, QStringLiteral("box"),
                                [](notify::Priority, const QString &) {});
        QCOMPARE(publisher.start(), std::nullopt);
        // The alarm is queued first and is thus the oldest when ten readings follow into a queue
        // of 5.
        publisher.alarm(0, buffer_raised(base_time));
        for (int i = 1; i <= 10; ++i)
            publisher.publish(0, reading_at(base_time.addSecs(i), i));
        // A full queue of 5 after ten later readings means that the alarm no longer has a place of
        // its own in it.
        QCOMPARE(publisher.counters().waiting, 5);

        QVERIFY2(broker.start(), qPrintable(broker.error()));
        QVERIFY(subscriber.wait_for([](const auto &m) { return !m.isEmpty(); }, 20000));
        QCOMPARE(json(subscriber.messages().last().payload).value(QStringLiteral("state")).toString(),
                 QStringLiteral("raised"));
    }

    // Alarms raised and cleared while the broker is away reach it when it is back, each in its place among the
    // readings, and the last one says what is in force.
    void alarms_during_an_outage_arrive_in_order()
    {
        MqttBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.error()));
        MqttSubscriber subscriber(broker.port(), QStringLiteral("varnek/box/bay-1/+"));
        QVERIFY(subscriber.wait_subscribed());
        MqttPublisher publisher(loopback(broker.port()), two_instruments, QStringLiteral("box"));
        QCOMPARE(publisher.start(), std::nullopt);
        publisher.publish(0, reading_at(base_time, 0));
        QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().delivered, 1, 10000);
        // The reading before the outage is delivered by now, so what the test compares starts
        // after this index.
        const qsizetype before = subscriber.messages().size();

        broker.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!publisher.counters().connected, 10000);
        publisher.publish(0, reading_at(base_time.addSecs(1), 1));
        publisher.alarm(0, buffer_raised(base_time.addSecs(1), 131.5));
        publisher.publish(0, reading_at(base_time.addSecs(2), 2));
        // Made from the buffer alarm with only the level changed, so it keeps the buffer's rule
        // text; the lines compared below leave the rule out.
        AlarmEvent withdrawal = buffer_raised(base_time.addSecs(2), 110.25);
        withdrawal.level = AlarmLevel::withdrawal;
        publisher.alarm(0, withdrawal);
        AlarmEvent silent = buffer_raised(base_time.addSecs(3), 301);
        silent.level = AlarmLevel::silent;
        publisher.alarm(0, silent);
        publisher.publish(0, reading_at(base_time.addSecs(4), 4));
        // The same event is used again with its state changed, so the cleared message still has
        // the value 301 it was raised with.
        silent.state = AlarmState::cleared;
        publisher.alarm(0, silent);
        AlarmEvent cleared = withdrawal;
        cleared.state = AlarmState::cleared;
        publisher.alarm(0, cleared);
        QVERIFY2(broker.start(), qPrintable(broker.error()));

        const auto said = [](const MqttSubscriber::Message &m) {
            const QJsonObject o = json(m.payload);
            if (m.topic.endsWith(QLatin1String("/reading")))
                return QStringLiteral("reading %1").arg(o.value(QStringLiteral("GLB")).toDouble());
            QStringList active;
            for (const QJsonValue level : o.value(QStringLiteral("active")).toArray())
                active << level.toString();
            // The first arg() call fills %1 and %2 at once, and each later one fills the lowest
            // marker left. The order of the calls must therefore follow the numbers.
            return QStringLiteral("%1 %2 %3 [%4]")
                .arg(o.value(QStringLiteral("state")).toString(), o.value(QStringLiteral("level")).toString())
                .arg(o.value(QStringLiteral("value")).toDouble())
                .arg(active.join(QLatin1Char(' ')));
        };
        // The list in brackets is what remains in force after each event. Withdrawal takes the
        // place of buffer, since they are levels of one zone alarm, while silent stands beside it:
        // raising silent gives two entries and clearing it leaves withdrawal.
        const QStringList expected = {"reading 1",
                                      "raised buffer 131.5 [buffer]",
                                      "reading 2",
                                      "raised withdrawal 110.25 [withdrawal]",
                                      "raised silent 301 [withdrawal silent]",
                                      "reading 4",
                                      "cleared silent 301 [withdrawal]",
                                      "cleared withdrawal 110.25 []"};
        QStringList got;
        QVERIFY2(subscriber.wait_for(
                     [&](const auto &m) {
                         got.clear();
                         for (const auto &x : m.mid(before)) {
                             // The subscription also brings status and meta, which are not part of
                             // the order checked here.
                             const bool kept = x.topic.endsWith(QLatin1String("/reading")) ||
                                               x.topic.endsWith(QLatin1String("/alarm"));
                             // QoS 1 may bring a message twice.
                             if (kept && !x.retained && (got.isEmpty() || got.last() != said(x)))
                                 got << said(x);
                         }
                         return got.size() >= expected.size();
                     },
                     20000),
                 qPrintable(got.join(" | ")));
        QCOMPARE(got.mid(0, expected.size()), expected);
    }
};

// Supplies main() with a core application and no GUI, so the tests run without a display. The moc
// output has to be included below because the class with Q_OBJECT is defined in a source file and
// not in a header.
QTEST_GUILESS_MAIN(TestMqttPublisher)
#include "tst_mqtt_publisher.moc"
