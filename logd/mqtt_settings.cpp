/*
 * Turns the [mqtt] entries of a config file, or a HOST[:PORT] text, into checked MqttSettings, and
 * supplies the default names those settings fall back on. parse_mqtt_settings takes the entries in
 * file order and stops at the first bad one with an error naming file, line and key; only then
 * does it check keys that depend on one another. Files are opened and looked into here, at parse
 * time. Results come back as values and no state outlives a call, apart from constant tables. An
 * unencrypted connection to another machine is a warning, not an error.
 */
#include "logd/mqtt_settings.h"

#include "logd/config.h"
#include "logd/mqtt_payloads.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSysInfo>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

namespace {

// The unknown-key error lists the keys in this order. A key added here also needs its branch in
// parse_mqtt_settings, or it would be accepted and have no effect.
const QStringList known_keys = {
    QStringLiteral("host"),
    QStringLiteral("port"),
    QStringLiteral("ca_file"),
    QStringLiteral("cert_file"),
    QStringLiteral("key_file"),
    QStringLiteral("username"),
    QStringLiteral("password_file"),
    QStringLiteral("prefix"),
    QStringLiteral("logger"),
    QStringLiteral("client_id"),
    QStringLiteral("keepalive"),
    QStringLiteral("discovery"),
    QStringLiteral("discovery_prefix"),
    QStringLiteral("offline_queue"),
};

// libmosquitto refuses a keepalive under 5 s; MQTT carries it in 16 bits.
constexpr int min_keepalive = 5;
constexpr int max_keepalive = 65535;
constexpr qint64 max_offline_queue = 100'000'000;

// A file the logger must read at start, judged now so the error can name its line.
std::optional<QString> unreadable(const QString &path)
{
    // The returned text is the complaint; nothing means the file can be read. QFileInfo follows
    // symbolic links, so a link to a regular file passes.
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("%1 does not exist").arg(path);
    // Has to come before the open: opening a named pipe for reading can block until something
    // writes to it.
    if (!info.isFile())
        return QStringLiteral("%1 is not a regular file").arg(path);
    // Really opening the file gets the system's own answer, where permission bits alone would
    // leave out access lists and the like.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
    return std::nullopt;
}

// The library reads the broker's CA (and a client certificate) as PEM when it connects: a file of anything
// else would pass until then and fail at every attempt.
std::optional<QString> not_a_certificate(const QString &path)
{
    BIO *bio = ::BIO_new_file(QFile::encodeName(path).constData(), "r");
    if (!bio)
        return QStringLiteral("%1 cannot be read").arg(path);
    // Reads every PEM block in the file, so a bundle of several CA certificates passes. Private
    // keys and revocation lists yield entries too, but with a null x509, and so don't count below.
    // The result is null when parsing fails, which leaves the count at 0.
    STACK_OF(X509_INFO) *infos = ::PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    ::BIO_free(bio);
    int certificates = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i)
        certificates += sk_X509_INFO_value(infos, i)->x509 != nullptr;
    // Frees the list and each entry in it; a null list is accepted. The error queue cleared next
    // belongs to the thread, and an entry left there could be taken for the failure of a later
    // OpenSSL call.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ::ERR_clear_error();
    if (certificates == 0)
        return QStringLiteral("%1 holds no certificate (PEM, \"-----BEGIN CERTIFICATE-----\")").arg(path);
    return std::nullopt;
}

