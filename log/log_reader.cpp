#include "log/log_reader.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace {

// Larger reads are no faster, and this bounds what a long log costs in memory while it is read.
constexpr qint64 chunk_size = 4 << 20;
// A row of everyday readings, such as "06:00:05,29.51,22.01,18.01,274.71,31.51,23.51,23.52,28.51,59.97,…".
constexpr qint64 typical_row_bytes = 80;
// Enough of the last row read to tell it from a row of another file.
constexpr std::ptrdiff_t tail_size = 64;

// A step back by more than this is the next day; by less, a clock set back.
constexpr int next_day_step = 12 * 3600;

// "HH:MM:SS" as seconds since midnight, or -1.
int seconds_of_day(const char *begin, const char *end)
{
    if (end - begin != 8 || begin[2] != ':' || begin[5] != ':')
        return -1;
    int parts[3];
    for (int i = 0; i < 3; ++i) {
        const char *p = begin + 3 * i;
        if (std::from_chars(p, p + 2, parts[i]).ptr != p + 2 || p[0] < '0' || p[0] > '9')
            return -1;
    }
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59)
        return -1;
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

QString quoted(const char *begin, const char *end)
{
    constexpr int longest = 40;
    QString text = QString::fromUtf8(begin, int(std::min<std::ptrdiff_t>(end - begin, longest)));
    if (end - begin > longest)
        text += QStringLiteral("…");
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

LogReader::LogReader(QString path) : file_path(std::move(path)) {}

void LogReader::start_over()
{
    log_rows = LogRows{};
    skipped_lines.clear();
    header_read = false;
    offset = 0;
    tail.clear();
    line_number = 0;
    day = 0;
    cached_day = -1;
    const QFileInfo info(file_path);
    const QDateTime named = date_in_log_name(info.fileName());
    date_guessed = !named.isValid();
    if (date_guessed) {
        start_date = info.lastModified().date();
        previous_seconds = -1;
    } else {
        start_date = named.date();
        // The name is the moment the log was made, just before its first row: a first row after midnight
        // already belongs to the next day.
        previous_seconds = named.time().msecsSinceStartOfDay() / 1000;
    }
}

bool LogReader::tail_matches(QFile &file) const
{
    return file.seek(offset - tail.size()) && file.read(tail.size()) == tail;
}

bool LogReader::read_more()
{
    struct stat there {};
    const QByteArray name = QFile::encodeName(file_path);
    if (::stat(name.constData(), &there) != 0)
        throw LogError(file_failure(file_path, qt_error_string(errno)));
    if (!S_ISREG(there.st_mode))
        throw LogError(file_failure(file_path, QStringLiteral("not a regular file")));

    const qint64 modified = qint64(there.st_mtim.tv_sec) * 1000000000 + there.st_mtim.tv_nsec;
    const bool first = device == 0 && inode == 0;
    last_restarted = !first && (std::uint64_t(there.st_dev) != device || std::uint64_t(there.st_ino) != inode ||
                                qint64(there.st_size) < offset);
    if (!first && !last_restarted && qint64(there.st_size) == offset && modified == modified_ns)
        return false;

    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly))
        throw LogError(file_failure(file_path, file.errorString()));
    if (!first && !last_restarted && !tail_matches(file))
        last_restarted = true;
    if (first || last_restarted)
        start_over();
    device = there.st_dev;
    inode = there.st_ino;
    modified_ns = modified;
    if (!file.seek(offset))
        throw LogError(file_failure(file_path, file.errorString()));

    const std::size_t rows_before = log_rows.size();
    const std::size_t skipped_before = skipped_lines.size();
    // Room for the rows to come, judged by the size of the rows so far (or of a typical row): growing a
    // column by doubling would, for a long log, copy it over and over and hold up to twice its size.
    const qint64 row_bytes = rows_before > 0 ? std::max<qint64>(1, offset / qint64(rows_before)) : typical_row_bytes;
    const std::size_t expected = rows_before + std::size_t((qint64(there.st_size) - offset) / row_bytes + 1);
    log_rows.times.reserve(expected);
    for (std::vector<float> &column : log_rows.values)
        column.reserve(expected);

    QByteArray pending;
    for (;;) {
        const qsizetype kept = pending.size();
        pending.resize(kept + chunk_size);
        const qint64 got = file.read(pending.data() + kept, chunk_size);
        if (got < 0)
            throw LogError(file_failure(file_path, file.errorString()));
        pending.resize(kept + got);
        if (got == 0)
            break;
        const char *begin = pending.constData();
        const char *end = begin + pending.size();
        const char *line = begin;
        while (line < end) {
            const char *feed = static_cast<const char *>(std::memchr(line, '\n', std::size_t(end - line)));
            if (!feed)
                break;
            const char *line_end = feed > line && feed[-1] == '\r' ? feed - 1 : feed;
            ++line_number;
            if (header_read)
                read_row(line, line_end);
            else
                read_header(line, line_end);
            line = feed + 1;
        }
        offset += line - begin;
        if (line > begin)
            tail = QByteArray(std::max(begin, line - tail_size), int(line - std::max(begin, line - tail_size)));
        pending.remove(0, int(line - begin));
    }
    if (!header_read) {
        // The monitor may be writing the header right now; anything that cannot become it is not its log.
        const QByteArray expected = byte_order_mark + header_row(data_config);
        if (!expected.startsWith(pending) && !expected.startsWith(byte_order_mark + pending))
            read_header(pending.constData(), pending.constData() + pending.size());
    }
    return last_restarted || log_rows.size() != rows_before || skipped_lines.size() != skipped_before;
}

