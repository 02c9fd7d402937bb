#include <QTest>
class TestSerial : public QObject {
    Q_OBJECT
};
QTEST_GUILESS_MAIN(TestSerial)
#include "tst_serial.moc"
