#include "link/channels.h"
#include "tests/support/pty_pair.h"
#include "tests/support/window_probe.h"
#include "ui/monitor_window.h"

#include <QGlyphRun>
#include <QLabel>
#include <QPainterPath>
#include <QRawFont>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>

#include <memory>

// Whether a unit reads on this machine's fonts: an operator who sees an empty box for "㎡" cannot tell the
// Thermal Work Limit from a temperature.
class TestUnitGlyphs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void every_unit_character_has_a_glyph_data();
    void every_unit_character_has_a_glyph();

private:
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<TWLMonitorRaw> window;
};

// Whether Qt finds a real glyph for `ucs4` in `font` or in a font of its fallback chain, rather than drawing
// the "missing" box or nothing: some fonts map a character to a glyph without a single stroke in it.
static bool has_glyph(const QFont &font, char32_t ucs4)
{
    QTextLayout layout(QString::fromUcs4(&ucs4, 1), font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun &run : layout.glyphRuns()) {
        const QRawFont raw = run.rawFont();
        for (const quint32 glyph : run.glyphIndexes()) {
            // Glyph 0 is the font's "missing" glyph; the run then belongs to the first font of the chain.
            if (glyph != 0 && raw.supportsCharacter(ucs4) && !raw.pathForGlyph(glyph).isEmpty())
                return true;
        }
    }
    return false;
}

void TestUnitGlyphs::initTestCase()
{
    pty = std::make_unique<PtyPair>();
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    window = std::make_unique<TWLMonitorRaw>(3600, pty->slave_path(), folder->path());
}

void TestUnitGlyphs::cleanupTestCase()
{
    window.reset();
}

void TestUnitGlyphs::every_unit_character_has_a_glyph_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("unit");
    for (int row = 0; row < int(data_config.size()); ++row)
        QTest::newRow(qPrintable(data_config[row].short_name)) << row << data_config[row].unit;
}

void TestUnitGlyphs::every_unit_character_has_a_glyph()
{
    QFETCH(int, row);
    QFETCH(QString, unit);
    const QList<QLabel *> labels = unit_labels(*window);
    QVERIFY(row < labels.size() && labels[row]);
    const QFont font = labels[row]->font();

    for (const char32_t ucs4 : unit.toUcs4()) {
        const QString code = QStringLiteral("%1").arg(uint(ucs4), 4, 16, QLatin1Char('0')).toUpper();
        const QString message =
            QStringLiteral("U+%1 of \"%2\" has no visible glyph in \"%3\" nor in any font Qt falls back to")
                .arg(code, unit, font.family());
        QVERIFY2(has_glyph(font, ucs4), qPrintable(message));
    }
}

QTEST_MAIN(TestUnitGlyphs)
#include "tst_unit_glyphs.moc"
