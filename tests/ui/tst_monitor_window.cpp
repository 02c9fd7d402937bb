/*
 * Checks the monitor window's layout, texts, fonts and fit to the screen on one window, built once
 * on a pseudo-terminal and a temporary log folder and shared by the tests. Tests that show, move
 * or write to it therefore put it back before they check anything, because a failed check returns
 * from the test function at once. The screens come from a configuration file that main hands to
 * the offscreen platform before the application object exists. Only the log failure test goes
 * without the shared window: it tries to open another and lets a DialogDriver answer the error
 * box.
 */
#include "link/channels.h"
#include "tests/support/pty_pair.h"
#include "tests/support/window_probe.h"
#include "tests/ui/dialog_driver.h"
#include "ui/display_text.h"
#include "ui/monitor_window.h"
#include "ui/reading_label.h"

#include <QGlyphRun>
#include <QGridLayout>
#include <QLabel>
#include <QPainterPath>
#include <QRawFont>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <memory>

// Whether Qt finds a real glyph for `ucs4` in `font` or in a font of its fallback chain, rather than drawing
// the "missing" box or nothing: some fonts map a character to a glyph without a single stroke in it.
static bool has_glyph(const QFont &font, char32_t ucs4)
{
    // A layout is used because it applies Qt's font fallback, which a question to the font alone
    // would not. Glyph runs exist only for text that has been put on a line, hence the single
    // createLine.
    QTextLayout layout(QString::fromUcs4(&ucs4, 1), font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun &run : layout.glyphRuns()) {
        // This is the font that was really chosen for the run, which may be a fallback and not the
        // font passed in.
        const QRawFont raw = run.rawFont();
        for (const quint32 glyph : run.glyphIndexes()) {
            // Glyph 0 is the font's "missing" glyph; the run then belongs to the first font of the chain.
            if (glyph != 0 && raw.supportsCharacter(ucs4) && !raw.pathForGlyph(glyph).isEmpty())
                return true;
        }
    }
    return false;
}

class TestMonitorWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void frame();
    void fits_the_screen_data();
    void fits_the_screen();
    void moved_to_a_smaller_screen_it_fits_it_data();
    void moved_to_a_smaller_screen_it_fits_it();
    void rows_data();
    void rows();
    void reading_fits_its_label_data();
    void reading_fits_its_label();
    void log_that_cannot_be_created_ends_the_run();
    // Whether a unit reads on this machine's fonts: an operator who sees an empty box for "㎡" cannot tell the
    // Thermal Work Limit from a temperature.
    void every_unit_character_has_a_glyph_data();
    void every_unit_character_has_a_glyph();

private:
    QGridLayout *grid() const;

    // Members are destroyed in reverse order, so the window, declared last, goes before the folder
    // and the port pair it was built on.
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<TWLMonitorRaw> window;
};

void TestMonitorWindow::initTestCase()
{
    pty = std::make_unique<PtyPair>();
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    window = monitor_on(pty->slave_path(), folder->path());
    // When a check fails here Qt Test runs none of the test functions, which is why they use the
    // window without testing it for null.
    QVERIFY(window);
}

void TestMonitorWindow::cleanupTestCase()
{
    window.reset();
}

QGridLayout *TestMonitorWindow::grid() const
{
    // The search is recursive, since the grid sits inside the scroll area and not directly in the
    // central widget's own layout.
    return window->centralWidget()->findChild<QGridLayout *>();
}

void TestMonitorWindow::frame()
{
    QCOMPARE(window->windowTitle(), QStringLiteral("Varnek"));
    QCOMPARE(window->minimumSize(), QSize(850, 600));
    QCOMPARE(window->centralWidget()->metaObject()->className(), "QWidget");
    auto *column = qobject_cast<QVBoxLayout *>(window->centralWidget()->layout());
    QVERIFY(column);
    QCOMPARE(column->count(), 1);
    // The readings in a frameless scroll area, which shows its bars only on a screen too small for them.
    auto *scroll = qobject_cast<QScrollArea *>(column->itemAt(0)->widget());
    QVERIFY(scroll);
    QCOMPARE(scroll->frameShape(), QFrame::NoFrame);
    QVERIFY(grid());
    QCOMPARE(grid()->parentWidget(), scroll->widget());
    QCOMPARE(grid()->horizontalSpacing(), 10);
    QCOMPARE(grid()->rowCount(), 13);
    QCOMPARE(grid()->columnCount(), 3);
    // Building the window must not show it; the tests that need it on screen show it themselves
    // and hide it again.
    QVERIFY(window->isHidden());
}