// Only what the text itself says: a name is not looked up, so only "localhost" counts among names.
bool is_loopback(const QString &host)
{
    const QByteArray text = host.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (::inet_pton(AF_INET6, text.constData(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return host == QLatin1String("localhost");
}

} // namespace

// Gives the same id at every start as long as the logger name and machine id stay the same. Two
// machines with the same logger name still get different ids, which matters because a broker drops
// the existing connection when a second client connects with its id.
QString default_client_id(const QString &logger)
{
    QString id = QStringLiteral("varnek-logd-") + logger;
    const QByteArray machine = QSysInfo::machineUniqueId();
    if (!machine.isEmpty()) {
        // Salted, as an id derived for one program should be: the bare hash would still name the machine.
        const QByteArray hash =
            QCryptographicHash::hash("varnek-logd client id\n" + machine, QCryptographicHash::Sha256);
        // Four bytes of the hash make eight hex digits, so logger "lab-1" gives
        // "varnek-logd-lab-1-" and eight digits. Without a machine id the name ends at "lab-1".
        id += QLatin1Char('-') + QString::fromLatin1(hash.left(4).toHex());
    }
    return id;
}

// A configured id is used as it stands. The default is built from effective_logger(), so it holds
// a usable name even when no logger is configured.
QString MqttSettings::effective_client_id() const
{
    return client_id.isEmpty() ? default_client_id(effective_logger()) : client_id;
}

QString MqttSettings::effective_logger() const
{
    return logger.isEmpty() ? default_logger_name() : logger;
}

// Makes a logger name from the host name: "lab_pc.local" becomes "lab-pc-local". An empty host
// name, or one that then starts with '-', as "_pc" does, fails logger_name_ok and gives
// "localhost".
QString default_logger_name()
{
    QString name = QSysInfo::machineHostName();
    for (QChar &c : name) {
        // isLetterOrNumber() is true for letters of any script, so the limit to ASCII is needed to
        // match what logger_name_ok accepts.
        if (!(c.isLetterOrNumber() && c.unicode() < 128))
            c = QLatin1Char('-');
    }
    return logger_name_ok(name) ? name : QStringLiteral("localhost");
}

// The name is a single topic level, so '/' and the wildcards are out, and so are '.' and '_'. An
// empty name fails because the first character is required.
bool logger_name_ok(const QString &name)
{
    // `\z`: a line feed at the end would be let through by `$` and end up inside every topic.
    static const QRegularExpression pattern(QStringLiteral(R"(^[A-Za-z0-9][A-Za-z0-9-]*\z)"));
    return pattern.match(name).hasMatch();
}

// Accepts one or more levels, such as "site/lab". Splitting keeps empty parts, so "/lab",
// "site//lab" and "site/" are all refused.
bool topic_levels_ok(const QString &topic)
{
    // Brokers keep topics starting with '$' for their own use, such as $SYS. Only the start of the
    // whole topic counts; a later level may begin with '$'.
    if (topic.isEmpty() || topic.startsWith(QLatin1Char('$')))
        return false;
    for (const QString &level : topic.split(QLatin1Char('/'))) {
        // '+' and '#' are wildcards for subscribing and not allowed in a topic published to; MQTT
        // also forbids the null character in its strings.
        if (level.isEmpty() || level.contains(QLatin1Char('+')) || level.contains(QLatin1Char('#')) ||
            level.contains(QChar(0)))
            return false;
    }
    return true;
}

std::optional<QString> cleartext_warning(const MqttSettings &settings)
{
    if (settings.tls())
        return std::nullopt;
    if (is_loopback(settings.host))
        return std::nullopt;
    // Both values go into one arg() call, which fills the places in a single pass: a "%2" inside
    // the host text is not replaced in turn.
    return QStringLiteral("the broker %1 is reached without TLS: readings%2 cross the network unencrypted; "
                          "give ca_file to encrypt")
        .arg(settings.host, settings.username.isEmpty() ? QString() : QStringLiteral(" and the password"));
}

// Reads "broker", "broker:1883", "[::1]:1883" or a bare IPv6 address. `settings` is written only
// once both parts have passed, so an error leaves it unchanged.
std::optional<QString> parse_mqtt_address(const QString &text, MqttSettings &settings)
{
    QString host = text;
    QString port;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return QStringLiteral("\"%1\" has no closing ']'").arg(text);
        // For "[::1]:1883" the bracket closes at index 4, so the three characters from index 1
        // give "::1" and the rest is ":1883".
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return QStringLiteral("\"%1\" is not HOST[:PORT]").arg(text);
            port = rest.mid(1);
        }
    } else if (text.count(QLatin1Char(':')) == 1) {
        host = text.section(QLatin1Char(':'), 0, 0);
        port = text.section(QLatin1Char(':'), 1);
    }
    if (host.isEmpty() || host.contains(QLatin1Char(' ')))
        return QStringLiteral("\"%1\" names no broker host").arg(text);
    // 0 is outside the accepted range, so it can only mean that the text gave no port. It replaces
    // any port `settings` held before.
    int port_number = 0;
    if (!port.isNull()) {
        const auto n = whole_number(port, 1, 65535);
        if (!n)
            return QStringLiteral("port \"%1\" is not a whole number from 1 to 65535").arg(port);
        port_number = int(*n);
    }
    settings.host = host;
    settings.port = port_number;
    return std::nullopt;
}

