/*
 * Checks how the [mqtt] settings of a configuration are parsed and how a broker address given as
 * text is split. initTestCase() writes the secret and certificate files into one temporary folder
 * and keeps their paths in members, which the later data functions read, so it has to succeed
 * first. The error, cleartext and address tests are table-driven: each `_data` function fills rows
 * that its partner fetches one at a time. Rejected input is compared by its whole message, with
 * line number, so a change of wording in the parser has to be made here too. The remaining tests
 * cover accepted values, defaults and the client id.
 */
#include "logd/mqtt_payloads.h"
#include "logd/mqtt_settings.h"
#include "tests/support/mqtt_broker.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using Entries = QVector<MqttEntry>;
// addColumn and QFETCH find a column's type through Qt's metatype system, so the vector is
// declared to it here, at global scope and ahead of the class that uses it.
Q_DECLARE_METATYPE(Entries)

class TestMqttSettings : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    // Writes `content` to `name` in the temporary folder and returns the full path. The mode is
    // set by chmod after the file is written because a mode given at creation would be cut down by
    // the umask, and the rows on password files depend on the exact bits.
    QString file(const QString &name, const QByteArray &content, mode_t mode)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        f.close();
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    }
    // Paths, not contents; all are empty until initTestCase() has run.
    QString secret, open_secret, empty_secret, ca, key, not_pem;

