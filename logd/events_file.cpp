/*
 * Appends each alarm event as a CSV row to the file of the event's day, and reads a day's file
 * back to find which alarms it leaves raised. The reader takes columns by position and matches the
 * names the writer put there, so column order, time format, names and quoting must change on both
 * sides together. Event times are seconds of wall-clock time counted as UTC, and the two clock
 * functions at the end of the helpers convert them. Failures to write are thrown as LogError,
 * while unreadable rows are skipped.
 */
#include "logd/events_file.h"

#include "log/log_format.h"
#include "logd/day_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <array>
#include <cmath>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Written and parsed with the same pattern, in whole seconds: a fraction of a second does not
// survive the file.
const QString time_format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QByteArray header = "\xEF\xBB\xBF"
                          "Time,Event,Level,Value,Since,Detail\r\n";

// A binary32 31.4 is really 31.39999962 as a double; seven digits bring back 31.4.
QString event_value_text(double value)
{
    // The readings are binary32: seven digits say them as the instrument gave them.
    return QString::number(value, 'g', 7);
}

// A field as CSV quotes it, when it must be.
QString field(const QString &text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')))
        return text;
    // Inner quotes are doubled: a "b", c becomes "a ""b"", c", which fields() turns back.
    return QLatin1Char('"') + QString(text).replace(QLatin1String("\""), QLatin1String("\"\"")) + QLatin1Char('"');
}

// The fields of a row: split at commas outside quotes.
QStringList fields(const QString &line)
{
    // One empty field to start with, so back() is valid from the first character and an empty line
    // gives one field.
    QStringList out{QString()};
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c == QLatin1Char('"')) {
            // Inside quotes a doubled quote is one literal quote; the second is stepped over so
            // that it does not end the field.
            if (quoted && i + 1 < line.size() && line[i + 1] == QLatin1Char('"'))
                out.back() += c, ++i;
            else
                quoted = !quoted;
        } else if (c == QLatin1Char(',') && !quoted) {
            out << QString();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// The inverse of alarm_level_name, by trying each level listed here. A level left out of the list
// makes in_force skip its rows.
std::optional<AlarmLevel> level_of(const QString &name)
{
    for (AlarmLevel level : {AlarmLevel::buffer, AlarmLevel::withdrawal, AlarmLevel::wbgt, AlarmLevel::silent}) {
        if (alarm_level_name(level) == name)
            return level;
    }
    return std::nullopt;
}

} // namespace

// Relabelled as UTC, not converted: 14:03:00 on 1 January 1970 gives 50580 in whatever zone the
// machine is, and no daylight saving shift enters.
double clock_seconds(const QDateTime &local)
{
    return double(QDateTime(local.date(), local.time(), QTimeZone::utc()).toSecsSinceEpoch());
}

// Floor, not truncation, so -0.5 falls in the second before the epoch. The result's date and time
// read as local wall time although it is marked UTC.
QDateTime clock_time(double seconds)
{
    return QDateTime::fromSecsSinceEpoch(qint64(std::floor(seconds)), QTimeZone::utc());
}

EventsFile::EventsFile(const QString &folder, DayFiles::Missing missing) : folder_(folder), missing_(missing) {}

QString EventsFile::path(const QString &folder, const QDate &day)
{
    return QDir(folder).filePath(QStringLiteral("TWL_Events_%1.csv").arg(day.toString(QStringLiteral("yyyyMMdd"))));
}

void EventsFile::append(const AlarmEvent &event)
{
    if (!QFileInfo(folder_).isDir()) {
        // As the rows: a named folder may be a disk not mounted, whose record must not go to the disk below it.
        if (missing_ == DayFiles::Missing::Wait)
            throw LogError(file_failure(folder_, QStringLiteral("the folder is not there (a disk not mounted?); "
                                                                "alarm events are lost until it is back")));
        if (!QDir().mkpath(folder_))
            throw LogError(file_failure(folder_, QStringLiteral("cannot make the folder")));
    }
    // The event's own time picks the file: one of 23:59:59 goes to that day even when written
    // after midnight.
    const QDateTime when = clock_time(event.time);
    const QString name = path(folder_, when.date());
    QFile file(name);
    // Asked before open(), which creates the file.
    const bool fresh = !file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw LogError(file_failure(name, file.errorString()));
    QByteArray row;
    // An empty file left by an earlier failure also gets its header, since in_force passes over
    // the first line unread.
    if (fresh || file.size() == 0)
        row = header;
    row += QStringList{when.toString(time_format),
                       alarm_state_name(event.state),
                       alarm_level_name(event.level),
                       event_value_text(event.value),
                       clock_time(event.since).toString(time_format),
                       field(event.rule)}
               .join(QLatin1Char(','))
               .toUtf8() +
           "\r\n";
    // flush() hands Qt's buffer to the system; without it fdatasync would have nothing of this row
    // to sync.
    if (file.write(row) != row.size() || !file.flush())
        throw LogError(file_failure(name, file.errorString()));
    if (::fdatasync(file.handle()) != 0)
        throw LogError(file_failure(name, qt_error_string(errno)));
    file.close();
    if (fresh)
        sync_folder(folder_);
}

// Replays the day from top to bottom, each valid row replacing the previous one of its alarm.
// Raised at 09:00 and cleared at 09:20 leaves nothing; raised again at 10:00 returns the 10:00
// event.
std::vector<AlarmEvent> EventsFile::in_force(const QString &folder, const QDate &day)
{
    QFile file(path(folder, day));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The last event of the zone, WBGT and silence alarms.
    std::array<std::optional<AlarmEvent>, 3> last;
    // The last row's line end leaves an empty piece after the split, dropped below for having too
    // few fields.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList row = fields(QString::fromUtf8(lines[i]).trimmed());
        if (row.size() < 6)
            continue;
        const QDateTime time = QDateTime::fromString(row[0], time_format);
        const QDateTime since = QDateTime::fromString(row[4], time_format);
        const std::optional<AlarmLevel> level = level_of(row[2]);
        bool number = false;
        const double value = row[3].toDouble(&number);
        const bool raised = row[1] == alarm_state_name(AlarmState::raised);
        // A row cut short by a power cut, or one written by hand, is no alarm.
        if (!time.isValid() || !since.isValid() || !level || !number ||
            (!raised && row[1] != alarm_state_name(AlarmState::cleared)))
            continue;
        AlarmEvent event;
        event.state = raised ? AlarmState::raised : AlarmState::cleared;
        event.level = *level;
        event.time = clock_seconds(time);
        event.since = clock_seconds(since);
        event.value = value;
        // A detail with unquoted commas was split into further fields; they are joined again.
        event.rule = row.mid(5).join(QLatin1Char(','));
        // Buffer and withdrawal share the zone's place, so a withdrawal raised after a buffer
        // replaces it instead of standing beside it.
        const std::size_t alarm = *level == AlarmLevel::wbgt ? 1 : *level == AlarmLevel::silent ? 2 : 0;
        last[alarm] = event;
    }
    std::vector<AlarmEvent> active;
    for (const auto &event : last) {
        if (event && event->state == AlarmState::raised)
            active.push_back(*event);
    }
    return active;
}
