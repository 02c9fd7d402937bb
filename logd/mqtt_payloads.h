#pragma once

#include "alarm/alarm_rules.h"
#include "link/channels.h"
#include "link/frame.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <QVector>

#include <utility>

// One instrument as subscribers see it: its name is its topic level.
struct MqttInstrument {
    QString name;
    int address = 1;
    int interval = 5; // seconds
    int round_ms = 0; // the worst round of its bus (every instrument silent); 0: its own poll alone
};

// What an instrument is doing, as its status topic tells it.
struct InstrumentStatus {
    bool answering = false;
    QDateTime since;    // answering: the first reading of this run of answers; silent: the last reading, else the
                        // first poll that brought none
    QString why;        // silent: the status bar's reason ("no answer", …)
    qint64 dropped = 0; // readings of this instrument dropped from the offline queue since the start
};

// "2026-06-14T23:59:54+02:00": the local time with its offset from UTC, to the second the log row holds.
QString iso_time_with_offset(const QDateTime &when);
// "2026-06-14T23:59:54.731+02:00": the same with the milliseconds, which tell two readings of one second apart.
QString iso_time_with_milliseconds(const QDateTime &when);

// `value` as a JSON number that reads back as exactly it, always with a fraction or an exponent ("189.0",
// "3e-05"), so that a consumer that types numbers by their text never takes a reading for an integer. Finite only.
QByteArray json_reading(double value);

// Why the log row's reading `value` is no reading of a channel of `range`: "nan", "inf", "-inf", or
// "out of range: 3.4028234663852886e+38"; empty when it is one.
QString reading_fault(double value, const PlausibleRange &range);

// One reading as subscribers get it:
//   {"time": "2026-06-14T08:00:05.123+02:00", "ts": 1781416805123, "seq": 7, "instrument": "bay-1",
//    "GLB": 31.2, …, "TWL": null, …, "faults": {"TWL": "out of range: 3.4028234663852886e+38"},
//    "point": [{"GLB": 31.2, …, "seq": 7, "time": 1781416805123}, {"instrument": "bay-1"}]}
// Each reading is the double the log row's text reads back as, so a subscriber and a spreadsheet see the same
// numbers; one outside its channel's plausible range is null and says why under "faults" (present only then).
// `ts` is milliseconds since the epoch and `seq` this instrument's count of readings, which a broker's second
// delivery of one reading repeats and a second reading never does. "point" is the reading as a time-series
// store's writer takes it as it is: the readings that are numbers, the time as a number, the logger and the
// instrument as tags, so that two loggers' instruments of one name stay apart in a store too.
QByteArray reading_payload(const QString &logger, const QString &instrument, const QDateTime &taken, qint64 seq,
                           const Readings &readings);

// {"instrument", "address", "interval", "channels": [{"short", "full", "unit"}, …]} in table order.
QByteArray meta_payload(const MqttInstrument &instrument);

// {"state": "answering"|"silent", "since": …, "why": … (silent only), "dropped": …}.
QByteArray status_payload(const InstrumentStatus &status);

// The instant `seconds` since the epoch on the readings' clock, in `zone`: an alarm's times as a reading's.
QDateTime alarm_time(double seconds, const QTimeZone &zone);

// One change of an instrument's alarms, for its retained alarm topic:
//   {"state": "raised", "level": "buffer", "since": "2026-06-14T08:00:05.000+02:00", "value": 131.5,
//    "rule": "TWL below 140 W/㎡ for 2 min", "active": ["buffer"]}
// `since` in `zone` as a reading's time; `value` a number with a fraction as a reading's (null when not
// finite); `active` the levels of the alarms in force after this change, so that the last message alone says
// whether any is, though a silence may clear while the zone alarm holds.
QByteArray alarm_payload(const AlarmEvent &event, const QVector<AlarmLevel> &active, const QTimeZone &zone);

// What the discovery messages need to know of the logger that sends them.
struct DiscoveryPlace {
    QString prefix;           // the logger's topics are <prefix>/<logger>/…
    QString logger;           // a logger name (logger_name_ok)
    QString discovery_prefix; // where Home Assistant listens, "homeassistant" unless set
};

// Home Assistant discovery: (topic, retained config) for each of the 13 sensors of `instrument`, then its problem
// binary sensor (on while any alarm is in force) and its TWL zone sensor, one device per instrument under the
// logger's own device.
QVector<std::pair<QString, QByteArray>> discovery_messages(const DiscoveryPlace &place,
                                                           const MqttInstrument &instrument);

// Home Assistant discovery of the logger itself: (topic, retained config) of a connectivity sensor on its status
// topic, whose device the instruments' devices hang under.
std::pair<QString, QByteArray> logger_discovery_message(const DiscoveryPlace &place);

// Seconds after which Home Assistant shows an instrument's values as unavailable when no reading came: three
// intervals and a worst round of its bus, rounded up.
int expire_after_seconds(const MqttInstrument &instrument);

// `text` made fit for a topic level or an identifier: anything but letters, digits, '-' and '_' becomes '_'.
QString identifier_text(const QString &text);
