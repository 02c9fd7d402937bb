#include "tests/support/logd_process.h"
#include "tests/support/notify_socket.h"
#include "tests/support/sim_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

const QString sim_path = QStringLiteral(VARNEK_SIM_PATH);
const QString trend_path = QStringLiteral(VARNEK_TREND_PATH);

// The environment of varnek-logd as systemd runs it: its journal lines with their priority, its status to
// `notify` when given.
QProcessEnvironment journal_environment(const QString &notify = QString())
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("JOURNAL_STREAM", "8:1234");
    if (!notify.isEmpty())
        environment.insert("NOTIFY_SOCKET", notify);
    return environment;
}

bool write_file(const QString &path, const QByteArray &text, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return false;
    file.close();
    return !executable || file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One event as the events file and the trend's report both state it.
struct Event {
    QString time; // HH:mm:ss
    QString state;
    QString level;
    QString since; // HH:mm:ss
    QString rule;
    bool operator==(const Event &other) const
    {
        return time == other.time && state == other.state && level == other.level && since == other.since &&
               rule == other.rule;
    }
};

QString text_of(const QList<Event> &events)
{
    QStringList lines;
    for (const Event &e : events)
        lines << QStringList{e.time, e.state, e.level, e.since, e.rule}.join(QLatin1Char('|'));
    return lines.join(QLatin1Char('\n'));
}

// The rows of an events file after its header; each with its raw fields for the caller.
QList<QStringList> event_rows(const QByteArray &file)
{
    QList<QStringList> rows;
    const QList<QByteArray> lines = file.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (!lines[i].isEmpty())
            rows << QString::fromUtf8(lines[i].chopped(1)).split(QLatin1Char(','));
    }
    return rows;
}

QList<Event> events_of(const QList<QStringList> &rows)
{
    QList<Event> events;
    for (const QStringList &row : rows)
        events << Event{row.value(0).mid(11), row.value(1), row.value(2), row.value(4).mid(11), row.value(5)};
    return events;
}

// The events listed in the trend's report: "HH:mm:ss raised buffer: TWL 130.00 W/㎡ since HH:mm:ss (rule)".
QList<Event> report_events(const QString &text)
{
    static const QRegularExpression line(
        QStringLiteral(R"(^\s*(\d\d:\d\d:\d\d) (raised|cleared) (\w+): .* since (\d\d:\d\d:\d\d) \((.*)\)\s*$)"),
        QRegularExpression::MultilineOption);
    QList<Event> events;
    for (auto it = line.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        events << Event{m.captured(1), m.captured(2), m.captured(3), m.captured(4), m.captured(5)};
    }
    return events;
}

// The events the trend's report lists for the one day file in `folder`, under `rules` (its options).
QList<Event> trend_events(const QString &folder, const QString &pdf, const QStringList &rules)
{
    const QStringList logs = QDir(folder).entryList({"TWL_Log_*.csv"}, QDir::Files);
    if (logs.size() != 1)
        return {Event{"day files", QString::number(logs.size()), {}, {}, {}}};
    QProcess trend;
    trend.start(trend_path, QStringList{"--report", pdf} + rules + QStringList{QDir(folder).filePath(logs.first())});
    if (!trend.waitForFinished(60000) || trend.exitCode() != 0)
        return {Event{"trend failed", QString::fromUtf8(trend.readAllStandardError()), {}, {}, {}}};
    QProcess text;
    text.start("pdftotext", {"-layout", pdf, "-"});
    if (!text.waitForFinished(30000) || text.exitCode() != 0)
        return {Event{"pdftotext failed", {}, {}, {}, {}}};
    return report_events(QString::fromUtf8(text.readAllStandardOutput()));
}

QList<QStringList> day_events(const QString &folder)
{
    const QStringList names = QDir(folder).entryList({"TWL_Events_*.csv"}, QDir::Files);
    return names.size() == 1 ? event_rows(read_file(QDir(folder).filePath(names.first()))) : QList<QStringList>{};
}

} // namespace

class TestLogdAlarms : public QObject {
    Q_OBJECT

private slots:
    void init();
    void zone_alarms_reach_journal_events_file_command_and_report();
    void silence_is_raised_between_polls_and_cleared_by_a_reading();
    void a_restart_goes_on_with_the_alarm_in_force();

private:
    std::unique_ptr<QTemporaryDir> tmp;
    QString folder;
    QString config(const QString &port, const QByteArray &alarms) const
    {
        return QStringLiteral("[alarms]\n%1[instrument one]\nport = %2\ninterval = 1\nfolder = %3\n")
            .arg(QString::fromUtf8(alarms), port, folder);
    }
};

void TestLogdAlarms::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    folder = tmp->filePath("one");
    QVERIFY(QDir().mkpath(folder));
}

