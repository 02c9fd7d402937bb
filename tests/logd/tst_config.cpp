/*
 * Checks how settings are read, from file text by parse_config() and from options by
 * command_line_config(), and what plan_text() and buses_of() make of them. Table rows carry
 * $FOLDER and $TMP as plain text, which placeholder() turns into real paths when the row runs.
 * Refused rows are compared by their full list of messages, accepted files by their full plan. The
 * parser consults the file system, so the folders, the link and the junk file that init() makes
 * are part of what the rows expect.
 */
#include "logd/config.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestConfig : public QObject {
    Q_OBJECT

private slots:
    // Qt Test treats this name as special: it is run before the tests, not as one of them. A slot
    // ending in _data fills the table for the slot of the same name without the ending.
    void init();
    void sound_file();
    void error_table_data();
    void error_table();
    void accepted_files_data();
    void accepted_files();
    void command_line_form_data();
    void command_line_form();
    void buses_join_names_of_one_device();
    void plan_warns_where_a_silent_round_exceeds_an_interval();

private:
    QTemporaryDir tmp;
    // Set by init(). Qt Test runs a _data function ahead of init(), so the rows cannot rely on
    // this value and name $FOLDER instead.
    QString folder;
    // $FOLDER is a folder that exists, $TMP the temporary folder it is in.
    QString placeholder(QByteArray text) const
    {
        // The argument is a copy, so replacing in place leaves the caller's text as it was.
        return QString::fromUtf8(text.replace("$FOLDER", folder.toUtf8()).replace("$TMP", tmp.path().toUtf8()));
    }
};

