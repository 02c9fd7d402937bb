/*
 * Builds the texts the MQTT feed sends: readings, instrument descriptions, states, alarms, and the
 * messages by which Home Assistant sets up its entities. The functions keep no state between
 * calls. A reading's values go through the log's own text form, then a fault check, then a number
 * writer that accepts finite values only. The discovery templates pick members by name out of the
 * payloads built here, so a member or state word renamed in a payload has to be renamed in its
 * template too.
 */
#include "logd/mqtt_payloads.h"

#include "link/serial.h"
#include "log/log_format.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace {

// The double the log row's text for `reading` reads back as, as the trend viewer reads it.
double row_value(double reading)
{
    // Going through the row's text gives subscribers the same rounding as the day file. The bytes
    // stay in a named variable because read_number() works on pointers into them.
    const QByteArray text = value_text(reading).toLatin1();
    double value = 0;
    read_number(text.constData(), text.constData() + text.size(), value);
    return value;
}

// `text` as a JSON string, quotes and escapes included.
QByteArray json_string(const QString &text)
{
    // QJsonDocument writes only arrays and objects at the top, so the text goes in as an array of
    // one and the brackets are cut off again: a"b becomes ["a\"b"], then "a\"b".
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Home Assistant validates units against the kind of sensor and spells them its own way.
struct HomeAssistantUnit {
    QString unit;
    QString device_class; // empty: none fits
    // An angle's mean is not its numbers' mean: 350° and 10° average to 0°, not 180°.
    QString state_class = QStringLiteral("measurement");
};

// Units are matched as exact text, the single characters ℃ and ㎡ included, and these come out as
// °C and m². A unit not listed passes through unchanged, without a device class.
HomeAssistantUnit home_assistant_unit(const QString &unit)
{
    if (unit == QStringLiteral("\u2103"))
        return {QStringLiteral("\u00B0C"), QStringLiteral("temperature")};
    if (unit == QStringLiteral("W/\u33A1"))
        return {QStringLiteral("W/m\u00B2"), QString()};
    if (unit == QStringLiteral("%RH"))
        return {QStringLiteral("%"), QStringLiteral("humidity")};
    if (unit == QStringLiteral("hPa"))
        return {unit, QStringLiteral("atmospheric_pressure")};
    if (unit == QStringLiteral("m/s"))
        return {unit, QStringLiteral("wind_speed")};
    if (unit == QStringLiteral("\u00B0"))
        return {unit, QStringLiteral("wind_direction"), QStringLiteral("measurement_angle")};
    return {unit, QString()};
}

} // namespace

// The sign is chosen apart and the minutes taken from the absolute offset, so that neither part
// carries a sign of its own. An offset of -12600 s is 210 minutes and gives -03:30; UTC gives
// +00:00.
QString iso_time_with_offset(const QDateTime &when)
{
    const int offset = when.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString iso_time_with_milliseconds(const QDateTime &when)
{
    const QString seconds = iso_time_with_offset(when);
    // The date and time up to the seconds take 19 characters, and the milliseconds go between them
    // and the offset: 12:00:00+08:00 becomes 12:00:00.250+08:00.
    return seconds.left(19) + when.toString(QStringLiteral(".zzz")) + seconds.mid(19);
}

// Takes finite values only, since JSON has no NaN or infinity; each caller tests for them first.
QByteArray json_reading(double value)
{
    // Shortest round trip; 17 significant digits, a sign, a point and a four-character exponent fit.
    std::array<char, 32> buffer;
    const std::to_chars_result end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    QByteArray text(buffer.data(), int(end.ptr - buffer.data()));
    // A whole number gets a fraction, 189 becoming 189.0, so that a reader which tells integers
    // from floats by their spelling sees one type throughout. The short form of 100000 is 1e+05,
    // which has an exponent and is left alone.
    if (!text.contains('.') && !text.contains('e'))
        text += ".0";
    return text;
}

// An empty result means the value is good. NaN and the infinities are sorted out before the range
// test, because the out-of-range text is written by json_reading(), which needs a finite value.
QString reading_fault(double value, const PlausibleRange &range)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    if (!range.holds(value))
        return QStringLiteral("out of range: ") + QString::fromLatin1(json_reading(value));
    return QString();
}