void TestMonitorWindow::fits_the_screen_data()
{
    // Screens of tests/ui/screens.json, in free area as Qt reports it (after scaling).
    QTest::addColumn<QString>("screen");
    QTest::newRow("1280 x 1024: room") << "room";
    QTest::newRow("800 x 600") << "800x600";
    QTest::newRow("1366 x 768 at 200 %") << "1366x768@200";
    QTest::newRow("1366 x 768 at 125 %, less a panel") << "1366x768@125-panel";
}

void TestMonitorWindow::fits_the_screen()
{
    QFETCH(QString, screen);
    QScreen *target = nullptr;
    for (QScreen *candidate : QGuiApplication::screens()) {
        if (candidate->name() == screen)
            target = candidate;
    }
    QVERIFY2(target, "the test runs on the screens of screens.json");
    const QSize room = target->availableSize();
    // The screen is set while the window is still hidden, so that it opens there and has to fit
    // from the start.
    window->setScreen(target);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Everything is measured into locals first and checked only after the window is hidden and
    // back on the primary screen. A check placed in between could fail, return, and leave the next
    // row with a visible window on the wrong screen.
    const QSize minimum = window->minimumSize();
    const QSize size = window->size();
    const QList<QLabel *> values = value_labels(*window);
    auto *scroll = window->centralWidget()->findChild<QScrollArea *>();
    QStringList out_of_reach;
    for (QLabel *label : values) {
        // Each label is scrolled to with no margin, and pending events are handled so that its
        // position is current. Its rectangle is then mapped to viewport coordinates and must lie
        // wholly inside: a label cut off at one edge counts as out of reach.
        scroll->ensureWidgetVisible(label, 0, 0);
        QCoreApplication::processEvents();
        if (!scroll->viewport()->rect().contains(QRect(label->mapTo(scroll->viewport(), QPoint()), label->size())))
            out_of_reach << label->text();
    }
    QStatusBar *status = window->statusBar();
    const bool status_shown =
        status->isVisible() && status->height() > 0 && window->rect().contains(status->geometry());
    window->hide();
    window->setScreen(QGuiApplication::primaryScreen());

    if (room.width() >= 850 && room.height() >= 600)
        QCOMPARE(minimum, QSize(850, 600));
    else
        QCOMPARE(minimum, QSize(850, 600).boundedTo(room));
    QVERIFY2(size.width() <= room.width() && size.height() <= room.height(),
             qPrintable(QStringLiteral("%1 x %2").arg(size.width()).arg(size.height())));
    QCOMPARE(out_of_reach, QStringList());
    QVERIFY(status_shown);
}

void TestMonitorWindow::rows_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("unit");
    // Each name is 36 characters: short padded to 6, five spaces, full padded to 25.
    const QString celsius = QStringLiteral(u"\u2103");
    QTest::newRow("GLB") << 0 << "GLB        Globe Temp               " << celsius;
    QTest::newRow("WET") << 1 << "WET        Wet Bulb Temp            " << celsius;
    QTest::newRow("DEW") << 2 << "DEW        Dew Point                " << celsius;
    // The square metre is the single character U+33A1, not an "m" with a raised 2, so it depends
    // on a font that has it; the glyph test below covers that.
    QTest::newRow("TWL") << 3 << "TWL        Thermal Work Limit       " << QStringLiteral(u"W/\u33A1");
    QTest::newRow("HI") << 4 << "HI         Heat Index               " << celsius;
    QTest::newRow("WBGT") << 5 << "WBGT       Indoor WBGT              " << celsius;
    QTest::newRow("OWBGT") << 6 << "OWBGT      Outdoor WBGT             " << celsius;
    QTest::newRow("WCI") << 7 << "WCI        Wind Chill Index         " << celsius;
    QTest::newRow("HUMI") << 8 << "HUMI       Humidity                 " << QStringLiteral("%RH");
    QTest::newRow("DRY") << 9 << "DRY        Dry Bulb Temp            " << celsius;
    QTest::newRow("ATM") << 10 << "ATM        Atmosphere               " << QStringLiteral("hPa");
    QTest::newRow("WS") << 11 << "WS         Wind Speed               " << QStringLiteral("m/s");
    QTest::newRow("WD") << 12 << "WD         Wind Direction           " << QStringLiteral(u"\u00B0");
}

