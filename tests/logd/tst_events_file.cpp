/*
 * Writes alarm events to a day's file and reads them back as the alarms still in force, then
 * checks what an append does once the folder has gone. The first test appends a chosen sequence
 * from a fixed table of events and compares what EventsFile::in_force finds for that day with the
 * expected levels and fields. The second pins the exact bytes of the file, deletes the folder and
 * compares the two DayFiles::Missing modes. Each test works in a temporary folder of its own.
 */
#include "log/log_format.h"
#include "logd/events_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

AlarmEvent event_at(const QString &time, AlarmState state, AlarmLevel level, const QString &rule)
{
    AlarmEvent event;
    event.state = state;
    event.level = level;
    event.time = clock_seconds(QDateTime::fromString(time, "yyyy-MM-dd HH:mm:ss"));
    // Two minutes earlier than the event, so that a mix-up of the two times would show: an event
    // at 14:03:05 has a since of 14:01:05.
    event.since = event.time - 120;
    event.value = 112.25;
    event.rule = rule;
    return event;
}

} // namespace

class TestEventsFile : public QObject {
    Q_OBJECT

private slots:
    void the_alarms_in_force_come_back_data();
    void the_alarms_in_force_come_back();
    void a_named_folder_that_went_away_is_not_made_again();
};

void TestEventsFile::the_alarms_in_force_come_back_data()
{
    QTest::addColumn<QList<int>>("written"); // indexes into the events below, in order
    QTest::addColumn<QStringList>("in_force");
    // 0 buffer raised, 1 withdrawal raised, 2 zone cleared, 3 wbgt raised, 4 silent raised, 5 silent cleared
    QTest::newRow("none") << QList<int>{} << QStringList{};
    // Events 0 and 1 are both raised with no clear between them, yet only the later one,
    // withdrawal, may come back.
    QTest::newRow("a change of level is the zone's one alarm") << QList<int>{0, 1} << QStringList{"withdrawal"};
    QTest::newRow("cleared") << QList<int>{0, 1, 2} << QStringList{};
    // Silent is raised by event 4 and cleared by event 5; that clear must leave buffer and wbgt
    // standing.
    QTest::newRow("each alarm its own") << QList<int>{0, 3, 4, 5} << QStringList{"buffer", "wbgt"};
}

void TestEventsFile::the_alarms_in_force_come_back()
{
    QFETCH(QList<int>, written);
    QFETCH(QStringList, in_force);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString day = QStringLiteral("2026-06-14 ");
    // A rule with a comma and quotes, as no rule is today, must come back whole.
    const std::vector<AlarmEvent> events{
        event_at(day + "14:03:05", AlarmState::raised, AlarmLevel::buffer, "TWL below 140 W/㎡ for 2 min"),
        event_at(day + "14:09:10", AlarmState::raised, AlarmLevel::withdrawal, "TWL below 115, \"hard\""),
        event_at(day + "14:31:40", AlarmState::cleared, AlarmLevel::withdrawal, "TWL at or above 145 W/㎡ for 5 min"),
        event_at(day + "15:00:00", AlarmState::raised, AlarmLevel::wbgt, "indoor WBGT hour above 28 ℃"),
        event_at(day + "15:10:00", AlarmState::raised, AlarmLevel::silent, "no reading for 5 min"),
        event_at(day + "15:12:00", AlarmState::cleared, AlarmLevel::silent, "no reading for 5 min")};
    EventsFile file(tmp.path(), DayFiles::Missing::Wait);
    for (int i : written)
        file.append(events[std::size_t(i)]);

    const std::vector<AlarmEvent> back = EventsFile::in_force(tmp.path(), QDate(2026, 6, 14));
    QStringList levels;
    for (const AlarmEvent &event : back)
        levels << alarm_level_name(event.level);
    // A mismatch ends the test here, so the loop below looks up only levels that the table raises.
    QCOMPARE(levels, in_force);
    for (const AlarmEvent &event : back) {
        // Each level is raised once in the table, so level and state together find the event that
        // was appended. The state is needed because event 2 has the level of event 1 but is its
        // clearing.
        const auto written_as = std::find_if(events.begin(), events.end(), [&](const AlarmEvent &e) {
            return e.level == event.level && e.state == AlarmState::raised;
        });
        QCOMPARE(event.time, written_as->time);
        QCOMPARE(event.since, written_as->since);
        QCOMPARE(event.value, written_as->value);
        QCOMPARE(event.rule, written_as->rule);
    }
}

void TestEventsFile::a_named_folder_that_went_away_is_not_made_again()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString folder = tmp.filePath("mounted");
    QVERIFY(QDir().mkpath(folder));
    const AlarmEvent event =
        event_at("2026-06-14 14:03:05", AlarmState::raised, AlarmLevel::buffer, "TWL below 140 W/㎡ for 2 min");
    EventsFile named(folder, DayFiles::Missing::Wait);
    named.append(event);
    QFile written(EventsFile::path(folder, QDate(2026, 6, 14)));
    QVERIFY(written.open(QIODevice::ReadOnly));
    // The first append also writes the byte order mark and the heading, and both lines end in CR
    // LF.
    QCOMPARE(written.readAll(), QByteArray("\xEF\xBB\xBFTime,Event,Level,Value,Since,Detail\r\n"
                                           "2026-06-14 14:03:05,raised,buffer,112.25,2026-06-14 14:01:05,"
                                           "TWL below 140 W/㎡ for 2 min\r\n"));

    QVERIFY(QDir(folder).removeRecursively());
    // The same object has written here before, and must still throw with Wait instead of making
    // the folder.
    QVERIFY_THROWS_EXCEPTION(LogError, named.append(event));
    QVERIFY(!QFileInfo::exists(folder));
    // The logger's own folder under its state folder is made again.
    EventsFile own(folder, DayFiles::Missing::Make);
    own.append(event);
    QVERIFY(QFileInfo::exists(EventsFile::path(folder, QDate(2026, 6, 14))));
}

QTEST_GUILESS_MAIN(TestEventsFile)
#include "tst_events_file.moc"