QByteArray reading_payload(const QString &logger, const QString &instrument, const QDateTime &taken, qint64 seq,
                           const Readings &readings)
{
    // Written by hand: Qt's writer prints 189.0 as 189, and orders the members by name.
    const QByteArray name = json_string(instrument);
    const QByteArray ts = QByteArray::number(taken.toMSecsSinceEpoch());
    const QByteArray count = QByteArray::number(seq);
    // The same instant goes out twice, as text with its offset and as milliseconds since the
    // epoch.
    QByteArray out = "{\"time\":" + json_string(iso_time_with_milliseconds(taken)) + ",\"ts\":" + ts +
                     ",\"seq\":" + count + ",\"instrument\":" + name;
    // The two lists place their commas differently. Faults get one before each entry but the
    // first, as they close with a brace; fields get one after each entry, as "seq" always follows
    // them, even when there are none.
    QByteArray faults, fields;
    for (std::size_t k = 0; k < channel_count; ++k) {
        // The short name goes in unescaped, so it must stay plain ASCII without quotes or
        // backslashes.
        const QByteArray key = '"' + data_config[k].short_name.toLatin1() + "\":";
        const double value = row_value(readings[k]);
        const QString fault = reading_fault(value, plausible_ranges[k]);
        if (fault.isEmpty()) {
            const QByteArray number = json_reading(value);
            out += ',' + key + number;
            fields += key + number + ',';
        } else {
            // A bad value keeps its key with a null and is left out of the point's fields. A TWL
            // that is NaN gives "TWL":null, and "faults":{"TWL":"nan"} after the channels.
            out += ',' + key + "null";
            faults += (faults.isEmpty() ? "" : ",") + key + json_string(fault);
        }
    }
    if (!faults.isEmpty())
        out += ",\"faults\":{" + faults + '}';
    // A store keeps no point without a field, nor a null one: seq is always there, so a reading whose every
    // value failed is still stored, and still counted.
    out += ",\"point\":[{" + fields + "\"seq\":" + count + ",\"time\":" + ts + "},{\"logger\":" + json_string(logger) +
           ",\"instrument\":" + name + "}]}";
    return out;
}

// Qt's writer will do here: the members may come in any order, and the channels keep the order of
// data_config because they are an array.
QByteArray meta_payload(const MqttInstrument &instrument)
{
    QJsonArray channels;
    for (const Channel &channel : data_config)
        channels.append(QJsonObject{{QStringLiteral("short"), channel.short_name},
                                    {QStringLiteral("full"), channel.full},
                                    {QStringLiteral("unit"), channel.unit}});
    return QJsonDocument(QJsonObject{{QStringLiteral("instrument"), instrument.name},
                                     {QStringLiteral("address"), instrument.address},
                                     {QStringLiteral("interval"), instrument.interval},
                                     {QStringLiteral("channels"), channels}})
        .toJson(QJsonDocument::Compact);
}

