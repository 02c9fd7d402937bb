/*
 * Feeds made-up poll outcomes to the two advance() functions and compares the changes they return
 * with tables of expected text. A test row writes its polls as short words; polls_of splits them,
 * outcome_of turns each into a PollOutcome, and change_text turns each StateChange back into text
 * that can be compared. One test follows an InstrumentState and the other a PortState, both
 * carried from poll to poll. No clock or device is involved: times are seconds counted from one
 * fixed start.
 */
#include "logd/instrument_state.h"

#include <QTest>

namespace {

const QDateTime start(QDate(2026, 6, 14), QTime(8, 0, 0));

// One poll as a word: "ok" (a row in file a), "ok/b" (a row in file b), "lost" (readings, the row lost),
// "none" and "crc" (no readings), "line" (the line failed).
PollOutcome outcome_of(const QString &word, int at)
{
    // The four kinds differ in which fields are set. A lost row has readings and an error, a
    // failed line has an error and no readings, and a missed or damaged reply has only why_not.
    // The code under test has to tell the first two apart, as both carry an error.
    PollOutcome outcome;
    outcome.at = start.addSecs(at);
    if (word.startsWith(QLatin1String("ok")) || word == QLatin1String("lost")) {
        outcome.readings = Readings{};
        outcome.row_written = word != QLatin1String("lost");
        if (!outcome.row_written)
            outcome.error = QStringLiteral("a: No space left on device");
    } else if (word == QLatin1String("none")) {
        outcome.why_not = QStringLiteral("no answer");
    } else if (word == QLatin1String("crc")) {
        outcome.why_not = QStringLiteral("reply failed its CRC check");
    } else {
        outcome.error = QStringLiteral("read from ttyUSB0 failed: the device went away");
        outcome.why_not = outcome.error;
    }
    return outcome;
}

QString file_of(const QString &word)
{
    // Only "ok/b" names another file, so polls without a reading keep "a" and cannot look like a
    // change of file.
    return word == QLatin1String("ok/b") ? QStringLiteral("b") : QStringLiteral("a");
}

// A change as "kind@seconds after the start[:detail]".
QString change_text(const StateChange &change)
{
    // Indexed by the numeric value of the change's kind, so the order here must follow the
    // enumeration; a kind added in its middle would shift the words after it.
    static const char *const kinds[] = {"answering", "silent",    "port lost", "port back",
                                        "new file",  "rows lost", "rows again"};
    QString text = QStringLiteral("%1@%2").arg(QLatin1String(kinds[int(change.kind)])).arg(start.secsTo(change.at));
    if (!change.detail.isEmpty())
        text += QLatin1Char(':') + change.detail;
    return text;
}

// "1:ok 2:none": seconds after the start and the poll's word.
QList<std::pair<int, QString>> polls_of(const QString &polls)
{
    QList<std::pair<int, QString>> out;
    for (const QString &poll : polls.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // "ok/b" survives the split because only the colon separates; "2:ok/b" gives 2 and "ok/b".
        const QStringList parts = poll.split(QLatin1Char(':'));
        out.append({parts[0].toInt(), parts[1]});
    }
    return out;
}

} // namespace

// The one place an instrument's state is worked out, as a table of polls and what they change.
class TestInstrumentState : public QObject {
    Q_OBJECT

private slots:
    void polls_change_the_state_data();
    void polls_change_the_state();
    void only_a_failed_line_loses_the_port_data();
    void only_a_failed_line_loses_the_port();
};