// Runs before every test function and every data row, while tmp lives as long as the test object,
// so the steps have to bear repeating. mkpath() succeeds on a folder that exists, and opening for
// writing truncates the file.
void TestConfig::init()
{
    QVERIFY(tmp.isValid());
    folder = tmp.path() + QStringLiteral("/logs");
    QVERIFY(QDir().mkpath(folder));
    // The result is not checked, because link() fails from the second run on, when the link is
    // already there.
    QFile::link(folder, tmp.path() + QStringLiteral("/link-to-logs"));
    // The default folder of an instrument named "a" when $TMP/state is the state folder, as in
    // error_table(). It has to exist because a row names it outright, and a named folder that is
    // missing would draw a different message.
    QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/state/a")));
    QFile junk(tmp.path() + QStringLiteral("/not-a-certificate.pem"));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    // The PEM markers are there, so the ca_file row shows that markers alone do not make a
    // certificate. The file is created without execute permission, which lets it serve the
    // on_alarm row as well.
    junk.write("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
}

void TestConfig::sound_file()
{
    // Mixes the spellings a file may use: spaces after a value, an indented key, no spaces around
    // the equals sign, a blank line within a section, and comments both on their own line and
    // after a value.
    const QByteArray text = placeholder("\xEF\xBB\xBF# site A\n"
                                        "[instrument kiln-1]\n"
                                        "port = /dev/ttyUSB0   \n"
                                        "  address=7\n"
                                        "\n"
                                        "interval = 10\n"
                                        "folder = $FOLDER\n"
                                        "[instrument pit]\n"
                                        "# defaults for the rest\n"
                                        "port = /dev/serial/by-id/usb-x\n"
                                        "[mqtt]\n"
                                        "host = broker.local\n"
                                        "prefix=site/a # as written\n")
                                .toUtf8();
    QStringList errors;
    const std::optional<Config> config = parse_config("a.conf", text, "/state", errors);
    // On failure the parser's own messages are printed, since a missing config alone would not
    // tell what was refused.
    QVERIFY2(config, qPrintable(errors.join('\n')));
    QCOMPARE(config->instruments.size(), std::size_t(2));
    const Instrument &kiln = config->instruments[0];
    QCOMPARE(kiln.name, QStringLiteral("kiln-1"));
    QCOMPARE(kiln.port, QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(int(kiln.address), 7);
    QCOMPARE(kiln.interval, 10);
    QCOMPARE(kiln.folder, folder);
    QVERIFY(!kiln.default_folder);
    QCOMPARE(kiln.line, 2);
    const Instrument &pit = config->instruments[1];
    // This section gives nothing but a port, so address 1, interval 5 and the folder are defaults.
    // The folder is the instrument's name under the state folder passed to parse_config(), and
    // default_folder tells it from one the file named.
    QCOMPARE(int(pit.address), 1);
    QCOMPARE(pit.interval, 5);
    QCOMPARE(pit.folder, QStringLiteral("/state/pit"));
    QVERIFY(pit.default_folder);
    QVERIFY(config->mqtt);
    QCOMPARE(config->mqtt->host, QStringLiteral("broker.local"));
    QCOMPARE(config->mqtt->prefix, QStringLiteral("site/a"));
    QCOMPARE(config->warnings, QStringList{"a.conf:12: host: the broker broker.local is reached without TLS: "
                                           "readings cross the network unencrypted; give ca_file to encrypt"});
}

// Each row pairs a file's text with the complete list of messages it must give, in order. A row
// therefore also proves that one fault does not set off further messages.
void TestConfig::error_table_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("errors");
    const QByteArray head = "[instrument a]\nport = /dev/ttyS0\n";
    QTest::newRow("unknown key") << head + "intervall = 5\n"
                                 << QStringList{"b.conf:3: intervall: unknown key; known are port, address, "
                                                "interval, folder, hold, clearing, margin, wbgt_limit, silence, "
                                                "on_alarm and on_alarm_timeout"};
    // A number with a unit is refused whole, not read as 2.
    QTest::newRow("hold not whole seconds")
        << "[alarms]\nhold = 2min\n" + head
        << QStringList{"b.conf:2: hold: wants a whole number of seconds from 0 to 86400, not \"2min\""};
    QTest::newRow("clearing over a day")
        << "[alarms]\nclearing = 86401\n" + head
        << QStringList{"b.conf:2: clearing: wants a whole number of seconds from 0 to 86400, not \"86401\""};
    // The lower bound is 1 here but 0 for hold and clearing, so the ranges cannot share one check
    // with fixed bounds.
    QTest::newRow("silence 0") << head + "silence = 0\n"
                               << QStringList{
                                      "b.conf:3: silence: wants a whole number of seconds from 1 to 86400, not \"0\""};
    QTest::newRow("margin below 0") << head + "margin = -1\n"
                                    << QStringList{"b.conf:3: margin: wants W/㎡ from 0 to 100, not \"-1\""};
    // The decimal sign is a point whatever the locale: 2.5 is accepted in accepted_files_data().
    QTest::newRow("margin with a comma") << head + "margin = 2,5\n"
                                         << QStringList{"b.conf:3: margin: wants W/㎡ from 0 to 100, not \"2,5\""};
    // Zero is outside the range and does not mean "none"; the word "off" does that.
    QTest::newRow("wbgt_limit 0") << "[alarms]\nwbgt_limit = 0\n" + head
                                  << QStringList{
                                         "b.conf:2: wbgt_limit: wants ℃ above 0 and up to 60, or off, not \"0\""};
    // The message quotes notify.sh without --now: the command is split into program and arguments
    // before its path is judged.
    QTest::newRow("on_alarm relative")
        << "[alarms]\non_alarm = notify.sh --now\n" + head
        << QStringList{"b.conf:2: on_alarm: wants the absolute path of a program, not \"notify.sh\""};
    // The file exists and its path is absolute, so what is refused is the lack of permission to
    // execute it.
    QTest::newRow("on_alarm not a program")
        << head + "on_alarm = $TMP/not-a-certificate.pem\n"
        << QStringList{"b.conf:3: on_alarm: \"$TMP/not-a-certificate.pem\" is not a program this user can run"};
    QTest::newRow("on_alarm_timeout 0")
        << head + "on_alarm_timeout = 0\n"
        << QStringList{"b.conf:3: on_alarm_timeout: wants a whole number of seconds from 1 to 3600, not \"0\""};
    // The list of known keys depends on the section: port belongs to an instrument, so [alarms]
    // neither takes it nor lists it.
    QTest::newRow("unknown key in [alarms]")
        << "[alarms]\nport = /dev/ttyS1\n" + head
        << QStringList{"b.conf:2: port: unknown key; known are hold, clearing, margin, wbgt_limit, silence, "
                       "on_alarm and on_alarm_timeout"};
    QTest::newRow("[alarms] twice") << head + "[alarms]\nhold = 1\n[alarms]\nhold = 2\n"
                                    << QStringList{"b.conf:5: [alarms]: already begun on line 3"};
    // Alarm keys may stand in an instrument's section too, and there they follow the same rule as
    // its other keys: set once, with the first line named in the message.
    QTest::newRow("an alarm key twice in an instrument") << head + "hold = 1\nhold = 2\n"
                                                         << QStringList{"b.conf:4: hold: already set on line 3"};
    // This row and the next lie just outside the range 1 to 247; both ends are shown to be
    // accepted in accepted_files_data().
    QTest::newRow("address 0") << head + "address = 0\n"
                               << QStringList{"b.conf:3: address: wants a slave address from 1 to 247, not \"0\""};
    QTest::newRow("address 248") << head + "address = 248\n"
                                 << QStringList{"b.conf:3: address: wants a slave address from 1 to 247, not "
                                                "\"248\""};
    QTest::newRow("address text") << head + "address = two\n"
                                  << QStringList{"b.conf:3: address: wants a slave address from 1 to 247, not "
                                                 "\"two\""};
    QTest::newRow("interval 0") << head + "interval = 0\n"
                                << QStringList{"b.conf:3: interval: wants a whole number of seconds from 1 to "
                                               "3600, not \"0\""};
    QTest::newRow("interval 3601") << head + "interval = 3601\n"
                                   << QStringList{"b.conf:3: interval: wants a whole number of seconds from 1 to "
                                                  "3600, not \"3601\""};
    // The second section has another port, so the name is the only clash. It is reported at the
    // later header and points back to the earlier one.
    QTest::newRow("duplicate name") << head + "[instrument a]\nport = /dev/ttyS1\n"
                                    << QStringList{"b.conf:3: instrument: the name \"a\" is taken by line 1"};
    QTest::newRow("same port and address")
        << head + "[instrument b]\nport = /dev/ttyS0\naddress = 1\n"
        << QStringList{"b.conf:3: address: slave 1 on /dev/ttyS0 is already instrument \"a\""};
    // The paths are compared by the device they lead to, but the message quotes the port as it was
    // written, so that the user finds it in the file.
    QTest::newRow("same port by two spellings")
        << head + "[instrument b]\nport = /dev/../dev/ttyS0\n"
        << QStringList{"b.conf:3: address: slave 1 on /dev/../dev/ttyS0 is already instrument \"a\""};
    QTest::newRow("missing folder") << head + "folder = $FOLDER/nowhere\n"
                                    << QStringList{"b.conf:3: folder: \"$FOLDER/nowhere\" does not exist"};
    QTest::newRow("relative folder") << head + "folder = logs\n"
                                     << QStringList{"b.conf:3: folder: wants an absolute path, not \"logs\""};
    // /dev/null exists, so this gets past the check for a missing folder and meets the one for the
    // kind of file.
    QTest::newRow("folder is a file") << head + "folder = /dev/null\n"
                                      << QStringList{"b.conf:3: folder: \"/dev/null\" is not a folder"};
    // A key that is absent has no line of its own, so the section's header gives the number.
    QTest::newRow("no port") << QByteArray("[instrument a]\naddress = 2\n")
                             << QStringList{"b.conf:1: port: instrument \"a\" has no port"};
    QTest::newRow("key twice") << head + "port = /dev/ttyS1\n" << QStringList{"b.conf:3: port: already set on line 2"};
    QTest::newRow("key before a section") << QByteArray("port = /dev/ttyS0\n") + head
                                          << QStringList{"b.conf:1: port: comes before any [instrument NAME] "
                                                         "section"};
    // The port under the unknown header is not reported as well: keys of a section that is not
    // recognised are passed over, which keeps one typing error to one message.
    QTest::newRow("unknown section") << head + "[instruments b]\nport = /dev/ttyS1\n"
                                     << QStringList{"b.conf:3: [instruments b]: unknown section; known are "
                                                    "[instrument NAME], [alarms] and [mqtt]"};
    QTest::newRow("bad name") << QByteArray("[instrument a/b]\nport = /dev/ttyS0\n")
                              << QStringList{"b.conf:1: instrument: wants a name of letters, digits, '.', '_' and "
                                             "'-' (it names the instrument in the journal), not \"a/b\""};
    // Only ASCII white space parts a header's words; a name is what lies between them and the bracket.
    QTest::newRow("name of two words, tab and spaces around")
        << QByteArray("[ instrument\tb c ]\nport = /dev/ttyS0\n")
        << QStringList{"b.conf:1: instrument: wants a name of letters, digits, '.', '_' and '-' (it names the "
                       "instrument in the journal), not \"b c\""};
    // The header ends at the last bracket, so the first one becomes part of the name and is
    // refused there.
    QTest::newRow("second bracket in the name")
        << QByteArray("[instrument b]]\nport = /dev/ttyS0\n")
        << QStringList{"b.conf:1: instrument: wants a name of letters, digits, '.', '_' and '-' (it names the "
                       "instrument in the journal), not \"b]\""};
    QTest::newRow("no name") << QByteArray("[instrument]\nport = /dev/ttyS0\n")
                             << QStringList{"b.conf:1: instrument: wants a name of letters, digits, '.', '_' and '-' "
                                            "(it names the instrument in the journal), not \"\""};
    QTest::newRow("no-break space inside a header")
        << head + "[instrument\u00a0b]\nport = /dev/ttyS1\n"
        << QStringList{"b.conf:3: [instrument\u00a0b]: unknown section; known are [instrument NAME], [alarms] and "
                       "[mqtt]"};
    // A header has to fill its line. The message quotes the whole line, since without the trailing
    // word it would look like a known section.
    QTest::newRow("text after the bracket")
        << head + "[mqtt] broker\nhost = 127.0.0.1\n"
        << QStringList{"b.conf:3: [mqtt] broker: unknown section; known are [instrument NAME], [alarms] and [mqtt]"};
    QTest::newRow("empty brackets") << head + "[ ]\nport = /dev/ttyS1\n"
                                    << QStringList{"b.conf:3: [ ]: unknown section; known are [instrument NAME], "
                                                   "[alarms] and [mqtt]"};
    QTest::newRow("no equals sign") << head + "interval 5\n"
                                    << QStringList{"b.conf:3: interval 5: wants \"key = value\""};
    // The text ends in a line feed, which leaves an empty second line; a fault of the file as a
    // whole is reported at that last line.
    QTest::newRow("no instrument") << QByteArray("# nothing yet\n")
                                   << QStringList{"b.conf:2: instrument: no [instrument NAME] section"};
    // Without white space before it, '#' belongs to the value, so the address is "2# second" as a
    // whole and not 2.
    QTest::newRow("comment glued to a value") << head + "address = 2# second\n"
                                              << QStringList{"b.conf:3: address: wants a slave address from 1 to "
                                                             "247, not \"2# second\""};
    QTest::newRow("folder of another instrument")
        << head + "folder = $FOLDER\n[instrument b]\nport = /dev/ttyS0\naddress = 2\nfolder = $FOLDER/\n"
        << QStringList{"b.conf:7: folder: \"$FOLDER/\" is already the folder of instrument \"a\""};
    // Here the two spellings differ throughout, and only following the link that init() made shows
    // them to be one folder.
    QTest::newRow("folder of another through a link")
        << head + "folder = $FOLDER\n[instrument b]\nport = /dev/ttyS1\nfolder = $TMP/link-to-logs\n"
        << QStringList{"b.conf:6: folder: \"$TMP/link-to-logs\" is already the folder of instrument \"a\""};
    // Instrument "a" names no folder and so gets $TMP/state/a by default. Default folders have to
    // be compared along with the named ones, or two instruments would share one.
    QTest::newRow("named folder that is another's default")
        << head + "[instrument b]\nport = /dev/ttyS1\nfolder = $TMP/state/a\n"
        << QStringList{"b.conf:5: folder: \"$TMP/state/a\" is already the folder of instrument \"a\""};
    // The id is lower case with '.' turned into '_', so line.1 and LINE_1 both give line_1. The
    // names differ as text, which is why the check for a taken name does not catch them.
    QTest::newRow("names of one Home Assistant id")
        << QByteArray("[instrument line.1]\nport = /dev/ttyS0\n[instrument LINE_1]\nport = /dev/ttyS1\n"
                      "[mqtt]\nhost = 127.0.0.1\n")
        << QStringList{"b.conf:3: instrument: \"LINE_1\" and \"line.1\" on line 1 both become the Home Assistant "
                       "id \"line_1\"; rename one"};
    // The comment is taken off before the host is judged, so it is not part of what the message
    // quotes.
    QTest::newRow("host with a port") << head + "[mqtt]\nhost = 127.0.0.1:28830 # the test broker\n"
                                      << QStringList{"b.conf:4: host: \"127.0.0.1:28830\" is not a host name or "
                                                     "address; give the port on a line of its own, as port = 28830"};
    QTest::newRow("CA that is no certificate")
        << head + "[mqtt]\nhost = broker.site\nca_file = $TMP/not-a-certificate.pem\n"
        << QStringList{"b.conf:5: ca_file: $TMP/not-a-certificate.pem holds no certificate (PEM, \"-----BEGIN "
                       "CERTIFICATE-----\")"};
    QTest::newRow("password file missing")
        << head + "[mqtt]\nhost = 127.0.0.1\nusername = logger\npassword_file = /nonexistent\n"
        << QStringList{"b.conf:6: password_file: /nonexistent does not exist"};
    QTest::newRow("[mqtt] without a host") << head + "\n[mqtt]\nprefix = site\n"
                                           << QStringList{"b.conf:4: host: missing; [mqtt] needs the broker's host"};
    QTest::newRow("[mqtt] twice") << head + "[mqtt]\nhost = 127.0.0.1\n[mqtt]\nport = 1884\n"
                                  << QStringList{"b.conf:5: [mqtt]: already begun on line 3"};
    // Parsing goes on after a fault, so both are listed, in the order of their lines, and a user
    // can mend them in one go.
    QTest::newRow("every fault at once")
        << head + "interval = 0\naddress = 300\n"
        << QStringList{"b.conf:3: interval: wants a whole number of seconds from 1 to 3600, not \"0\"",
                       "b.conf:4: address: wants a slave address from 1 to 247, not \"300\""};
}

void TestConfig::error_table()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, errors);
    // QFETCH gives a local copy, so filling in the paths does not touch the table. The expected
    // messages need it because the parser quotes real paths.
    for (QString &error : errors)
        error = placeholder(error.toUtf8());
    QStringList found;
    // The state folder lies in the temporary one here, not at /state, so that the default folder
    // of "a" is one that init() has made.
    const std::optional<Config> config =
        parse_config("b.conf", placeholder(text).toUtf8(), tmp.path() + QStringLiteral("/state"), found);
    // No partial config comes back: a single fault in any section is enough to withhold it.
    QVERIFY(!config);
    QCOMPARE(found, errors);
}

