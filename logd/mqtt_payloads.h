#pragma once

#include "link/channels.h"
#include "link/frame.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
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

// {"time": …, "instrument": …, "GLB": 31.2, …}: each reading the double the log row's text reads back as, so
// a subscriber and a spreadsheet see the same numbers; nan and the infinities, which JSON cannot carry, as null.
QByteArray reading_payload(const QString &instrument, const QDateTime &taken, const Readings &readings);

// {"instrument", "address", "interval", "channels": [{"short", "full", "unit"}, …]} in table order.
QByteArray meta_payload(const MqttInstrument &instrument);

// {"state": "answering"|"silent", "since": …, "why": … (silent only), "dropped": …}.
QByteArray status_payload(const InstrumentStatus &status);

// What the discovery messages need to know of the logger that sends them.
struct DiscoveryPlace {
    QString prefix;           // the logger's topics are <prefix>/<logger>/…
    QString logger;           // a logger name (logger_name_ok)
    QString discovery_prefix; // where Home Assistant listens, "homeassistant" unless set
};

// Home Assistant discovery: (topic, retained config) for each of the 13 sensors of `instrument`, one device per
// instrument under the logger's own device.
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