// There are only two state words, so whatever is not answering goes out as silent, with its reason
// even if that is empty. An invalid `since` is left out. The availability template in
// discovery_messages() compares with the word "answering".
QByteArray status_payload(const InstrumentStatus &status)
{
    QJsonObject object{
        {QStringLiteral("state"), status.answering ? QStringLiteral("answering") : QStringLiteral("silent")},
        {QStringLiteral("dropped"), status.dropped}};
    if (status.since.isValid())
        object.insert(QStringLiteral("since"), iso_time_with_offset(status.since));
    if (!status.answering)
        object.insert(QStringLiteral("why"), status.why);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QDateTime alarm_time(double seconds, const QTimeZone &zone)
{
    // Rounded rather than cut off, as the product of a fraction may fall just short: 1000.9999 has
    // to become 1001 ms, not 1000.
    return QDateTime::fromMSecsSinceEpoch(qRound64(seconds * 1000), zone);
}

QByteArray alarm_payload(const AlarmEvent &event, const QVector<AlarmLevel> &active, const QTimeZone &zone)
{
    // By hand, as the reading: the value keeps its fraction and the members their order.
    QByteArray levels;
    // With no active level the list is an empty array, which is what turns Home Assistant's alarm
    // entity off.
    for (const AlarmLevel level : active)
        levels += (levels.isEmpty() ? "" : ",") + json_string(alarm_level_name(level));
    // `level` belongs to this event, while `active` holds the levels passed in by the caller. A
    // value that is not finite goes out as null, as json_reading() could not write it as JSON.
    return "{\"state\":" + json_string(alarm_state_name(event.state)) +
           ",\"level\":" + json_string(alarm_level_name(event.level)) +
           ",\"since\":" + json_string(iso_time_with_milliseconds(alarm_time(event.since, zone))) +
           ",\"value\":" + (std::isfinite(event.value) ? json_reading(event.value) : QByteArray("null")) +
           ",\"rule\":" + json_string(event.rule) + ",\"active\":[" + levels + "]}";
}

// Discovery topics allow only ASCII letters, digits, '-' and '_' in their ids. Each other
// character becomes one '_', so "Hall 3/é" gives "Hall_3__".
QString identifier_text(const QString &text)
{
    QString out = text;
    for (QChar &c : out) {
        // isLetterOrNumber() alone would let through letters such as é, hence the limit of 128.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('_'))
            c = QLatin1Char('_');
    }
    return out;
}

namespace {

// Every unique id starts with this. Home Assistant knows entities by these ids, so another root
// would make new entities beside the old ones.
const QString id_root = QStringLiteral("varnek");

// The logger's device id; an instrument's adds '_' and its name, and a logger name holds no '_', so no two
// (logger, instrument) pairs meet in one id.
QString logger_device_id(const DiscoveryPlace &place)
{
    return id_root + QLatin1Char('_') + place.logger;
}

QJsonObject origin()
{
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("varnek-logd")},
                       {QStringLiteral("sw_version"), QStringLiteral(VARNEK_VERSION)}};
}

// Read in two ways: as the state of the logger's own entity, and as the availability of its
// instruments' entities. The latter name no payloads, so Home Assistant's defaults, "online" and
// "offline", apply to them.
QString logger_status_topic(const DiscoveryPlace &place)
{
    return place.prefix + QLatin1Char('/') + place.logger + QStringLiteral("/status");
}

} // namespace

// Three intervals and one round of the bus, rounded up to whole seconds. An interval of 5 s with a
// round of 1200 ms is 16200 ms; adding 999 and dividing gives 17 s. A round of 0, which
// mqtt_plan() leaves for a name found on no bus, is replaced by one read time-out.
int expire_after_seconds(const MqttInstrument &instrument)
{
    const int round_ms = instrument.round_ms > 0 ? instrument.round_ms : read_timeout_ms;
    return (3 * instrument.interval * 1000 + round_ms + 999) / 1000;
}

// Returns the topic and its payload. This entity has no availability entry: a logger that is gone
// should show as disconnected, not as unavailable.
std::pair<QString, QByteArray> logger_discovery_message(const DiscoveryPlace &place)
{
    const QString id = logger_device_id(place);
    const QJsonObject config{
        {QStringLiteral("name"), QStringLiteral("Connected")},
        {QStringLiteral("unique_id"), id + QStringLiteral("_status")},
        {QStringLiteral("state_topic"), logger_status_topic(place)},
        {QStringLiteral("payload_on"), QStringLiteral("online")},
        {QStringLiteral("payload_off"), QStringLiteral("offline")},
        {QStringLiteral("device_class"), QStringLiteral("connectivity")},
        {QStringLiteral("entity_category"), QStringLiteral("diagnostic")},
        {QStringLiteral("origin"), origin()},
        {QStringLiteral("device"), QJsonObject{{QStringLiteral("identifiers"), QJsonArray{id}},
                                               {QStringLiteral("name"), place.logger},
                                               {QStringLiteral("model"), QStringLiteral("heat-stress logger")},
                                               {QStringLiteral("sw_version"), QStringLiteral(VARNEK_VERSION)}}}};
    return {QStringLiteral("%1/binary_sensor/%2/status/config").arg(place.discovery_prefix, id),
            QJsonDocument(config).toJson(QJsonDocument::Compact)};
}

