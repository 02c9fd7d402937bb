/*
 * Checks the reference number formatter against hand-written texts, then runs pattern checks over
 * chosen and evenly spaced binary32 bit patterns and expects no differences. Results gather in a
 * PatternCheck, which counts the patterns checked and those that differ, and whose first recorded
 * difference becomes the failure message.
 */
#include "bench/number_reference.h"

#include <QTest>

// A sample of the full binary32 check that runs in the suite; bench/check_all_floats runs all 2^32.
class TestNumberTexts : public QObject {
    Q_OBJECT
private slots:
    void reference_agrees_with_known_texts_data();
    void reference_agrees_with_known_texts();
    void special_classes_data();
    void special_classes();
    void strided_sample();
    void strided_sample_in_pairs();
};

void TestNumberTexts::reference_agrees_with_known_texts_data()
{
    // The reference is only worth something if it gets the hand-checked cases right itself.
    QTest::addColumn<double>("reading");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("value");
    QTest::newRow("25.0") << 25.0 << "25.0"
                          << "25.0";
    // The widened float lies just above 23.45, so one decimal gives 23.5 and not 23.4.
    QTest::newRow("23.45f") << 23.450000762939453 << "23.5"
                            << "23.45";
    // An exact tie between 1013.2 and 1013.3, which goes to the even digit.
    QTest::newRow("1013.25") << 1013.25 << "1013.2"
                             << "1013.25";
    QTest::newRow("-0.04f") << -0.03999999910593033 << "-0.0"
                            << "-0.04";
    QTest::newRow("0.01f") << 0.009999999776482582 << "0.0"
                           << "0.01";
    // The sign survives rounding to zero, in both texts.
    QTest::newRow("-0.001f") << -0.0010000000474974513 << "-0.0"
                             << "-0.0";
    QTest::newRow("max float") << 3.4028234663852886e+38 << "340282346638528859811704183484516925440.0"
                               << "3.4028234663852886e+38";
    // From here up the value text has an exponent, while the display text stays in plain digits.
    QTest::newRow("1e16f") << 10000000272564224.0 << "10000000272564224.0"
                           << "1.0000000272564224e+16";
    QTest::newRow("0.125") << 0.125 << "0.1"
                           << "0.12";
    QTest::newRow("-inf") << -HUGE_VAL << "-inf"
                          << "-inf";
}

void TestNumberTexts::reference_agrees_with_known_texts()
{
    QFETCH(double, reading);
    QFETCH(QString, display);
    QFETCH(QString, value);
    QCOMPARE(QString::fromStdString(reference_display_text(reading)), display);
    QCOMPARE(QString::fromStdString(reference_value_text(reading)), value);
}

void TestNumberTexts::special_classes_data()
{
    QTest::addColumn<quint32>("bits");
    // Given as bits because a signalling NaN may change when it is converted as a float.
    // 0x5A0E1BC9 is 9999999198822400, the last float below 1e16.
    const std::pair<const char *, quint32> cases[] = {
        {"+0", 0x00000000},
        {"-0", 0x80000000},
        {"min subnormal", 0x00000001},
        {"-min subnormal", 0x80000001},
        {"max subnormal", 0x007FFFFF},
        {"min normal", 0x00800000},
        {"quiet NaN", 0x7FC00000},
        {"-quiet NaN", 0xFFC00000},
        {"signalling NaN", 0x7F800001},
        {"NaN all ones", 0xFFFFFFFF},
        {"+inf", 0x7F800000},
        {"-inf", 0xFF800000},
        {"max", 0x7F7FFFFF},
        {"-max", 0xFF7FFFFF},
        {"1e16f", 0x5A0E1BCA},
        {"just below 1e16", 0x5A0E1BC9},
        {"0.125 tie", 0x3E000000},
        {"0.375 tie", 0x3EC00000},
        {"0.25 tie", 0x3E800000},
        {"0.75 tie", 0x3F400000},
        {"-0.125 tie", 0xBE000000},
        {"shortest is not the rounded prefix", 0xEC000000},
        {"0.005f", 0x3BA3D70A},
        {"-0.005f", 0xBBA3D70A},
        {"2^24+1 region", 0x4B800001},
    };
    for (const auto &[name, bits] : cases)
        QTest::newRow(name) << bits;
}

void TestNumberTexts::special_classes()
{
    QFETCH(quint32, bits);
    PatternCheck result;
    check_pattern(bits, result);
    // The test for empty keeps element 0 from being read when no difference was recorded.
    QVERIFY2(result.differ == 0, result.first_differences.empty() ? "" : result.first_differences[0].c_str());
}

void TestNumberTexts::strided_sample()
{
    // A prime stride walks through every exponent and sign with varied mantissas.
    const PatternCheck result = check_patterns(0, 0xFFFFFFFF, 65521);
    // 4294967295 / 65521 is about 65551, so this fails if the walk stops early, when differ could
    // be 0 for want of patterns.
    QVERIFY(result.checked > 65000);
    QVERIFY2(result.differ == 0, result.first_differences.empty() ? "" : result.first_differences[0].c_str());
}

void TestNumberTexts::strided_sample_in_pairs()
{
    // The full run's way: a magnitude and its negative, the negative judged by the magnitude's reference.
    PatternCheck result;
    // Stops at 0x7FFFFFFF because higher patterns have the sign bit set and are reached as the
    // negatives of the pairs. The loop makes 32776 steps, so the count below passes 65000 only if
    // both halves of a pair are counted, 65552 in all.
    for (std::uint64_t bits = 7; bits <= 0x7FFFFFFF; bits += 65521)
        check_pattern_pair(std::uint32_t(bits), result);
    QVERIFY(result.checked > 65000);
    QVERIFY2(result.differ == 0, result.first_differences.empty() ? "" : result.first_differences[0].c_str());
}

QTEST_GUILESS_MAIN(TestNumberTexts)
#include "tst_number_texts.moc"