MqttParse parse_mqtt_settings(const QString &file, int section_line, const QVector<MqttEntry> &entries)
{
    MqttParse result;
    MqttSettings s;
    // Points into `entries`, which outlives the call. It serves to find duplicates and, after the
    // loop, to give the cross-checks a line to name.
    QHash<QString, const MqttEntry *> given;

    // Returns the result with the error set and its settings untouched, because the values
    // gathered in `s` are copied over only at the very end.
    auto fail = [&](const MqttEntry &entry, const QString &why) {
        result.error = QStringLiteral("%1:%2: %3: %4").arg(file).arg(entry.line).arg(entry.key, why);
        return result;
    };

    for (const MqttEntry &entry : entries) {
        if (!known_keys.contains(entry.key))
            return fail(
                entry,
                QStringLiteral("unknown key in [mqtt]; known keys are %1").arg(known_keys.join(QStringLiteral(", "))));
        if (const MqttEntry *first = given.value(entry.key))
            return fail(entry, QStringLiteral("given twice (first on line %1)").arg(first->line));
        given.insert(entry.key, &entry);

        const QString &v = entry.value;
        // With empty values refused for every key, an empty optional field such as logger or
        // client_id can later be read as not given.
        if (v.isEmpty())
            return fail(entry, QStringLiteral("has no value"));
        if (entry.key == QLatin1String("host")) {
            if (v.contains(QLatin1Char(' ')) || v.contains(QLatin1Char('/')))
                return fail(entry, QStringLiteral("\"%1\" is not a host name or address").arg(v));
            // A colon belongs to an IPv6 address only: "host:port" would be looked up as a name, and fail at
            // every connection attempt.
            in6_addr v6{};
            if (v.contains(QLatin1Char(':')) && ::inet_pton(AF_INET6, v.toLatin1().constData(), &v6) != 1)
                return fail(entry, QStringLiteral("\"%1\" is not a host name or address; give the port on a line "
                                                  "of its own, as port = %2")
                                       .arg(v, v.section(QLatin1Char(':'), -1)));
            s.host = v;
        } else if (entry.key == QLatin1String("port")) {
            const auto n = whole_number(v, 1, 65535);
            if (!n)
                return fail(entry, QStringLiteral("\"%1\" is not a whole number from 1 to 65535").arg(v));
            s.port = int(*n);
        } else if (entry.key == QLatin1String("ca_file") || entry.key == QLatin1String("cert_file") ||
                   entry.key == QLatin1String("key_file")) {
            if (const auto why = unreadable(v))
                return fail(entry, *why);
            // A private key file normally holds no certificate and would fail that check, so
            // key_file only has to be readable.
            if (entry.key != QLatin1String("key_file")) {
                if (const auto why = not_a_certificate(v))
                    return fail(entry, *why);
            }
            (entry.key == QLatin1String("ca_file")     ? s.ca_file
             : entry.key == QLatin1String("cert_file") ? s.cert_file
                                                       : s.key_file) = v;
        } else if (entry.key == QLatin1String("username")) {
            s.username = v;
        } else if (entry.key == QLatin1String("password_file")) {
            if (const auto why = unreadable(v))
                return fail(entry, *why);
            struct stat st {};
            // Only the read bit for others is judged: 0644 is refused, 0640 passes. The mode is
            // printed in octal, padded to four digits.
            if (::stat(QFile::encodeName(v).constData(), &st) == 0 && (st.st_mode & S_IROTH))
                return fail(entry, QStringLiteral("%1 is readable by every user (mode %2); make it readable by "
                                                  "the logger alone, such as with chmod 640")
                                       .arg(v)
                                       .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
            QFile f(v);
            f.open(QIODevice::ReadOnly);
            QByteArray password = f.readLine();
            // Only line ends are stripped: "secret\r\n" gives "secret", while spaces at either end
            // remain part of the password. Further lines are ignored.
            while (password.endsWith('\n') || password.endsWith('\r'))
                password.chop(1);
            if (password.isEmpty())
                return fail(entry, QStringLiteral("%1 holds no password on its first line").arg(v));
            s.password_file = v;
            s.password = password;
        } else if (entry.key == QLatin1String("prefix")) {
            if (!topic_levels_ok(v))
                return fail(entry, QStringLiteral("\"%1\" is not a topic prefix: no '+', '#', empty level or "
                                                  "leading '$'")
                                       .arg(v));
            s.prefix = v;
        } else if (entry.key == QLatin1String("logger")) {
            if (!logger_name_ok(v))
                return fail(entry, QStringLiteral("\"%1\" is not a logger name: letters, digits and '-', a letter "
                                                  "or digit first")
                                       .arg(v));
            s.logger = v;
        } else if (entry.key == QLatin1String("discovery_prefix")) {
            if (!topic_levels_ok(v))
                return fail(entry, QStringLiteral("\"%1\" is not a topic prefix: no '+', '#', empty level or "
                                                  "leading '$'")
                                       .arg(v));
            s.discovery_prefix = v;
        } else if (entry.key == QLatin1String("client_id")) {
            s.client_id = v;
        } else if (entry.key == QLatin1String("keepalive")) {
            const auto n = whole_number(v, min_keepalive, max_keepalive);
            if (!n)
                return fail(entry, QStringLiteral("\"%1\" is not a whole number of seconds from %2 to %3")
                                       .arg(v)
                                       .arg(min_keepalive)
                                       .arg(max_keepalive));
            s.keepalive = int(*n);
        } else if (entry.key == QLatin1String("discovery")) {
            if (v != QLatin1String("homeassistant") && v != QLatin1String("none"))
                return fail(entry, QStringLiteral("\"%1\" is neither homeassistant nor none").arg(v));
            s.discovery = v == QLatin1String("homeassistant");
        } else if (entry.key == QLatin1String("offline_queue")) {
            const auto n = whole_number(v, 1, max_offline_queue);
            if (!n)
                return fail(
                    entry,
                    QStringLiteral("\"%1\" is not a number of readings from 1 to %2").arg(v).arg(max_offline_queue));
            // When the key is absent, MqttPublisher::queue_bound() uses one hour of every
            // instrument's readings instead.
            s.offline_queue = *n;
        }
    }

    // Checks between keys wait until here because the keys may come in any order. A missing host
    // has no entry to blame, so the error names the section's line.
    if (s.host.isEmpty()) {
        result.error =
            QStringLiteral("%1:%2: host: missing; [mqtt] needs the broker's host").arg(file).arg(section_line);
        return result;
    }
    if (const MqttEntry *cert = given.value(QStringLiteral("cert_file")); cert && s.key_file.isEmpty())
        return fail(*cert, QStringLiteral("needs key_file as well"));
    if (const MqttEntry *key = given.value(QStringLiteral("key_file")); key && s.cert_file.isEmpty())
        return fail(*key, QStringLiteral("needs cert_file as well"));
    // The two checks above have made sure that certificate and key come together, so testing the
    // certificate covers both.
    if (const MqttEntry *cert = given.value(QStringLiteral("cert_file")); cert && !s.tls())
        return fail(*cert, QStringLiteral("a client certificate needs TLS: give ca_file too"));
    // The reverse is accepted: a username may stand without a password.
    if (const MqttEntry *pw = given.value(QStringLiteral("password_file")); pw && s.username.isEmpty())
        return fail(*pw, QStringLiteral("a password needs a username"));

    // Runs after the loop because the text depends on host, TLS and username together. The host
    // entry exists by now, as a missing host has already returned.
    if (const auto warning = cleartext_warning(s)) {
        const MqttEntry *host = given.value(QStringLiteral("host"));
        result.warnings << QStringLiteral("%1:%2: host: %3").arg(file).arg(host->line).arg(*warning);
    }
    result.settings = s;
    return result;
}