// The example of the README as it stands there, its folder made here.
QByteArray readme_example()
{
    // VARNEK_SOURCE_DIR has to be defined as a string literal, since it is joined to the file name
    // at compile time. When the file cannot be read or the example is not found, the result is
    // empty, and accepted_files() fails on that.
    QFile readme(QStringLiteral(VARNEK_SOURCE_DIR "/README.md"));
    if (!readme.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = readme.readAll();
    // The pattern includes the README's indentation of seven spaces, so that the cut starts at the
    // beginning of a line.
    const qsizetype from = text.indexOf("       [instrument smelter-1]\n");
    // The search for the end starts at the second section, so a blank line between the two
    // sections does not cut the example short. It ends at the first blank line that is followed by
    // indented text.
    const qsizetype to = text.indexOf("\n\n   ", text.indexOf("[instrument smelter-2]", from));
    if (from < 0 || to < 0)
        return {};
    QByteArray example;
    // Takes the seven spaces off again; for a shorter line, such as a blank one, mid(7) gives an
    // empty array.
    for (const QByteArray &line : text.mid(from, to - from).split('\n'))
        example += line.mid(7) + '\n';
    // The README's folder need not exist on the machine that runs the test, so the placeholder
    // takes its place.
    return example.replace("/srv/heat-logs", "$FOLDER");
}

// Each row pairs a text with the entire plan expected for it, so a change to the wording of
// plan_text() shows up in every row.
void TestConfig::accepted_files_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("plan");
    // One silent instrument accounts for 2.0 s of a round; two on one bus make it 4.0 s, as in the
    // README's example.
    const QString slow = QStringLiteral("bus /dev/ttyS0: worst round 2.0 s with every instrument silent\n");
    // The alarm rules of an instrument when neither its section nor [alarms] sets anything.
    const QString defaults =
        QStringLiteral("    alarms: zone: TWL below 140 W/㎡ (buffer) or below 115 W/㎡ (withdrawal) "
                       "for 2 min, cleared at or above the bound plus 5 W/㎡ for 5 min; wbgt: "
                       "off; silent: no reading for 5 min\n");
    QTest::newRow("comments after white space")
        << QByteArray("[instrument a]   # the kiln\nport = /dev/ttyS0\t# its adapter\naddress = 7 # slave\n"
                      "folder = $FOLDER # the share\n")
        << "1 instrument on 1 bus\n" + slow + "  a: slave 7 every 5 s into $FOLDER\n" + defaults;
    // The counterpart of the row above: no white space comes before this '#', so it stays in the
    // port's name.
    QTest::newRow("a '#' inside a value") << QByteArray("[instrument a]\nport = /dev/tty#0\nfolder = $FOLDER\n")
                                          << QStringLiteral("1 instrument on 1 bus\n"
                                                            "bus /dev/tty#0: worst round 2.0 s with every instrument "
                                                            "silent\n"
                                                            "  a: slave 1 every 5 s into $FOLDER\n") +
                                                 defaults;
    QTest::newRow("highest address and interval")
        << QByteArray("[instrument a]\nport = /dev/ttyS0\naddress = 247\ninterval = 3600\nfolder = $FOLDER\n")
        << "1 instrument on 1 bus\n" + slow + "  a: slave 247 every 3600 s into $FOLDER\n" + defaults;
    // A round of 2.0 s does not fit into an interval of 1 s. That is a warning at the end of the
    // plan, not an error, so the file is still accepted.
    QTest::newRow("lowest address and interval")
        << QByteArray("[instrument a]\nport = /dev/ttyS0\naddress = 1\ninterval = 1\nfolder = $FOLDER\n")
        << "1 instrument on 1 bus\n" + slow + "  a: slave 1 every 1 s into $FOLDER\n" + defaults +
               "warning: a: a round of bus /dev/ttyS0 can take 2.0 s, longer than its 1 s interval; polls then come "
               "late while instruments are silent\n";
    // Tabs and repeated spaces part the words without becoming part of a name. The hold of 60 s is
    // printed as 1 min; the replacement works on a copy, as the other rows need the defaults
    // unchanged.
    QTest::newRow("white space inside the headers")
        << QByteArray("[ alarms\t]\nhold = 60\n[\tinstrument  a ]\nport = /dev/ttyS0\nfolder = $FOLDER\n")
        << "1 instrument on 1 bus\n" + slow + "  a: slave 1 every 5 s into $FOLDER\n" +
               QString(defaults).replace(QStringLiteral("for 2 min"), QStringLiteral("for 1 min"));
    // These names would both become the id line_1, but that matters only with an [mqtt] section,
    // so without one they are accepted.
    QTest::newRow("names apart without [mqtt]")
        << QByteArray("[instrument line.1]\nport = /dev/ttyS0\n[instrument line_1]\nport = /dev/ttyS1\n")
        << QStringLiteral("2 instruments on 2 buses\n") + slow + "  line.1: slave 1 every 5 s into /state/line.1\n" +
               defaults + "bus /dev/ttyS1: worst round 2.0 s with every instrument silent\n" +
               "  line_1: slave 1 every 5 s into /state/line_1\n" + defaults;
    // Both instruments share a port: 2 x 2.0 s is 4.0 s, still below the 5 s interval, so no
    // warning follows.
    QTest::newRow("the README's example")
        << readme_example()
        << QStringLiteral("2 instruments on 1 bus\n"
                          "bus /dev/serial/by-id/usb-0403_USB_Serial_0001-if00-port0: worst round 4.0 s with every "
                          "instrument silent\n"
                          "  smelter-1: slave 1 every 5 s into /state/smelter-1\n") +
               defaults + "  smelter-2: slave 2 every 5 s into $FOLDER/smelter-2\n" + defaults;
    // The site's rules under every instrument, wherever [alarms] stands; an instrument's own keys over them, and
    // "off" taking a site's limit or command away.
    const QString site_rules = QStringLiteral("    alarms: zone: TWL below 140 W/㎡ (buffer) or below 115 W/㎡ "
                                              "(withdrawal) for 1 min, cleared at or above the bound plus 2.5 W/㎡ for "
                                              "5 min; wbgt: hourly WBGT above 28.5 ℃; silent: no reading for 5 min\n"
                                              "    on_alarm: /bin/echo alarm now (killed after 4 s)\n");
    // What "b" ends up with: its own hold of 30 s, clearing of 600 s (10 min) and silence of 60 s
    // (1 min), and the site's margin of 2.5, which it does not set. As on_alarm is off, the line
    // for the command is absent altogether.
    const QString own_rules = QStringLiteral("    alarms: zone: TWL below 140 W/㎡ (buffer) or below 115 W/㎡ "
                                             "(withdrawal) for 30 s, cleared at or above the bound plus 2.5 W/㎡ for "
                                             "10 min; wbgt: off; silent: no reading for 1 min\n");
    const QByteArray instruments = "[instrument a]\nport = /dev/ttyS0\nfolder = $FOLDER\n"
                                   "[instrument b]\nport = /dev/ttyS1\nhold = 30\nclearing = 600\nsilence=60\n"
                                   "wbgt_limit = off\non_alarm = off\n";
    // The tab and space inside the command come out as a single space in the plan, because the
    // arguments are parted at white space and joined anew.
    const QByteArray site = "[alarms]\nhold = 60\nmargin = 2.5\nwbgt_limit = 28.5\n"
                            "on_alarm = /bin/echo alarm\t now\non_alarm_timeout = 4\n";
    const QString site_plan = QStringLiteral("2 instruments on 2 buses\n") + slow +
                              "  a: slave 1 every 5 s into $FOLDER\n" + site_rules +
                              "bus /dev/ttyS1: worst round 2.0 s with every instrument silent\n"
                              "  b: slave 1 every 5 s into /state/b\n" +
                              own_rules;
    // Both orders must give the same plan. In the second, [alarms] is read after the instruments'
    // own keys and still must not override them.
    QTest::newRow("[alarms] first") << site + instruments << site_plan;
    QTest::newRow("[alarms] last") << instruments + site << site_plan;
}