private slots:
    // Qt Test runs this before any data function, and skips the tests if it fails, so no row is
    // built from an empty path.
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Readable by owner and group only, which the parser accepts; `open_secret` has the same
        // content and differs only in the read bit for others.
        secret = file(QStringLiteral("secret"), "s3cret\n", 0640);
        open_secret = file(QStringLiteral("open"), "s3cret\n", 0644);
        empty_secret = file(QStringLiteral("empty"), "\n", 0600);
        // An empty string means success; otherwise the text says what went wrong and becomes the
        // failure message.
        const QString made = make_test_certificates(dir.path());
        QVERIFY2(made.isEmpty(), qPrintable(made));
        ca = dir.filePath(QStringLiteral("ca.crt"));
        key = dir.filePath(QStringLiteral("ca.key"));
        // Readable content without a PEM header, so the file passes every check except the one for
        // a certificate.
        not_pem = file(QStringLiteral("ca.der"), QByteArray::fromHex("3082010a0282010100"), 0644);
    }

    void errors_data()
    {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QString>("error"); // after "logd.conf:"

        // Here `key` is the setting's name and hides the member `key`, which is a file path.
        // `line` is the number the parser should quote in its message.
        const auto e = [](const char *key, const QString &value, int line) {
            return MqttEntry{QString::fromLatin1(key), value, line};
        };
        const MqttEntry host = e("host", QStringLiteral("broker.site"), 11);
        QTest::newRow("no host") << Entries{e("port", "1883", 11)}
                                 << "10: host: missing; [mqtt] needs the broker's host";
        QTest::newRow("unknown key") << Entries{host, e("hots", "x", 12)}
                                     << "12: hots: unknown key in [mqtt]; known keys are host, port, ca_file, "
                                        "cert_file, key_file, username, password_file, prefix, logger, "
                                        "client_id, keepalive, discovery, discovery_prefix, offline_queue";
        QTest::newRow("twice") << Entries{host, e("host", "other", 14)} << "14: host: given twice (first on line 11)";
        QTest::newRow("empty value") << Entries{host, e("prefix", "", 12)} << "12: prefix: has no value";
        // One below the lowest valid port. The next row starts with digits, so it fails only if
        // the whole text has to be a number.
        QTest::newRow("port 0") << Entries{host, e("port", "0", 12)}
                                << "12: port: \"0\" is not a whole number from 1 to 65535";
        QTest::newRow("port text") << Entries{host, e("port", "18a3", 12)}
                                   << "12: port: \"18a3\" is not a whole number from 1 to 65535";
        QTest::newRow("keepalive 4") << Entries{host, e("keepalive", "4", 13)}
                                     << "13: keepalive: \"4\" is not a whole number of seconds from 5 to 65535";
        // '+' and '#' are wildcards for MQTT subscriptions and may not stand in a topic that is
        // published to.
        QTest::newRow("wildcard prefix")
            << Entries{host, e("prefix", "site/+/x", 12)}
            << "12: prefix: \"site/+/x\" is not a topic prefix: no '+', '#', empty level or leading '$'";
        QTest::newRow("empty level")
            << Entries{host, e("prefix", "site//x", 12)}
            << "12: prefix: \"site//x\" is not a topic prefix: no '+', '#', empty level or leading '$'";
        // '_' joins a logger's and an instrument's names in an id: "a_b" with "c" would be "a" with "b_c".
        QTest::newRow("logger with '_'") << Entries{host, e("logger", "north_1", 12)}
                                         << "12: logger: \"north_1\" is not a logger name: letters, digits and '-', "
                                            "a letter or digit first";
        // '/' separates topic levels, so this name would add a level to the topics it is part of.
        QTest::newRow("logger with '/'") << Entries{host, e("logger", "site/north", 12)}
                                         << "12: logger: \"site/north\" is not a logger name: letters, digits and "
                                            "'-', a letter or digit first";
        // The line feed would end up inside every topic.
        QTest::newRow("logger ending in a line feed")
            << Entries{host, e("logger", "north\n", 12)}
            << "12: logger: \"north\n\" is not a logger name: letters, digits and '-', a letter or digit first";
        QTest::newRow("wildcard discovery prefix")
            << Entries{host, e("discovery_prefix", "ha/#", 12)}
            << "12: discovery_prefix: \"ha/#\" is not a topic prefix: no '+', '#', empty level or leading '$'";
        QTest::newRow("discovery") << Entries{host, e("discovery", "yes", 12)}
                                   << "12: discovery: \"yes\" is neither homeassistant nor none";
        QTest::newRow("queue 0") << Entries{host, e("offline_queue", "0", 12)}
                                 << "12: offline_queue: \"0\" is not a number of readings from 1 to 100000000";
        QTest::newRow("missing ca") << Entries{host, e("ca_file", "/nonexistent/ca.crt", 12)}
                                    << "12: ca_file: /nonexistent/ca.crt does not exist";
        QTest::newRow("ca not PEM") << Entries{host, e("ca_file", not_pem, 12)}
                                    << "12: ca_file: " + not_pem +
                                           " holds no certificate (PEM, \"-----BEGIN CERTIFICATE-----\")";
        // An existing file that holds a key gets the same message as binary data: what counts is a
        // certificate inside, not that the file can be read.
        QTest::newRow("ca a key") << Entries{host, e("ca_file", key, 12)}
                                  << "12: ca_file: " + key +
                                         " holds no certificate (PEM, \"-----BEGIN CERTIFICATE-----\")";
        QTest::newRow("host with port")
            << Entries{e("host", "broker.site:8883", 11)}
            << "11: host: \"broker.site:8883\" is not a host name or address; give the port on a line of its own, "
               "as port = 8883";
        QTest::newRow("ca a folder") << Entries{host, e("ca_file", dir.path(), 12)}
                                     << "12: ca_file: " + dir.path() + " is not a regular file";
        // cert_file and key_file are valid only as a pair, and the error falls on the one that was
        // given. `ca` serves in both rows merely as a file that exists.
        QTest::newRow("cert without key")
            << Entries{host, e("ca_file", ca, 12), e("cert_file", ca, 13)} << "13: cert_file: needs key_file as well";
        QTest::newRow("key without cert")
            << Entries{host, e("ca_file", ca, 12), e("key_file", ca, 13)} << "13: key_file: needs cert_file as well";
        QTest::newRow("cert without TLS") << Entries{host, e("cert_file", ca, 12), e("key_file", ca, 13)}
                                          << "12: cert_file: a client certificate needs TLS: give ca_file too";
        // The file itself is acceptable, as accepted() shows, so the missing username alone causes
        // the error.
        QTest::newRow("password without user")
            << Entries{host, e("password_file", secret, 12)} << "12: password_file: a password needs a username";
        QTest::newRow("world-readable password")
            << Entries{host, e("username", "logger", 12), e("password_file", open_secret, 13)}
            << "13: password_file: " + open_secret +
                   " is readable by every user (mode 0644); make it readable by the logger alone, such as with "
                   "chmod 640";
        // The file is not empty: it holds a single line feed, so its first line has no text. Mode
        // 0600 keeps the permission error out of the way.
        QTest::newRow("empty password") << Entries{host, e("username", "logger", 12),
                                                   e("password_file", empty_secret, 13)}
                                        << "13: password_file: " + empty_secret +
                                               " holds no password on its first line";
    }

    void errors()
    {
        QFETCH(Entries, entries);
        QFETCH(QString, error);
        // The file name and the 10 reappear in the messages: "logd.conf:" is put before each row's
        // text, giving for example "logd.conf:10: host: missing; …".
        const MqttParse parse = parse_mqtt_settings(QStringLiteral("logd.conf"), 10, entries);
        QVERIFY(!parse.settings);
        QCOMPARE(parse.error, QStringLiteral("logd.conf:") + error);
    }

    void accepted()
    {
        const MqttParse parse = parse_mqtt_settings(QStringLiteral("logd.conf"), 3,
                                                    {{QStringLiteral("host"), QStringLiteral("broker.site"), 4},
                                                     {QStringLiteral("ca_file"), ca, 5},
                                                     {QStringLiteral("username"), QStringLiteral("logger"), 6},
                                                     {QStringLiteral("password_file"), secret, 7},
                                                     {QStringLiteral("discovery"), QStringLiteral("homeassistant"), 8},
                                                     {QStringLiteral("offline_queue"), QStringLiteral("5000"), 9},
                                                     {QStringLiteral("logger"), QStringLiteral("north-2"), 10},
                                                     {QStringLiteral("discovery_prefix"), QStringLiteral("ha"), 11}});
        // Must come before the dereference below; on failure it prints the parser's error and
        // leaves the test. `s` refers into `parse` and is valid as long as that is.
        QVERIFY2(parse.settings, qPrintable(parse.error));
        const MqttSettings &s = *parse.settings;
        // The file holds "s3cret\n"; the line feed is not part of the password.
        QCOMPARE(s.password, QByteArray("s3cret"));
        // No port was given, so ca_file decides: 8883 with TLS, against the 1883 that cleartext()
        // expects without it.
        QCOMPARE(s.effective_port(), 8883);
        QCOMPARE(s.prefix, QStringLiteral("varnek"));
        QCOMPARE(s.keepalive, 60);
        QVERIFY(s.discovery);
        QCOMPARE(s.offline_queue, 5000);
        QCOMPARE(s.effective_logger(), QStringLiteral("north-2"));
        QCOMPARE(s.discovery_prefix, QStringLiteral("ha"));
        // The same host name draws a warning in cleartext(); ca_file is what prevents it here.
        QVERIFY(parse.warnings.isEmpty());
        const MqttParse plain = parse_mqtt_settings(QStringLiteral("logd.conf"), 3,
                                                    {{QStringLiteral("host"), QStringLiteral("127.0.0.1"), 4}});
        QCOMPARE(plain.settings->effective_logger(), default_logger_name());
        QCOMPARE(plain.settings->discovery_prefix, QStringLiteral("homeassistant"));
    }

    void cleartext_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("warned");
        QTest::newRow("127.0.0.1") << "127.0.0.1" << false;
        QTest::newRow("127.8.0.1") << "127.8.0.1" << false;
        QTest::newRow("::1") << "::1" << false;
        QTest::newRow("localhost") << "localhost" << false;
        QTest::newRow("a name") << "broker.site" << true;
        QTest::newRow("10.0.0.5") << "10.0.0.5" << true;
        QTest::newRow("128.0.0.1") << "128.0.0.1" << true;
    }

    void cleartext()
    {
        QFETCH(QString, host);
        QFETCH(bool, warned);
        const MqttParse parse =
            parse_mqtt_settings(QStringLiteral("logd.conf"), 3, {{QStringLiteral("host"), host, 4}});
        // A cleartext broker is warned about but not refused: the settings are there in every row.
        QVERIFY(parse.settings);
        QCOMPARE(parse.settings->effective_port(), 1883);
        if (warned)
            QCOMPARE(parse.warnings, QStringList{"logd.conf:4: host: the broker " + host +
                                                 " is reached without TLS: readings cross the network "
                                                 "unencrypted; give ca_file to encrypt"});
        else
            QVERIFY(parse.warnings.isEmpty());
    }

    void default_client_id_is_the_machines_own()
    {
        const QString id = default_client_id(QStringLiteral("north"));
        const QByteArray machine = QSysInfo::machineUniqueId();
        if (machine.isEmpty())
            QSKIP("this machine has no /etc/machine-id");
        // Two boxes with one host name differ by the hash of their own id, which is never sent itself.
        QVERIFY2(QRegularExpression(QStringLiteral("^varnek-logd-north-[0-9a-f]{8}$")).match(id).hasMatch(),
                 qPrintable(id));
        // Eight characters, as long as the id's suffix, so a suffix copied from the start of the
        // machine's id would be caught.
        QVERIFY(!id.contains(QString::fromLatin1(machine.left(8))));
        // A second call has to give the same id, so nothing random or time-based may go into it.
        QCOMPARE(default_client_id(QStringLiteral("north")), id);
        // One object is filled step by step to show the precedence: the default logger name first,
        // then a set `logger`, and last `client_id`, which wins although `logger` is still set.
        MqttSettings named;
        QCOMPARE(named.effective_client_id(), default_client_id(default_logger_name()));
        named.logger = QStringLiteral("north");
        QCOMPARE(named.effective_client_id(), id);
        named.client_id = QStringLiteral("box-3");
        QCOMPARE(named.effective_client_id(), QStringLiteral("box-3"));
    }

    // Port 0 means that the text named none, and an empty error means success. A bare "::1" has to
    // be taken whole as the host; an IPv6 address needs brackets before a port can follow.
    void command_line_address_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("error");
        QTest::newRow("host") << "broker"
                              << "broker" << 0 << "";
        QTest::newRow("host:port") << "127.0.0.1:1884"
                                   << "127.0.0.1" << 1884 << "";
        QTest::newRow("[v6]:port") << "[::1]:1884"
                                   << "::1" << 1884 << "";
        QTest::newRow("bare v6") << "::1"
                                 << "::1" << 0 << "";
        QTest::newRow("bad port") << "broker:99999"
                                  << "" << 0 << "port \"99999\" is not a whole number from 1 to 65535";
        QTest::newRow("no host") << ":1883"
                                 << "" << 0 << "\":1883\" names no broker host";
    }

    void command_line_address()
    {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, error);
        MqttSettings s;
        const auto failure = parse_mqtt_address(text, s);
        // No failure becomes an empty string, so a single column describes both outcomes.
        QCOMPARE(failure.value_or(QString()), error);
        // After a failure the contents of `s` are not checked; the host and port in the failing
        // rows only fill their columns.
        if (error.isEmpty()) {
            QCOMPARE(s.host, host);
            QCOMPARE(s.port, port);
        }
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMqttSettings)
#include "tst_mqtt_settings.moc"
