/*
 * Exercises both directions of the notify code: the messages it sends to the socket named in
 * NOTIFY_SOCKET, and the watchdog interval it works out from WATCHDOG_USEC and WATCHDOG_PID. All
 * three variables belong to the process environment, so the tests set them just before the calls.
 */
#include "logd/notify.h"
#include "tests/support/notify_socket.h"

#include <QTest>

#include <unistd.h>

class TestNotify : public QObject {
    Q_OBJECT

private slots:
    void messages_reach_the_supervisor();
    void watchdog_interval_data();
    void watchdog_interval();
};

void TestNotify::messages_reach_the_supervisor()
{
    NotifySocket supervisor;
    QVERIFY(!supervisor.path().isEmpty());
    qputenv("NOTIFY_SOCKET", QFile::encodeName(supervisor.path()));
    notify::ready();
    notify::status(QStringLiteral("3 of 4 answering"));
    notify::watchdog();
    notify::reloading();
    notify::stopping();
    qunsetenv("NOTIFY_SOCKET");
    // read() comes after all five calls, and the list is compared in order as well as by text.
    QCOMPARE(supervisor.read(5000, "STOPPING"),
             (QList<QByteArray>{"READY=1", "STATUS=3 of 4 answering", "WATCHDOG=1", "RELOADING=1", "STOPPING=1"}));
}

void TestNotify::watchdog_interval_data()
{
    QTest::addColumn<QByteArray>("usec");
    QTest::addColumn<QByteArray>("pid");
    QTest::addColumn<qint64>("expected");
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    QTest::newRow("none") << QByteArray() << QByteArray() << qint64(0);
    QTest::newRow("30 s") << QByteArray("30000000") << QByteArray() << qint64(30000000);
    QTest::newRow("30 s for us") << QByteArray("30000000") << self << qint64(30000000);
    QTest::newRow("30 s for another process") << QByteArray("30000000") << QByteArray("1") << qint64(0);
}

void TestNotify::watchdog_interval()
{
    QFETCH(QByteArray, usec);
    QFETCH(QByteArray, pid);
    QFETCH(qint64, expected);
    // Each row sets or unsets both variables itself, so a row that failed and returned before the
    // clean-up below leaves nothing behind for the next.
    usec.isEmpty() ? qunsetenv("WATCHDOG_USEC") : qputenv("WATCHDOG_USEC", usec);
    pid.isEmpty() ? qunsetenv("WATCHDOG_PID") : qputenv("WATCHDOG_PID", pid);
    QCOMPARE(qint64(notify::watchdog_interval().count()), expected);
    qunsetenv("WATCHDOG_USEC");
    qunsetenv("WATCHDOG_PID");
}

QTEST_GUILESS_MAIN(TestNotify)
#include "tst_notify.moc"