void TestConfig::accepted_files()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, plan);
    // Catches a README whose example could not be found; otherwise the row would fail with a
    // misleading message about a file without instruments.
    QVERIFY(!text.isEmpty());
    // The README's example names this folder, and a named folder has to exist.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/smelter-2")));
    QStringList errors;
    // The default folders under /state are accepted here without the test making them; only
    // folders that the file names are made beforehand.
    const std::optional<Config> config = parse_config("e.conf", placeholder(text).toUtf8(), "/state", errors);
    QVERIFY2(config, qPrintable(errors.join('\n')));
    QCOMPARE(plan_text(*config), placeholder(plan.toUtf8()));
}

// The folder is given by its last part only, and the test puts the temporary path in front. An
// empty address stands for an option that was not given.
void TestConfig::command_line_form_data()
{
    QTest::addColumn<QString>("interval");
    QTest::addColumn<QString>("folder_name");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("sound") << "5"
                           << "logs"
                           << "" << QStringList{};
    QTest::newRow("address 3") << "1"
                               << "logs"
                               << "3" << QStringList{};
    QTest::newRow("highest") << "3600"
                             << "logs"
                             << "247" << QStringList{};
    // The limits are those of the file's keys, but the message starts with the option's name, as
    // there is no file or line to point to.
    QTest::newRow("interval 0") << "0"
                                << "logs"
                                << ""
                                << QStringList{"--interval: wants a whole number of seconds from 1 to 3600, not "
                                               "\"0\""};
    QTest::newRow("address 248") << "5"
                                 << "logs"
                                 << "248" << QStringList{"--address: wants a slave address from 1 to 247, not \"248\""};
    // A line feed is not a digit, though toLongLong would take it.
    QTest::newRow("interval with a line feed")
        << "5\n"
        << "logs"
        << "" << QStringList{"--interval: wants a whole number of seconds from 1 to 3600, not \"5\n\""};
    QTest::newRow("missing folder") << "5"
                                    << "gone"
                                    << "" << QStringList{"--folder: \"$TMP/gone\" does not exist"};
}

