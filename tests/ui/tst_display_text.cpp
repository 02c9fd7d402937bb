/*
 * Table-driven checks of the two text formatters: each _data slot fills the rows that the slot of
 * the same name then fetches one at a time. A reading must come out with one decimal, and a moment
 * as a bare time or with its date, depending on the day passed in as today.
 */
#include "ui/display_text.h"

#include <QTest>

#include <limits>

class TestDisplayText : public QObject {
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void moment_data();
    void moment();
};

void TestDisplayText::text_data()
{
    QTest::addColumn<double>("reading");
    QTest::addColumn<QString>("text");
    QTest::newRow("25.0") << 25.0 << "25.0";
    // The float nearest 23.45 is slightly above it once widened to double, so this is no tie and
    // goes up.
    QTest::newRow("23.45f rounds up") << 23.450000762939453 << "23.5";
    // 1013.25 is exact in binary and lies midway between 1013.2 and 1013.3, so the even last digit
    // wins; by the same rule 1013.75 goes up to 1013.8.
    QTest::newRow("1013.25 tie to even") << 1013.25 << "1013.2";
    QTest::newRow("1013.75 tie to even") << 1013.75 << "1013.8";
    QTest::newRow("0.25 tie to even") << 0.25 << "0.2";
    QTest::newRow("-0.25 tie to even") << -0.25 << "-0.2";
    QTest::newRow("0.05 just above the tie") << 0.05 << "0.1";
    // The sign survives even when every digit shown is zero.
    QTest::newRow("-0.04f keeps its sign") << -0.03999999910593033 << "-0.0";
    QTest::newRow("-0.0") << -0.0 << "-0.0";
    QTest::newRow("0.0") << 0.0 << "0.0";
    QTest::newRow("negative subnormal") << -1.401298464324817e-45 << "-0.0";
    QTest::newRow("1e16f") << 1.0000000272564224e16 << "10000000272564224.0";
    QTest::newRow("largest float") << 3.4028234663852886e+38 << "340282346638528859811704183484516925440.0";
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << "nan";
    QTest::newRow("nan with sign bit") << -std::numeric_limits<double>::quiet_NaN() << "nan";
    QTest::newRow("inf") << std::numeric_limits<double>::infinity() << "inf";
    QTest::newRow("-inf") << -std::numeric_limits<double>::infinity() << "-inf";
}

void TestDisplayText::text()
{
    QFETCH(double, reading);
    QFETCH(QString, text);
    QCOMPARE(::display_text(reading), text);
}

void TestDisplayText::moment_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("text");
    const QDate day(2026, 12, 14);
    QTest::newRow("today") << QDateTime(day, QTime(9, 5, 7)) << day << "09:05:07";
    QTest::newRow("midnight today") << QDateTime(day, QTime(0, 0)) << day << "00:00:00";
    // The calendar day decides, not the time elapsed: six seconds before midnight already needs
    // the date.
    QTest::newRow("late yesterday") << QDateTime(day.addDays(-1), QTime(23, 59, 54)) << day << "2026-12-13 23:59:54";
    QTest::newRow("last year") << QDateTime(QDate(2025, 12, 31), QTime(12, 0)) << QDate(2026, 1, 1)
                               << "2025-12-31 12:00:00";
}

void TestDisplayText::moment()
{
    QFETCH(QDateTime, when);
    QFETCH(QDate, today);
    QFETCH(QString, text);
    QCOMPARE(moment_text(when, today), text);
}

QTEST_APPLESS_MAIN(TestDisplayText)
#include "tst_display_text.moc"