void TestLogdAlarms::zone_alarms_reach_journal_events_file_command_and_report()
{
    // TWL into Buffer, down into Withdrawal, and back up: a raise, a change of level and a clearing, each after
    // 3 s of readings.
    SimProcess sim(sim_path, {"--profile", "TWL:200@3s,130@6s,100@6s,200@60s"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    // The command writes its environment down and says a word; its clearing run outlives its time.
    const QString seen = tmp->filePath("seen.txt");
    const QString command = tmp->filePath("on-alarm.sh");
    QVERIFY(write_file(command,
                       QStringLiteral("#!/bin/sh\nenv | grep '^VARNEK_' | sort >> %1\necho '---' >> %1\n"
                                      "echo \"told $VARNEK_LEVEL\"\n"
                                      "[ \"$VARNEK_STATE\" = cleared ] && exec sleep 30\nexit 3\n")
                           .arg(seen)
                           .toUtf8(),
                       true));
    const QString file = tmp->filePath("logd.conf");
    QVERIFY(
        write_file(file, config(sim.path(), QStringLiteral("hold = 3\nclearing = 3\non_alarm = %1 ignored-argument\n"
                                                           "on_alarm_timeout = 1\n")
                                                .arg(command)
                                                .toUtf8())
                             .toUtf8()));
    Logd logd({"--config", file}, journal_environment());
    QVERIFY2(logd.wait_for("alarm cleared: withdrawal", 40000), qPrintable(logd.said()));
    QVERIFY2(logd.wait_for("killed after 1 s", 10000), qPrintable(logd.said()));
    QVERIFY(logd.stop());

    // The journal: a line each, Withdrawal critical, Buffer a warning, with the value and since when.
    const QStringList lines = logd.lines();
    const auto line_with = [&](const QString &part) {
        const QStringList found = lines.filter(part);
        return found.size() == 1 ? found.first() : QStringLiteral("%1 lines with %2").arg(found.size()).arg(part);
    };
    static const QRegularExpression since(QStringLiteral(" since \\d\\d:\\d\\d:\\d\\d \\("));
    const QStringList expected{"<4>one: alarm raised: buffer, TWL 130 W/㎡",
                               "<2>one: alarm raised: withdrawal, TWL 100 W/㎡",
                               "<2>one: alarm cleared: withdrawal, TWL 200 W/㎡"};
    for (const QString &start : expected) {
        const QString line = line_with(start.mid(3));
        QVERIFY2(line.startsWith(start) && since.match(line).hasMatch(), qPrintable(line + '\n' + logd.said()));
    }
    QCOMPARE(lines.filter("alarm raised").size() + lines.filter("alarm cleared").size(), 3);

    // The events file: the log's CSV manner, one row an event, the hold or clearing time from since to the event.
    const QStringList names = QDir(folder).entryList({"TWL_Events_*.csv"}, QDir::Files);
    QCOMPARE(names.size(), 1);
    const QByteArray events_file = read_file(QDir(folder).filePath(names.first()));
    QVERIFY2(events_file.startsWith("\xEF\xBB\xBFTime,Event,Level,Value,Since,Detail\r\n"), events_file.constData());
    QVERIFY(events_file.endsWith("\r\n") && events_file.count("\r\n") == events_file.count('\n'));
    const QList<QStringList> rows = event_rows(events_file);
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[0].mid(1, 4).join(','), QStringLiteral("raised,buffer,130,") + rows[0][4]);
    QCOMPARE(rows[1].mid(1, 3).join(','), QStringLiteral("raised,withdrawal,100"));
    QCOMPARE(rows[2].mid(1, 3).join(','), QStringLiteral("cleared,withdrawal,200"));
    QCOMPARE(rows[1][5], QStringLiteral("TWL below 115 W/㎡ for 3 s"));
    QCOMPARE(rows[2][5], QStringLiteral("TWL at or above 145 W/㎡ for 3 s"));
    for (const QStringList &row : rows) {
        const QDateTime at = QDateTime::fromString(row[0], "yyyy-MM-dd HH:mm:ss");
        const QDateTime from = QDateTime::fromString(row[4], "yyyy-MM-dd HH:mm:ss");
        QVERIFY2(at.isValid() && from.secsTo(at) == 3, qPrintable(row.join(',')));
    }

    // The command: run once per event, without a shell, its environment the event's; its words and failures in
    // the journal.
    const QString first = QString::fromUtf8(read_file(seen).split('\n').mid(0, 9).join('\n'));
    QCOMPARE(read_file(seen).count("---"), 3);
    QVERIFY2(first.contains("VARNEK_INSTRUMENT=one\n") && first.contains("VARNEK_STATE=raised\n") &&
                 first.contains("VARNEK_LEVEL=buffer\n") && first.contains("VARNEK_VALUE=130\n") &&
                 first.contains("VARNEK_RULE=" + rows[0][5] + "\n") &&
                 first.contains("VARNEK_SINCE=" + QString(rows[0][4]).replace(' ', 'T') + "\n") &&
                 first.contains("VARNEK_TIME=" + QString(rows[0][0]).replace(' ', 'T') + "\n"),
             qPrintable(first));
    QVERIFY2(line_with("one: on_alarm " + command + ": told buffer").startsWith("<6>"), qPrintable(logd.said()));
    QCOMPARE(lines.filter(QRegularExpression("^<3>one: on_alarm .* failed with exit status 3$")).size(), 2);
    QCOMPARE(lines.filter(QRegularExpression("^<3>one: on_alarm .* killed after 1 s, its time limit$")).size(), 1);

    // The trend's report on the day file lists the same episodes under the same rules.
    const QList<Event> reported =
        trend_events(folder, tmp->filePath("report.pdf"), {"--alarm-hold", "0.05", "--alarm-clear", "0.05"});
    QCOMPARE(text_of(reported), text_of(events_of(rows)));
}

void TestLogdAlarms::silence_is_raised_between_polls_and_cleared_by_a_reading()
{
    // Three answers, then about 16 s of silent polls (each costs the 2 s time-out), then answers again.
    SimProcess sim(sim_path, {"--schedule", "ok*3,silence*8,ok*100"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    const QString file = tmp->filePath("logd.conf");
    QVERIFY(write_file(file, config(sim.path(), "silence = 6\n").toUtf8()));
    Logd logd({"--config", file}, journal_environment());
    // Said while the instrument is still silent, not only once the next reading comes.
    QVERIFY2(logd.wait_for("alarm raised: silent", 60000), qPrintable(logd.said()));
    QVERIFY2(logd.said().count("one: answering") == 1, qPrintable(logd.said()));
    QVERIFY2(logd.wait_for("alarm cleared: silent", 60000), qPrintable(logd.said()));
    QVERIFY(logd.stop());
    const QStringList raised = logd.lines().filter("alarm raised: silent");
    QVERIFY2(raised.size() == 1 &&
                 raised.first().startsWith("<4>one: alarm raised: silent, 6 s without a reading since "),
             qPrintable(logd.said()));
    const QList<QStringList> rows = day_events(folder);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].mid(1, 3).join(','), QStringLiteral("raised,silent,6"));
    QCOMPARE(rows[1].value(1), QStringLiteral("cleared"));
    // Raised when the silence reached its time, by the clock between polls, not when the next reading came.
    const auto at = [](const QString &text) { return QDateTime::fromString(text, "yyyy-MM-dd HH:mm:ss"); };
    QCOMPARE(at(rows[0][4]).secsTo(at(rows[0][0])), 6);
    QVERIFY2(at(rows[0][0]).secsTo(at(rows[1][0])) >= 4, qPrintable(rows[1].join(',')));
    const QList<Event> reported = trend_events(folder, tmp->filePath("report.pdf"), {"--alarm-silence", "0.1"});
    QCOMPARE(text_of(reported), text_of(events_of(rows)));
}

void TestLogdAlarms::a_restart_goes_on_with_the_alarm_in_force()
{
    // Withdrawal for 12 s of the simulator's time, then clear: the logger is restarted while it is in force.
    SimProcess sim(sim_path, {"--profile", "TWL:100@12s,200@60s"});
    QVERIFY2(!sim.path().isEmpty(), qPrintable(sim.error()));
    const QString file = tmp->filePath("logd.conf");
    QVERIFY(write_file(file, config(sim.path(), "hold = 3\nclearing = 3\n").toUtf8()));
    {
        Logd first({"--config", file}, journal_environment());
        QVERIFY2(first.wait_for("alarm raised: withdrawal", 30000), qPrintable(first.said()));
        QVERIFY(first.stop());
    }
    NotifySocket supervisor;
    QVERIFY(!supervisor.path().isEmpty());
    Logd again({"--config", file}, journal_environment(supervisor.path()));
    const QList<QByteArray> heard = supervisor.read(20000, "one alarm: withdrawal since");
    QVERIFY2(!heard.isEmpty() && heard.last().contains("; one alarm: withdrawal since "), heard.join('\n').constData());
    QVERIFY2(again.wait_for("alarm cleared: withdrawal", 30000), qPrintable(again.said()));
    QVERIFY(again.stop());
    // Taken up, not raised again: the second run only clears it.
    QVERIFY2(!again.said().contains("alarm raised"), qPrintable(again.said()));
    const QList<QStringList> rows =
        event_rows(read_file(QDir(folder).filePath(QDir(folder).entryList({"TWL_Events_*.csv"}).value(0))));
    QStringList kinds;
    for (const QStringList &row : rows)
        kinds << row.value(1) + ' ' + row.value(2);
    QVERIFY2(kinds.endsWith("cleared withdrawal") && kinds.count("cleared withdrawal") == 1 &&
                 kinds.filter("raised").size() == rows.size() - 1,
             qPrintable(kinds.join(", ")));
}

QTEST_GUILESS_MAIN(TestLogdAlarms)
#include "tst_logd_alarms.moc"