void TestConfig::command_line_form()
{
    QFETCH(QString, interval);
    QFETCH(QString, folder_name);
    QFETCH(QString, address);
    QFETCH(QStringList, errors);
    for (QString &error : errors)
        error = placeholder(error.toUtf8());
    QStringList found;
    const QString named = tmp.path() + '/' + folder_name;
    const std::optional<Config> config =
        command_line_config("/dev/ttyUSB1", interval, named, address, QString(), QString(), QString(), found);
    // Compared before the config is looked at, so a failure shows the messages themselves.
    QCOMPARE(found, errors);
    // A config has to come back exactly when there are no errors, in both directions.
    QCOMPARE(bool(config), errors.isEmpty());
    if (config) {
        QCOMPARE(config->instruments.size(), std::size_t(1));
        QCOMPARE(config->instruments[0].interval, interval.toInt());
        // Without the option, the address falls back to 1, as it does in a file.
        QCOMPARE(int(config->instruments[0].address), address.isEmpty() ? 1 : address.toInt());
        QCOMPARE(config->instruments[0].folder, named);
    }
}

void TestConfig::buses_join_names_of_one_device()
{
    const QString link = tmp.path() + QStringLiteral("/by-id-null");
    // Checked, unlike the link in init(): this test has no data rows, so the link is made once.
    QVERIFY(QFile::link("/dev/null", link));
    QStringList errors;
    // Instrument "c" reaches the device of "a" through the link and needs an address of its own,
    // or the two would be the same slave.
    const QByteArray text = QStringLiteral("[instrument a]\nport = /dev/null\n"
                                           "[instrument b]\nport = /dev/zero\n"
                                           "[instrument c]\nport = %1\naddress = 2\n")
                                .arg(link)
                                .toUtf8();
    const std::optional<Config> config = parse_config("c.conf", text, "/state", errors);
    QVERIFY2(config, qPrintable(errors.join('\n')));
    // "a" and "c" share a bus although "b" stands between them in the file. The bus carries the
    // port as its first instrument spells it, and lists its instruments in the order of the file.
    const std::vector<Bus> buses = buses_of(*config);
    QCOMPARE(buses.size(), std::size_t(2));
    QCOMPARE(buses[0].port, QStringLiteral("/dev/null"));
    QCOMPARE(buses[0].instruments.size(), std::size_t(2));
    QCOMPARE(buses[0].instruments[1].name, QStringLiteral("c"));
    QCOMPARE(buses[1].instruments.size(), std::size_t(1));

    // The same slave through the link and the device is one instrument twice.
    const QByteArray twice =
        QStringLiteral("[instrument a]\nport = /dev/null\n[instrument c]\nport = %1\n").arg(link).toUtf8();
    // Neither section gives an address, so both are slave 1, and the link must not hide that.
    QVERIFY(!parse_config("c.conf", twice, "/state", errors));
}