// Returns topic and payload pairs: one sensor for each channel, then the alarm, then the TWL zone,
// all tied to one device.
QVector<std::pair<QString, QByteArray>> discovery_messages(const DiscoveryPlace &place,
                                                           const MqttInstrument &instrument)
{
    // Ids take the cleaned name, but the topics below take the name as it is, because they must
    // equal those the readings are published on. For "Hall 3" on logger "pi" with prefix "varnek",
    // the id is varnek_pi_Hall_3 and the readings are at varnek/pi/Hall 3/reading.
    const QString device_id = logger_device_id(place) + QLatin1Char('_') + identifier_text(instrument.name);
    const QString base = place.prefix + QLatin1Char('/') + place.logger + QLatin1Char('/') + instrument.name;
    // `via_device` repeats the identifier from logger_discovery_message(), which is how Home
    // Assistant shows the instrument as connected through its logger.
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{device_id}},
        {QStringLiteral("name"), instrument.name},
        {QStringLiteral("model"), QStringLiteral("heat-stress instrument, slave %1").arg(instrument.address)},
        {QStringLiteral("sw_version"), QStringLiteral(VARNEK_VERSION)},
        {QStringLiteral("via_device"), logger_device_id(place)}};
    // The sensors go unavailable when the logger is gone or the instrument stops answering.
    const QJsonArray availability{
        QJsonObject{{QStringLiteral("topic"), logger_status_topic(place)}},
        QJsonObject{{QStringLiteral("topic"), base + QStringLiteral("/status")},
                    {QStringLiteral("value_template"),
                     QStringLiteral("{{ 'online' if value_json.state == 'answering' else 'offline' }}")}}};

    QVector<std::pair<QString, QByteArray>> messages;
    for (const Channel &channel : data_config) {
        const HomeAssistantUnit unit = home_assistant_unit(channel.unit);
        // A value the reading leaves null (a failed sensor, out of range) is unknown to Home Assistant, which
        // takes "None" for that, rather than a number for its statistics.
        const QString value = QStringLiteral("value_json.%1").arg(channel.short_name);
        // Both %1 in the template are filled by the one arg(). The mode "all" asks for logger and
        // instrument to be online together; by default the latest message on either topic would
        // decide. `expire_after` covers the case where both stay online but no reading comes.
        QJsonObject config{
            {QStringLiteral("name"), channel.full},
            {QStringLiteral("unique_id"), device_id + QLatin1Char('_') + channel.short_name},
            {QStringLiteral("state_topic"), base + QStringLiteral("/reading")},
            {QStringLiteral("value_template"), QStringLiteral("{{ %1 if %1 is number else 'None' }}").arg(value)},
            {QStringLiteral("unit_of_measurement"), unit.unit},
            {QStringLiteral("state_class"), unit.state_class},
            {QStringLiteral("suggested_display_precision"), 1},
            {QStringLiteral("expire_after"), expire_after_seconds(instrument)},
            {QStringLiteral("availability"), availability},
            {QStringLiteral("availability_mode"), QStringLiteral("all")},
            {QStringLiteral("origin"), origin()},
            {QStringLiteral("device"), device}};
        // Left out when there is none, since an empty text is not a class Home Assistant accepts.
        if (!unit.device_class.isEmpty())
            config.insert(QStringLiteral("device_class"), unit.device_class);
        messages.append(
            {QStringLiteral("%1/sensor/%2/%3/config").arg(place.discovery_prefix, device_id, channel.short_name),
             QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }

    // The alarm topic is retained and holds until the next change, so these two never expire; they go
    // unavailable with the logger only, since an instrument that stops answering is what the silence alarm is for.
    const QJsonArray logger_availability{QJsonObject{{QStringLiteral("topic"), logger_status_topic(place)}}};
    // The template gives ON and OFF, the payloads a binary sensor expects by default. The
    // attributes topic is the same one, so the entity also shows the level, value and rule of the
    // last event.
    const QJsonObject problem{
        {QStringLiteral("name"), QStringLiteral("Alarm")},
        {QStringLiteral("unique_id"), device_id + QStringLiteral("_alarm")},
        {QStringLiteral("state_topic"), base + QStringLiteral("/alarm")},
        {QStringLiteral("value_template"), QStringLiteral("{{ 'ON' if value_json.active | length > 0 else 'OFF' }}")},
        {QStringLiteral("device_class"), QStringLiteral("problem")},
        {QStringLiteral("json_attributes_topic"), base + QStringLiteral("/alarm")},
        {QStringLiteral("availability"), logger_availability},
        {QStringLiteral("origin"), origin()},
        {QStringLiteral("device"), device}};
    messages.append({QStringLiteral("%1/binary_sensor/%2/alarm/config").arg(place.discovery_prefix, device_id),
                     QJsonDocument(problem).toJson(QJsonDocument::Compact)});

    // The zone of each reading's TWL, by the bounds the trend draws; unknown when the reading has none.
    QJsonArray options;
    // An enum sensor may only take a state listed in its options. List and template both get their
    // words from twl_zone_name(), so they cannot drift apart.
    for (const TwlZone zone : {TwlZone::withdrawal, TwlZone::buffer, TwlZone::acclimatisation, TwlZone::unrestricted})
        options.append(twl_zone_name(zone));
    // The tests run upwards and each bound belongs to the zone above it: a TWL equal to
    // twl_buffer_from fails the first test and lands in the buffer zone. Each arg() fills the
    // lowest marker still open, so the calls must stay in the order %1 to %7. The percent signs of
    // the {% set %} tag have no digit after them and are left alone.
    const QString zone_template =
        QStringLiteral("{% set t = value_json.TWL %}{{ 'None' if t is not number else '%1' if t < %2 else '%3' if t < "
                       "%4 else '%5' if t < %6 else '%7' }}")
            .arg(twl_zone_name(TwlZone::withdrawal))
            .arg(twl_buffer_from)
            .arg(twl_zone_name(TwlZone::buffer))
            .arg(twl_acclimatisation_from)
            .arg(twl_zone_name(TwlZone::acclimatisation))
            .arg(twl_unrestricted_from)
            .arg(twl_zone_name(TwlZone::unrestricted));
    // Home Assistant allows an enum sensor neither a unit nor a state class, so both are missing
    // here. It lives on the reading topic, and so expires and goes unavailable just as the
    // channels do.
    const QJsonObject zone{{QStringLiteral("name"), QStringLiteral("TWL zone")},
                           {QStringLiteral("unique_id"), device_id + QStringLiteral("_zone")},
                           {QStringLiteral("state_topic"), base + QStringLiteral("/reading")},
                           {QStringLiteral("value_template"), zone_template},
                           {QStringLiteral("device_class"), QStringLiteral("enum")},
                           {QStringLiteral("options"), options},
                           {QStringLiteral("expire_after"), expire_after_seconds(instrument)},
                           {QStringLiteral("availability"), availability},
                           {QStringLiteral("availability_mode"), QStringLiteral("all")},
                           {QStringLiteral("origin"), origin()},
                           {QStringLiteral("device"), device}};
    messages.append({QStringLiteral("%1/sensor/%2/zone/config").arg(place.discovery_prefix, device_id),
                     QJsonDocument(zone).toJson(QJsonDocument::Compact)});
    return messages;
}