void TestInstrumentState::polls_change_the_state_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<QString>("polls");
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QString>("after"); // phase, since and why after the last poll

    QTest::newRow("one CRC error in five polls changes nothing")
        << 1 << "1:ok 2:ok 3:ok 4:ok 5:crc 6:ok 7:ok 8:ok 9:ok 10:crc 11:ok" << QStringList{"answering@1"}
        << "answering since 1";
    // At second 5 the last reading is 4 s old, which is still within the grace.
    QTest::newRow("misses within two intervals and the time-out are no silence")
        << 1 << "1:ok 2:none 3:none 4:none 5:none" << QStringList{"answering@1"} << "answering since 1";
    // The last reading is at second 2. At 6 it is 4 s old and tolerated, at 7 it is 5 s old, and
    // the change is then dated back to 2.
    QTest::newRow("silent past the grace, since the last reading")
        << 1 << "1:ok 2:ok 3:none 4:none 5:none 6:none 7:none" << QStringList{"answering@1", "silent@2:no answer"}
        << "silent since 2: no answer";
    // With no reading to count from, the start is used. The expected reason is the CRC one, which
    // shows that the change came at second 5 and not at 4, when the reason was still "no answer".
    QTest::newRow("never answered: silent since polling began")
        << 1 << "1:none 2:none 3:none 4:none 5:crc" << QStringList{"silent@0:reply failed its CRC check"}
        << "silent since 0: reply failed its CRC check";
    // At second 30 the last reading is 20 s old, which a grace fixed for a 1 s interval would have
    // called silent; by second 33 it is 23 s old.
    QTest::newRow("the grace grows with the interval")
        << 10 << "10:ok 20:none 30:none 32:none 33:none" << QStringList{"answering@10", "silent@10:no answer"}
        << "silent since 10: no answer";
    // The state's reason follows the latest miss, while the list of changes holds only the first
    // one.
    QTest::newRow("a new reason while silent is kept, not said")
        << 1 << "1:none 2:none 3:none 4:none 5:none 6:crc" << QStringList{"silent@0:no answer"}
        << "silent since 0: reply failed its CRC check";
    QTest::newRow("answering again after a silence, since its first reading")
        << 1 << "1:ok 2:none 3:none 4:none 5:none 6:none 7:ok 8:ok"
        << QStringList{"answering@1", "silent@1:no answer", "answering@7"} << "answering since 7";
    QTest::newRow("a failed line is a miss like any other")
        << 1 << "1:ok 2:line 3:line 4:line 5:line 6:line"
        << QStringList{"answering@1", "silent@1:read from ttyUSB0 failed: the device went away"}
        << "silent since 1: read from ttyUSB0 failed: the device went away";
    QTest::newRow("rows lost once, then written again")
        << 1 << "1:ok 2:lost 3:lost 4:ok 5:ok"
        << QStringList{"answering@1", "rows lost@2:a: No space left on device", "rows again@4:a"}
        << "answering since 1";
    // Both changes come from the first poll, the answer before the loss. The five losses after it
    // add nothing.
    QTest::newRow("lost rows are still readings")
        << 1 << "1:lost 2:lost 3:lost 4:lost 5:lost 6:lost"
        << QStringList{"answering@1", "rows lost@1:a: No space left on device"} << "answering since 1";
    QTest::newRow("a new day's file") << 1 << "1:ok 2:ok/b 3:ok/b" << QStringList{"answering@1", "new file@2:b"}
                                      << "answering since 1";
}

void TestInstrumentState::polls_change_the_state()
{
    QFETCH(int, interval);
    QFETCH(QString, polls);
    QFETCH(QStringList, changes);
    QFETCH(QString, after);
    // The state begins with the file "a", the one the plain words use, so a first row there is no
    // new file.
    InstrumentState state = starting_state("a", "/dev/ttyUSB0", interval, start, QStringLiteral("a"));
    QStringList got;
    for (const auto &[at, word] : polls_of(polls)) {
        // advance() has returned before the loop's first pass, so state is already the one after
        // this poll. When a poll gives two changes, as "1:lost" does, both must carry that same
        // final state.
        for (const StateChange &change : advance(state, outcome_of(word, at), file_of(word))) {
            got << change_text(change);
            QCOMPARE(change.instrument, QStringLiteral("a"));
            // Each change carries the state it leaves, for every reader to take as it is.
            QCOMPARE(change.state.phase, state.phase);
            QCOMPARE(change.state.since, state.since);
        }
    }
    QCOMPARE(got, changes);
    // Indexed by the phase's numeric value, so this order too must follow its enumeration.
    const char *const phases[] = {"starting", "answering", "silent"};
    QString text =
        QStringLiteral("%1 since %2").arg(QLatin1String(phases[int(state.phase)])).arg(start.secsTo(state.since));
    if (!state.why.isEmpty())
        text += QStringLiteral(": ") + state.why;
    QCOMPARE(text, after);
}

void TestInstrumentState::only_a_failed_line_loses_the_port_data()
{
    QTest::addColumn<QString>("polls");
    QTest::addColumn<QStringList>("changes");
    QTest::newRow("a silent slave on a sound line") << "1:ok 2:none 3:crc 4:none" << QStringList{};
    // This outcome has an error as well, but it is the file's, and the readings prove that the
    // line works.
    QTest::newRow("a lost row on a sound line") << "1:lost 2:ok" << QStringList{};
    // The port is back at second 4 although nobody answers there: a poll that runs into its
    // time-out shows a working line, so no reading is needed.
    QTest::newRow("lost once, back once")
        << "1:ok 2:line 3:line 4:none 5:ok"
        << QStringList{"port lost@2:read from ttyUSB0 failed: the device went away", "port back@4"};
}

void TestInstrumentState::only_a_failed_line_loses_the_port()
{
    QFETCH(QString, polls);
    QFETCH(QStringList, changes);
    // The port starts as not lost, so a first poll on a sound line reports nothing.
    PortState port{QStringLiteral("/dev/ttyUSB0"), false};
    QStringList got;
    for (const auto &[at, word] : polls_of(polls))
        for (const StateChange &change : advance(port, outcome_of(word, at)))
            got << change_text(change);
    QCOMPARE(got, changes);
}

QTEST_GUILESS_MAIN(TestInstrumentState)
#include "tst_instrument_state.moc"