// The round of a bus is set against the interval of each of its instruments: 4.0 s on /dev/ttyS0
// fits the 5 s of "a", but not the 4 s of "b", and 2.0 s on /dev/ttyS1 does not fit the 2 s of
// "c". An interval equal to the printed round thus draws the warning.
void TestConfig::plan_warns_where_a_silent_round_exceeds_an_interval()
{
    QStringList errors;
    const std::optional<Config> config = parse_config("d.conf",
                                                      "[instrument a]\nport = /dev/ttyS0\ninterval = 5\n"
                                                      "[instrument b]\nport = /dev/ttyS0\naddress = 2\ninterval = 4\n"
                                                      "[instrument c]\nport = /dev/ttyS1\ninterval = 2\n",
                                                      "/state", errors);
    QVERIFY2(config, qPrintable(errors.join('\n')));
    const QString rules = QStringLiteral("    alarms: zone: TWL below 140 W/㎡ (buffer) or below 115 W/㎡ (withdrawal) "
                                         "for 2 min, cleared at or above the bound plus 5 W/㎡ for 5 min; wbgt: "
                                         "off; silent: no reading for 5 min\n");
    // The warnings stand together after the last bus, in the order of the instruments, and not
    // under the bus they concern.
    QCOMPARE(plan_text(*config), QStringLiteral("3 instruments on 2 buses\n"
                                                "bus /dev/ttyS0: worst round 4.0 s with every instrument silent\n"
                                                "  a: slave 1 every 5 s into /state/a\n") +
                                     rules + "  b: slave 2 every 4 s into /state/b\n" + rules +
                                     "bus /dev/ttyS1: worst round 2.0 s with every instrument silent\n"
                                     "  c: slave 1 every 2 s into /state/c\n" +
                                     rules +
                                     "warning: b: a round of bus /dev/ttyS0 can take 4.0 s, longer "
                                     "than its 4 s interval; polls then come late while instruments "
                                     "are silent\n"
                                     "warning: c: a round of bus /dev/ttyS1 can take 2.0 s, longer "
                                     "than its 2 s interval; polls then come late while instruments "
                                     "are silent\n");
}

// Runs the tests on a QCoreApplication, so no display is needed. The moc output is included after
// it because the class with Q_OBJECT is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
