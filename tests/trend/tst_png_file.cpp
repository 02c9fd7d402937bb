#include "trend/png_file.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>

#include <functional>

namespace {

using Paint = std::function<QImage(QSize)>;

QImage noise(QSize size, quint32 seed)
{
    QImage image(size, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, 0xff000000u | (random.generate() & 0xffffffu));
    return image;
}

// Bands and lines such as a chart has, antialiased, over the borders between the parts the writer cuts it into.
QImage chart_like(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(QRectF(0, size.height() * 0.3, size.width(), size.height() * 0.25), QColor(255, 220, 200));
    painter.setPen(QPen(QColor(20, 60, 200), 1.5));
    for (int x = 0; x + 7 < size.width(); x += 7)
        painter.drawLine(QPointF(x, size.height() * (0.5 + 0.4 * std::sin(x / 40.0))),
                         QPointF(x + 7, size.height() * (0.5 + 0.4 * std::sin((x + 7) / 40.0))));
    return image;
}

} // namespace

class TestPngFile : public QObject {
    Q_OBJECT
private slots:
    void read_back_pixel_for_pixel_data();
    void read_back_pixel_for_pixel();
    void rows_repeated_across_parts_stay_small();
    void refused_bytes_fail();
};

void TestPngFile::read_back_pixel_for_pixel_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::newRow("one pixel") << noise(QSize(1, 1), 1);
    QTest::newRow("fewer rows than threads") << noise(QSize(9, 3), 2);
    QTest::newRow("one column") << noise(QSize(1, 300), 3);
    QTest::newRow("noise, rows not a multiple of anything") << noise(QSize(301, 257), 4);
    QTest::newRow("a chart's size") << chart_like(QSize(1400, 900));
    QTest::newRow("wide, low") << chart_like(QSize(4000, 11));
    QImage black(QSize(640, 480), QImage::Format_RGB32);
    black.fill(Qt::black);
    QTest::newRow("all black") << black;
}

// Read by Qt's own reader: the bytes are a PNG any decoder takes, and the pixels the ones drawn.
void TestPngFile::read_back_pixel_for_pixel()
{
    QFETCH(QImage, picture);
    QBuffer out;
    QVERIFY(out.open(QIODevice::WriteOnly));
    QVERIFY(write_png(out, picture));
    QImage back;
    QVERIFY(back.loadFromData(out.data(), "PNG"));
    QCOMPARE(back.size(), picture.size());
    QCOMPARE(back.convertToFormat(QImage::Format_RGB32), picture);
}

// Four rows of noise over and over: each part of the picture deflated apart from the others can still point back to
// the rows before it, so the file is what one stream over the whole picture takes (18 KB at zlib's fastest level,
// which finds only some of the repeats), not the four rows again in each of the parts (62 KB).
void TestPngFile::rows_repeated_across_parts_stay_small()
{
    const QImage rows = noise(QSize(500, 4), 5);
    QImage picture(QSize(500, 800), QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        std::copy_n(rows.constScanLine(y % 4), rows.bytesPerLine(), picture.scanLine(y));
    QBuffer out;
    QVERIFY(out.open(QIODevice::WriteOnly));
    QVERIFY(write_png(out, picture));
    const qsizetype four_rows = 4 * 3 * 500;
    QVERIFY2(out.data().size() < 4 * four_rows, QByteArray::number(out.data().size()).constData());
    QImage back;
    QVERIFY(back.loadFromData(out.data(), "PNG"));
    QCOMPARE(back.convertToFormat(QImage::Format_RGB32), picture);
}

void TestPngFile::refused_bytes_fail()
{
    QFile closed; // never opened: every write refused
    QVERIFY(!write_png(closed, chart_like(QSize(200, 100))));
}

QTEST_GUILESS_MAIN(TestPngFile)
#include "tst_png_file.moc"