void LogReader::read_header(const char *begin, const char *end)
{
    QByteArray line(begin, int(end - begin));
    if (line.startsWith(byte_order_mark))
        line.remove(0, byte_order_mark.size());
    const QByteArray expected = header_row(data_config).chopped(2);
    if (line != expected)
        throw LogError(
            file_failure(file_path, QStringLiteral("not a log of the monitor: its first line is %1, not \"%2\"")
                                        .arg(quoted(line.constData(), line.constData() + line.size()),
                                             QString::fromUtf8(expected))));
    header_read = true;
}

namespace {

// A row as the monitor writes it, in one pass: false for anything else, which the slow path then explains.
bool read_plain_row(const char *begin, const char *end, int &seconds, std::array<float, channel_count> &values)
{
    constexpr std::ptrdiff_t time_size = 8;
    if (end - begin <= time_size || begin[time_size] != ',')
        return false;
    seconds = seconds_of_day(begin, begin + time_size);
    if (seconds < 0)
        return false;
    const char *p = begin + time_size + 1;
    for (std::size_t c = 0; c < channel_count; ++c) {
        double value = 0;
        const std::from_chars_result parsed = std::from_chars(p, end, value);
        if (parsed.ec != std::errc())
            return false;
        const bool last = c + 1 == channel_count;
        if (last ? parsed.ptr != end : parsed.ptr == end || *parsed.ptr != ',')
            return false;
        values[c] = float(value);
        p = parsed.ptr + 1;
    }
    return true;
}

} // namespace

void LogReader::read_row(const char *begin, const char *end)
{
    int seconds = 0;
    std::array<float, channel_count> values;
    if (!read_plain_row(begin, end, seconds, values) && !read_odd_row(begin, end, seconds, values))
        return;
    if (previous_seconds >= 0 && seconds < previous_seconds - next_day_step)
        ++day;
    previous_seconds = seconds;
    log_rows.times.push_back(wall_clock_seconds(day, seconds));
    for (std::size_t c = 0; c < channel_count; ++c)
        log_rows.values[c].push_back(values[c]);
}

bool LogReader::read_odd_row(const char *begin, const char *end, int &seconds, std::array<float, channel_count> &values)
{
    const char *fields[channel_count + 2];
    int count = 0;
    fields[count++] = begin;
    for (const char *p = begin; p < end; ++p) {
        if (*p == ',') {
            if (count > int(channel_count))
                break;
            fields[count++] = p + 1;
        }
    }
    if (count != int(channel_count) + 1 || std::memchr(fields[count - 1], ',', std::size_t(end - fields[count - 1]))) {
        const qsizetype commas = QByteArray::fromRawData(begin, int(end - begin)).count(',');
        skipped_lines.push_back(
            {line_number, QStringLiteral("%1 fields, not %2").arg(commas + 1).arg(channel_count + 1)});
        return false;
    }
    seconds = seconds_of_day(begin, fields[1] - 1);
    if (seconds < 0) {
        skipped_lines.push_back(
            {line_number, QStringLiteral("%1 is not a time of day").arg(quoted(begin, fields[1] - 1))});
        return false;
    }
    for (std::size_t c = 0; c < channel_count; ++c) {
        const char *field = fields[c + 1];
        const char *field_end = c + 1 < channel_count ? fields[c + 2] - 1 : end;
        double value = 0;
        const std::from_chars_result parsed = std::from_chars(field, field_end, value);
        if (parsed.ec == std::errc::result_out_of_range) {
            // Beyond a double either way: strtod gives the infinity or the zero it stands for.
            value = std::strtod(std::string(field, field_end).c_str(), nullptr);
        } else if (parsed.ec != std::errc() || parsed.ptr != field_end) {
            skipped_lines.push_back(
                {line_number,
                 QStringLiteral("%1 in column %2 is not a number").arg(quoted(field, field_end)).arg(c + 2)});
            return false;
        }
        values[c] = float(value);
    }
    return true;
}

double LogReader::wall_clock_seconds(int row_day, int seconds)
{
    const int hour = seconds / 3600;
    if (row_day != cached_day || hour != cached_hour) {
        const QDateTime start(start_date.addDays(row_day), QTime(hour, 0), Qt::LocalTime);
        cached_hour_start = double(start.toSecsSinceEpoch());
        cached_day = row_day;
        cached_hour = hour;
    }
    return cached_hour_start + seconds % 3600;
}
