#include "link/frame.h"
#include "link/serial.h"
#include "tests/support/modbus_server.h"
#include "tests/support/pty_pair.h"

#include <QElapsedTimer>
#include <QTest>

#include <chrono>
#include <functional>
#include <thread>

namespace {
const float values_a[13] = {31.5f, 24.25f, 18.0f,  220.5f,   33.75f, 27.5f, 28.0f,
                            -3.5f, 55.5f,  30.25f, 1013.25f, 2.5f,   270.0f};
const float values_b[13] = {20.0f, 15.0f, 10.0f, 300.0f, 21.0f, 17.5f, 18.5f, 19.0f, 40.0f, 20.5f, 990.5f, 0.0f, 90.0f};

// Plays the instrument on the master side: waits for one request, then runs `answer`.
class Peer {
public:
    Peer(PtyPair &pty, std::function<void(PtyPair &)> answer)
        : thread_([&pty, answer] {
              if (pty.read_master(8, 10000) == read_request_bytes())
                  answer(pty);
          })
    {
    }
    ~Peer() { thread_.join(); }

private:
    std::thread thread_;
};

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
} // namespace

class TestSerial : public QObject {
    Q_OBJECT
private slots:
    void libmodbus_accepts_our_request_and_we_decode_its_reply();
    void complete_reply_returns_without_waiting_for_the_time_out();
    void reply_in_chunks_arrives_whole();
    void silence_gives_nothing_after_the_time_out();
    void late_reply_is_not_read_as_the_next_reply();
    void peer_gone_is_an_error_and_the_port_stays_usable();
    void opening_a_missing_device_fails_with_a_description();
};

void TestSerial::libmodbus_accepts_our_request_and_we_decode_its_reply()
{
    PtyPair pty;
    ModbusServer server(pty.master_fd(), values_a);
    QString error;
    auto port = open_port(pty.slave_path(), error);
    QVERIFY2(port, qPrintable(error));

    for (int poll = 0; poll < 2; ++poll) {
        const auto readings = accept_and_decode(exchange(*port));
        QVERIFY(readings);
        for (std::size_t k = 0; k < channel_count; ++k)
            QCOMPARE((*readings)[k], double(values_a[k]));
    }
    // The server counts a request once its reply is out, which may be just after we have read it.
    QTRY_COMPARE(server.requests_served(), 2);
}

void TestSerial::complete_reply_returns_without_waiting_for_the_time_out()
{
    PtyPair pty;
    QString error;
    auto port = open_port(pty.slave_path(), error);
    QVERIFY2(port, qPrintable(error));

    // Trailing bytes beyond the 57 the read asks for must not hold it up either.
    Peer peer(pty, [](PtyPair &p) { p.write_master(reply_frame(values_a) + QByteArray("\x00\x00", 2)); });
    QElapsedTimer clock;
    clock.start();
    const QByteArray reply = exchange(*port);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(reply, reply_frame(values_a));
    QVERIFY2(elapsed < 1500, qPrintable(QString::number(elapsed)));
}

void TestSerial::reply_in_chunks_arrives_whole()
{
    PtyPair pty;
    QString error;
    auto port = open_port(pty.slave_path(), error);
    QVERIFY2(port, qPrintable(error));

    const QByteArray frame = reply_frame(values_a);
    Peer peer(pty, [&frame](PtyPair &p) {
        p.write_master(frame.first(10));
        sleep_ms(400);
        p.write_master(frame.mid(10, 30));
        sleep_ms(400);
        p.write_master(frame.mid(40));
    });
    QCOMPARE(exchange(*port), frame);
}

void TestSerial::silence_gives_nothing_after_the_time_out()
{
    PtyPair pty;
    QString error;
    auto port = open_port(pty.slave_path(), error);
    QVERIFY2(port, qPrintable(error));

    Peer peer(pty, [](PtyPair &) {});
    QElapsedTimer clock;
    clock.start();
    const QByteArray reply = exchange(*port);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(reply.isEmpty());
    QVERIFY2(elapsed >= 1900 && elapsed < 5000, qPrintable(QString::number(elapsed)));
}

void TestSerial::late_reply_is_not_read_as_the_next_reply()
{
    PtyPair pty;
    QString error;
    auto port = open_port(pty.slave_path(), error);
    QVERIFY2(port, qPrintable(error));

    {
        Peer late(pty, [](PtyPair &p) {
            sleep_ms(2500);
            p.write_master(reply_frame(values_a));
        });
        QVERIFY(exchange(*port).isEmpty());
    }
    // The stale reply now sits in the port's queue.
    sleep_ms(200);
    Peer fresh(pty, [](PtyPair &p) { p.write_master(reply_frame(values_b)); });
    QCOMPARE(exchange(*port), reply_frame(values_b));
}

void TestSerial::peer_gone_is_an_error_and_the_port_stays_usable()
{
    PtyPair pty;
    QString error;
    auto port = open_port(pty.slave_path(), error);
    QVERIFY2(port, qPrintable(error));
    pty.close_master();

    for (int poll = 0; poll < 2; ++poll) {
        try {
            exchange(*port);
            QFAIL("an exchange with a hung-up line succeeded");
        } catch (const LinkError &e) {
            QVERIFY2(!QByteArray(e.what()).trimmed().isEmpty(), "the error has no description");
        }
    }
    close_port(*port);
    QVERIFY(!port->isOpen());
}

void TestSerial::opening_a_missing_device_fails_with_a_description()
{
    QString error;
    auto port = open_port(QStringLiteral("/dev/varnek-no-such-device"), error);
    QVERIFY(!port);
    QVERIFY(!error.trimmed().isEmpty());
}

QTEST_GUILESS_MAIN(TestSerial)
#include "tst_serial.moc"