void TestMonitorWindow::rows()
{
    QFETCH(int, row);
    QFETCH(QString, name);
    QFETCH(QString, unit);
    QVERIFY(grid());

    auto *name_label = qobject_cast<QLabel *>(grid()->itemAtPosition(row, 0)->widget());
    auto *value_label = qobject_cast<QLabel *>(grid()->itemAtPosition(row, 1)->widget());
    auto *unit_label = qobject_cast<QLabel *>(grid()->itemAtPosition(row, 2)->widget());
    QVERIFY(name_label && value_label && unit_label);

    QCOMPARE(name_label->text().size(), 36);
    QCOMPARE(name_label->text(), name);
    QCOMPARE(unit_label->text(), unit);
    for (QLabel *label : {name_label, unit_label}) {
        QCOMPARE(label->font().family(), QStringLiteral("Consolas"));
        QCOMPARE(label->font().pointSize(), 11);
        QCOMPARE(label->font().styleHint(), QFont::Monospace);
    }

    // The placeholder shown before any reading. This holds on the shared window only as long as no
    // earlier test leaves a reading in a label.
    QCOMPARE(value_label->text(), QStringLiteral("---"));
    // Equal minimum and maximum fix the width, so a long reading cannot widen its label and has to
    // be shortened instead.
    QCOMPARE(value_label->minimumWidth(), 120);
    QCOMPARE(value_label->maximumWidth(), 120);
    QCOMPARE(value_label->alignment(), Qt::AlignCenter);
    const QString style = value_label->styleSheet();
    // Each declaration is looked for separately, so their order and any further ones are free, and
    // a failure names the one that is missing.
    for (const char *declaration : {"background: black;", "color: #00FF00;", "font-family: 'Consolas';",
                                    "font-size: 20px;", "padding: 2px;", "border: 1px solid #333;"})
        QVERIFY2(style.contains(QLatin1String(declaration)), declaration);
}

void TestMonitorWindow::reading_fits_its_label_data()
{
    QTest::addColumn<double>("reading");
    // The one-decimal text where it fits, else how many significant digits the exponent form keeps at least.
    QTest::addColumn<bool>("as_is");
    QTest::addColumn<int>("digits");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("25.0") << 25.0 << true << 0;
    QTest::newRow("-0.0") << -0.0 << true << 0;
    QTest::newRow("1013.2") << 1013.25 << true << 0;
    QTest::newRow("nan") << nan << true << 0;
    QTest::newRow("-inf") << -inf << true << 0;
    // These two rows mark the limit: "-123456.8" has 9 characters and must fit as it is, while
    // "-1234567.2" has 10 and must switch to the exponent form.
    QTest::newRow("-6 digits") << -123456.75 << true << 0;
    QTest::newRow("-7 digits") << -1234567.25 << false << 2;
    QTest::newRow("9 digits") << 123456789.0 << false << 3;
    QTest::newRow("-9 digits") << -987654321.0 << false << 2;
    QTest::newRow("1e16f") << 1.0000000272564224e16 << false << 2;
    QTest::newRow("largest float") << 3.4028234663852886e+38 << false << 2;
    QTest::newRow("lowest float") << -3.4028234663852886e+38 << false << 2;
}

void TestMonitorWindow::reading_fits_its_label()
{
    QFETCH(double, reading);
    QFETCH(bool, as_is);
    QFETCH(int, digits);
    // A label of the window itself, so its font and box are the ones the operator sees.
    QLabel &label = *value_labels(*window).first();
    const QString before = label.text();
    show_reading(label, reading);
    const QString shown = label.text();
    const QString tip = label.toolTip();
    // The label belongs to the shared window, so its text and tooltip are put back before the
    // first check that could return.
    label.setText(before);
    label.setToolTip(QString());

    // The text is measured in the label's own font against its contents rectangle, so the check
    // holds for whichever font stands in when Consolas is not installed.
    const int room = label.contentsRect().width();
    QVERIFY2(label.fontMetrics().horizontalAdvance(shown) <= room,
             qPrintable(QStringLiteral("\"%1\" is wider than %2 px").arg(shown).arg(room)));
    if (as_is) {
        QCOMPARE(shown, ::display_text(reading));
        // The tooltip carries the full text only when the label cannot, so here it must be empty.
        QCOMPARE(tip, QString());
        return;
    }
    QCOMPARE(tip, ::display_text(reading));
    // Read back, the text is the reading to the digits it shows: the reading rounded to them gives it again.
    const int shown_digits =
        int(shown.section(QLatin1Char('e'), 0, 0).count(QRegularExpression(QStringLiteral("[0-9]"))));
    QVERIFY2(shown_digits >= digits, qPrintable(shown));
    // The precision of the 'e' format counts digits after the point, so 4 digits shown means a
    // precision of 3.
    QCOMPARE(shown, QString::number(reading, 'e', shown_digits - 1));
    bool ok = false;
    const double back = shown.toDouble(&ok);
    QVERIFY(ok);
    // The tolerance is half a unit of the last digit shown. For 3.4028e38 shown as "3.403e+38"
    // that is 0.5 * 10^(38 - 4 + 1) = 5e34, and the actual difference is about 1.8e34. Zero, nan
    // and the infinities have returned above, so the logarithm is taken of a finite, nonzero
    // value.
    QVERIFY2(std::fabs(back - reading) <=
                 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(reading))) - shown_digits + 1),
             qPrintable(shown));
}

void TestMonitorWindow::moved_to_a_smaller_screen_it_fits_it_data()
{
    // The window's size on the roomy screen before it moves to the 800 x 600 one; one side too big is enough.
    // (Its least width on the roomy screen, 850, is already too wide there.)
    QTest::addColumn<QSize>("before");
    // The height already fits the smaller screen, so the window must react to its width alone.
    QTest::newRow("too wide only") << QSize(1200, 600);
    QTest::newRow("both") << QSize(1200, 900);
}

void TestMonitorWindow::moved_to_a_smaller_screen_it_fits_it()
{
    QFETCH(QSize, before);
    QScreen *room = nullptr;
    QScreen *small = nullptr;
    for (QScreen *candidate : QGuiApplication::screens()) {
        if (candidate->name() == QLatin1String("room"))
            room = candidate;
        if (candidate->name() == QLatin1String("800x600"))
            small = candidate;
    }
    QVERIFY2(room && small, "the test runs on the screens of screens.json");
    window->setScreen(room);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->resize(before);
    // A resize may take effect late, so this waits for it; otherwise the move could start from a
    // size that already fits.
    QTRY_COMPARE(window->size(), before);
    window->setScreen(small);
    // Read with no event handling in between, so the window must have been fitted by the time
    // setScreen returns.
    const QSize after = window->size();
    window->hide();
    window->setScreen(QGuiApplication::primaryScreen());
    // Gives the shared window back its ordinary size, which the next row and the later tests start
    // from.
    window->resize(QSize(850, 600));
    QVERIFY2(after.width() <= 800 && after.height() <= 600,
             qPrintable(QStringLiteral("%1 x %2").arg(after.width()).arg(after.height())));
}

void TestMonitorWindow::log_that_cannot_be_created_ends_the_run()
{
    // The port could not be opened either, so a second box would show that it was tried.
    const DialogDriver driver({QStringLiteral("accept")});
    // Starts at a value the call is not expected to set, so the 1 checked below must come from
    // open_monitor.
    int status = -1;
    QVERIFY(!open_monitor(1, QStringLiteral("/nonexistent/ttyV9"), folder->filePath(QStringLiteral("absent")), status));
    QCOMPARE(status, 1);
    QCOMPARE(driver.seen().size(), 1);
    QVERIFY2(driver.seen()[0].startsWith(QStringLiteral("box|Error|Failed to create log file: ")),
             qPrintable(driver.seen()[0]));
    // The final "-" is what the driver notes for a box without a parent, and "OK" alone means
    // there is no other button.
    QVERIFY2(driver.seen()[0].endsWith(QStringLiteral("|Critical|OK|-")), qPrintable(driver.seen()[0]));
}

void TestMonitorWindow::every_unit_character_has_a_glyph_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("unit");
    // The rows come from the channel table itself, so a channel added there is covered without a
    // change here.
    for (int row = 0; row < int(data_config.size()); ++row)
        QTest::newRow(qPrintable(data_config[row].short_name)) << row << data_config[row].unit;
}

void TestMonitorWindow::every_unit_character_has_a_glyph()
{
    QFETCH(int, row);
    QFETCH(QString, unit);
    const QList<QLabel *> labels = unit_labels(*window);
    // Labels are matched to channels by position, so the index is checked before use in case the
    // window has fewer labels than the table has channels.
    QVERIFY(row < labels.size() && labels[row]);
    const QFont font = labels[row]->font();

    // Goes by code points rather than UTF-16 units, so a character stored as a surrogate pair
    // would be looked up whole.
    for (const char32_t ucs4 : unit.toUcs4()) {
        // Pads to at least four hex digits: the degree sign, 0xB0, becomes "00B0".
        const QString code = QStringLiteral("%1").arg(uint(ucs4), 4, 16, QLatin1Char('0')).toUpper();
        const QString message =
            QStringLiteral("U+%1 of \"%2\" has no visible glyph in \"%3\" nor in any font Qt falls back to")
                .arg(code, unit, font.family());
        QVERIFY2(has_glyph(font, ucs4), qPrintable(message));
    }
}

int main(int argc, char *argv[])
{
    // Screens with room for the window and screens too small for it, however the test is started.
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" VARNEK_TEST_SCREENS);
    QApplication app(argc, argv);
    // Declared after the application, so the test object and any widgets it still owns are
    // destroyed before it.
    TestMonitorWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_monitor_window.moc"
