#include "log/log_reader.h"

#include "log/large_pages.h"
#include "log/parallel_tasks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Larger reads are no faster, and this bounds what a long log costs in memory while it is read.
constexpr qint64 chunk_size = 2 << 20;
// A read of this much or more is worth reading on several threads; more than this many are no faster, and each
// keeps room of its own.
constexpr std::ptrdiff_t parallel_bytes = 1 << 20;
constexpr int most_reading_threads = 6;

// The threads a long log's lines are read on. Their stacks are small: reading a slice needs little, and a process
// held to its address space still has room for them.
QThreadPool &reading_threads()
{
    static QThreadPool pool;
    static const bool set_up = [] {
        pool.setStackSize(512 << 10);
        pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, most_reading_threads));
        return true;
    }();
    static_cast<void>(set_up);
    return pool;
}

// A row of everyday readings, such as "06:00:05,29.51,22.01,18.01,274.71,31.51,23.51,23.52,28.51,59.97,…".
constexpr qint64 typical_row_bytes = 80;
// Enough of the last row read to tell it from a row of another file.
constexpr std::ptrdiff_t tail_size = 64;

constexpr int day_seconds = 24 * 3600;
// The Julian day of 1 January 1970, where `times` count from.
constexpr qint64 epoch_julian_day = 2440588;

bool two_digits(const char *p, int &value)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return false;
    value = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

// "HH:MM:SS", or "H:MM:SS" as a spreadsheet saves it again, as seconds since midnight, or -1.
int seconds_of_day(const char *begin, const char *end)
{
    const std::ptrdiff_t size = end - begin;
    if (size != 8 && size != 7)
        return -1;
    const char *minutes = end - 5;
    int hours = 0;
    int parts[2];
    if (size == 8 ? !two_digits(begin, hours) : (begin[0] < '0' || begin[0] > '9'))
        return -1;
    if (size == 7)
        hours = begin[0] - '0';
    if (minutes[-1] != ':' || minutes[2] != ':' || !two_digits(minutes, parts[0]) || !two_digits(minutes + 3, parts[1]))
        return -1;
    if (hours > 23 || parts[0] > 59 || parts[1] > 59)
        return -1;
    return hours * 3600 + parts[0] * 60 + parts[1];
}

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
        const char *after = read_number(p, end, value);
        if (!after)
            return false;
        const bool last = c + 1 == channel_count;
        if (last ? after != end : after == end || *after != ',')
            return false;
        values[c] = float(value);
        p = after + 1;
    }
    return true;
}

// The bytes of a line in quotes, cut after 40, control bytes written as \xNN so that a binary file's bytes
// never reach a terminal raw.
QString quoted(const char *begin, const char *end)
{
    constexpr std::ptrdiff_t longest = 40;
    QByteArray shown;
    for (const char *p = begin; p < begin + std::min(end - begin, longest); ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7F)
            shown += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        else
            shown += char(byte);
    }
    QString text = QString::fromUtf8(shown);
    if (end - begin > longest)
        text += QStringLiteral("…");
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// A field of a line, without the quotes it may be in.
struct Field {
    const char *begin;
    const char *end;
};

// The most fields a line is split into: the time, the readings and one more, which tells a line that goes on.
constexpr std::size_t most_fields = channel_count + 2;

// Splits a line at `separator` into `fields`, each field in double quotes or not (a quoted one runs to its closing
// quote, a doubled quote inside it); the fields past the array's end are counted, not kept. Returns the number of
// fields, where empty ones after the time and readings do not count: a spreadsheet may add an empty column.
std::size_t split_fields(const char *begin, const char *end, char separator, std::array<Field, most_fields> &fields)
{
    std::size_t count = 0;
    std::size_t filled = 0;
    const char *p = begin;
    for (;;) {
        Field field{p, p};
        const char *next = nullptr;
        if (p < end && *p == '"') {
            const char *close = p + 1;
            while (close < end && (*close != '"' || (close + 1 < end && close[1] == '"')))
                close += *close == '"' ? 2 : 1;
            if (close < end && (close + 1 == end || close[1] == separator)) {
                field = {p + 1, close};
                next = close + 1;
            }
        }
        if (!next) {
            next = static_cast<const char *>(std::memchr(p, separator, std::size_t(end - p)));
            if (!next)
                next = end;
            field = {p, next};
        }
        ++count;
        if (count <= channel_count + 1 || field.end > field.begin)
            filled = count;
        if (count <= fields.size())
            fields[count - 1] = field;
        if (next == end)
            break;
        p = next + 1;
    }
    return filled;
}

// A header field with '?' for each character that a spreadsheet's code page may lack.
QString with_unit_marks(QString field)
{
    for (const QChar mark : {QChar(0x2103), QChar(0x33A1), QChar(0x00B0)})
        field.replace(mark, QLatin1Char('?'));
    return field;
}

} // namespace

double LogRows::clock_ahead(std::size_t row) const
{
    const auto after = std::upper_bound(set_backs.begin(), set_backs.end(), row,
                                        [](std::size_t r, const ClockSetBack &back) { return r < back.row; });
    return after == set_backs.begin() ? 0 : std::prev(after)->total;
}

QDateTime wall_clock(double seconds)
{
    return QDateTime::fromSecsSinceEpoch(qint64(std::floor(seconds)), Qt::UTC);
}

LogReader::LogReader(QString path, std::bitset<channel_count> kept) : LogReader(QStringList{std::move(path)}, kept) {}

LogReader::LogReader(QStringList paths, std::bitset<channel_count> kept) : inputs(std::move(paths)), kept_channels(kept)
{
    if (inputs.isEmpty())
        inputs << QString();
    file_path = inputs.front();
}

void LogReader::keep_span(const LogSpan &span)
{
    kept_span = span;
    if (span.from)
        span_from = double(span.from->toSecsSinceEpoch());
    if (span.to)
        span_to = double(span.to->toSecsSinceEpoch());
}

namespace {

qint64 modified_ns_of(const struct stat &info)
{
    return qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// The logs in `folder` by the dates in their names, oldest first: only names as the monitor and the logger make
// them, so that a copy ("… (2).csv") beside its original is not read twice.
std::vector<std::pair<QDateTime, QString>> logs_in(const QString &folder)
{
    std::vector<std::pair<QDateTime, QString>> logs;
    // A log that cannot be read is named by the read that fails, not left out.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QDateTime named = date_in_log_name(entry.fileName());
        if (named.isValid() && QFileInfo(log_file_path(QStringLiteral("."), named))
                                       .fileName()
                                       .compare(entry.fileName(), Qt::CaseInsensitive) == 0)
            logs.emplace_back(named, entry.filePath());
    }
    std::stable_sort(logs.begin(), logs.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return logs;
}

} // namespace

bool LogReader::list_files()
{
    if (!files.isEmpty()) {
        if (!later_files || folder.isEmpty())
            return false;
        struct stat there {};
        if (::stat(QFile::encodeName(folder).constData(), &there) != 0 || modified_ns_of(there) == folder_modified_ns)
            return false;
        folder_modified_ns = modified_ns_of(there);
        const QDateTime newest = date_in_log_name(QFileInfo(files.back()).fileName());
        const qsizetype before = files.size();
        for (const auto &[named, path] : logs_in(folder)) {
            if (named > newest)
                files << path;
        }
        return files.size() != before;
    }
    const QFileInfo first(inputs.front());
    if (inputs.size() == 1 && first.isDir()) {
        folder = inputs.front();
        later_files = true;
        struct stat there {};
        if (::stat(QFile::encodeName(folder).constData(), &there) == 0)
            folder_modified_ns = modified_ns_of(there);
        for (const auto &log : logs_in(folder))
            files << log.second;
        if (files.isEmpty())
            throw LogError(
                file_failure(folder, QStringLiteral("no log in this folder (names as TWL_Log_YYYYMMDD_HHMMSS.csv)")));
        return true;
    }
    std::vector<std::pair<QDateTime, QString>> given;
    QStringList seen;
    for (const QString &path : inputs) {
        // A log given twice (by two names) is read once.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty() && seen.contains(canonical))
            continue;
        seen << canonical;
        const QDateTime named = date_in_log_name(QFileInfo(path).fileName());
        if (!named.isValid() && inputs.size() > 1)
            throw LogError(file_failure(path, QStringLiteral("no date in its name (TWL_Log_YYYYMMDD_HHMMSS): of "
                                                             "several logs, each one's date is from its name")));
        given.emplace_back(named, path);
    }
    std::stable_sort(given.begin(), given.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &log : given)
        files << log.second;
    if (later_files) {
        // Only the newest log of its folder is followed into the next ones: an old one stays as it was.
        const QString last = QFileInfo(files.back()).absoluteFilePath();
        folder = QFileInfo(last).absolutePath();
        struct stat there {};
        if (::stat(QFile::encodeName(folder).constData(), &there) == 0)
            folder_modified_ns = modified_ns_of(there);
        const auto logs = logs_in(folder);
        if (logs.empty() || QFileInfo(logs.back().second).absoluteFilePath() != last)
            folder.clear();
    }
    return true;
}

void LogReader::start_over()
{
    log_rows = LogRows{};
    rows_read = 0;
    moved_days = 0;
    unread_channels.reset();
    skipped_lines.clear();
    skipped_total = 0;
    log_runs.clear();
    set_back_total = 0;
    last_step = 0;
    step_before = 0;
    last_time = std::nan("");
    begin_file(0);
}

void LogReader::begin_file(std::size_t index)
{
    bytes_before = index == 0 ? 0 : bytes_before + offset;
    current = index;
    file_path = files[qsizetype(index)];
    header_read = false;
    offset = 0;
    tail.clear();
    line_number = 0;
    device = 0;
    inode = 0;
    modified_ns = 0;
    bytes_after = 0;
    for (qsizetype i = qsizetype(index) + 1; i < files.size(); ++i)
        bytes_after += QFileInfo(files[i]).size();
}

void LogReader::begin_file_run()
{
    const QFileInfo info(file_path);
    // A link ("today.csv") is dated by the name of the log it leads to; its own name stands in where that has none.
    QDateTime named = date_in_log_name(QFileInfo(info.canonicalFilePath()).fileName());
    if (!named.isValid())
        named = date_in_log_name(info.fileName());
    date_guessed = !named.isValid();
    if (date_guessed)
        begin_run(unnamed_date.isValid() ? unnamed_date : info.lastModified().date(), -1,
                  LogRun::Dated::by_modification);
    else
        // The name is the moment the log was made, just before its first row: a first row after midnight
        // already belongs to the next day.
        begin_run(named.date(), named.time().msecsSinceStartOfDay() / 1000, LogRun::Dated::by_name);
}

void LogReader::begin_run(QDate date, int seconds, LogRun::Dated dated)
{
    start_date = date;
    previous_seconds = seconds;
    day = 0;
    day_zero = start_date.toJulianDay() - epoch_julian_day;
    run_rows = 0;
    log_runs.push_back({file_path, std::max<qint64>(line_number, 1), date, dated, rows_read, skipped_total});
}

void LogReader::keep(std::bitset<channel_count> kept)
{
    unread_channels = (unread_channels | (kept & ~kept_channels)) & kept;
    kept_channels = kept;
    for (std::size_t c = 0; c < channel_count; ++c) {
        if (!kept[c])
            log_rows.values[c] = std::vector<float>();
    }
}

bool LogReader::tail_matches(QFile &file) const
{
    return file.seek(offset - tail.size()) && file.read(tail.size()) == tail;
}

bool LogReader::read_more()
{
    last_restarted = false;
    const bool first = files.isEmpty();
    list_files();
    if (first)
        start_over();
    bool changed = read_file();
    // A file is done with once a later one is there: its cut last line will never be finished.
    while (current + 1 < std::size_t(files.size())) {
        finish();
        begin_file(current + 1);
        read_file();
        changed = true;
    }
    if (date_guessed)
        place_on_date_of_modification();
    // A followed log needs room for a few rows at a time, not for the chunks of a whole read.
    std::vector<char>().swap(read_buffer);
    end_blocks();
    // The threads of a long read go with it, and so does the room their stacks take.
    reading_threads().waitForDone();
    return changed;
}

namespace {

// The rows of [begin, end), lines each ended by its line feed, read into `slice`.
template <typename Slice> void parse_plain_rows(const char *begin, const char *end, Slice &slice)
{
    slice.seconds.clear();
    slice.values.clear();
    slice.others.clear();
    slice.breaks.clear();
    // Room for the lines of a slice of rows as the monitor writes them, so that no column is copied as it grows.
    const std::size_t expected = std::size_t(end - begin) / std::size_t(typical_row_bytes) + 16;
    slice.seconds.reserve(expected);
    slice.values.reserve(expected);
    int previous = -1;
    for (const char *line = begin; line < end;) {
        const char *feed = static_cast<const char *>(std::memchr(line, '\n', std::size_t(end - line)));
        if (!feed)
            break;
        const char *line_end = feed > line && feed[-1] == '\r' ? feed - 1 : feed;
        int seconds = -1;
        std::array<float, channel_count> &values = slice.values.emplace_back();
        if (!read_plain_row(line, line_end, seconds, values)) {
            seconds = -1;
            slice.others.push_back({slice.seconds.size(), line, line_end});
        }
        // Where the time line may do anything but go on from the row before, the reading in order works it out.
        if (seconds < 0 || previous < 0 || seconds < previous ||
            seconds - previous >= day_seconds - clock_set_back_allowance)
            slice.breaks.push_back(slice.seconds.size());
        slice.seconds.push_back(seconds);
        previous = seconds;
        line = feed + 1;
    }
}

// Reads `size` bytes at `at` of `descriptor` into `into` from `start` on; returns how many it got, fewer at the
// file's end. Throws LogError, naming the file, when the read fails.
std::size_t read_at(int descriptor, qint64 at, std::size_t size, std::vector<char> &into, std::size_t start,
                    const QString &path)
{
    if (into.size() < start + size)
        into.resize(start + size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(descriptor, into.data() + start + got, size - got, at + qint64(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw LogError(file_failure(path, qt_error_string(errno)));
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return got;
}

} // namespace

void LogReader::start_chunk(int descriptor, qint64 from, qint64 to, qint64 size)
{
    // As many slices as there are threads, each long enough to be worth one, since a chunk is read this way only
    // from a megabyte on. Always as many: the slices' room is kept from chunk to chunk and file to file, where
    // fewer slices in a file's last chunk would let go of some that the next file's first takes anew, on other
    // threads. A slice's lines are those that begin in it: its thread reads on past its end to finish the last of
    // them, and a thread after the first begins at the line after its first byte's, unless that byte begins one.
    const std::size_t slices = std::size_t(reading_threads().maxThreadCount());
    parsing_set = next_set;
    next_set = (next_set + 1) % slice_sets.size();
    std::vector<ParsedSlice> &parsed = slice_sets[parsing_set];
    parsed.resize(slices);
    std::vector<std::function<void()>> tasks;
    for (std::size_t k = 0; k < slices; ++k) {
        const qint64 begin = from + (to - from) * qint64(k) / qint64(slices);
        const qint64 end = from + (to - from) * qint64(k + 1) / qint64(slices);
        tasks.push_back([&slice = parsed[k], descriptor, begin, end, first = k == 0, size, path = file_path] {
            // From the byte before, which tells whether the slice's first byte begins a line.
            const qint64 at = first ? begin : begin - 1;
            std::size_t length = read_at(descriptor, at, std::size_t(std::min(end, size) - at), slice.text, 0, path);
            std::size_t start = 0;
            if (!first) {
                const char *feed = static_cast<const char *>(std::memchr(slice.text.data(), '\n', length));
                start = feed ? std::size_t(feed - slice.text.data()) + 1 : length;
            }
            // The last line goes on past the slice: read on until it ends, or the file as it was does.
            constexpr std::size_t more = 4096;
            while (length > start && slice.text[length - 1] != '\n' && at + qint64(length) < size) {
                const std::size_t got =
                    read_at(descriptor, at + qint64(length),
                            std::size_t(std::min<qint64>(more, size - at - qint64(length))), slice.text, length, path);
                if (got == 0)
                    break;
                const char *feed = static_cast<const char *>(std::memchr(slice.text.data() + length, '\n', got));
                length += got;
                if (feed) {
                    length = std::size_t(feed - slice.text.data()) + 1;
                    break;
                }
            }
            // Only whole lines: one the file's end cuts is left for the reading that goes on from there.
            const char *text = slice.text.data();
            const char *last_feed =
                length > start ? static_cast<const char *>(memrchr(text + start, '\n', length - start)) : nullptr;
            const std::size_t whole = last_feed ? std::size_t(last_feed - text) + 1 : start;
            parse_plain_rows(text + start, text + whole, slice);
            slice.text_end = whole;
            slice.end = at + qint64(whole);
        });
    }
    parse_tasks.start(reading_threads(), std::move(tasks));
}

void LogReader::walk_chunk(std::size_t set)
{
    // The rows of a block point into the slices they were read into: the rows read before go on first.
    hand_on_block();
    const std::vector<ParsedSlice> &slices = slice_sets[set];
    for (const ParsedSlice &slice : slices) {
        auto other = slice.others.begin();
        const std::size_t lines = slice.seconds.size();
        for (std::size_t b = 0; b < slice.breaks.size(); ++b) {
            // The line at a break in order, then the rows up to the next break, which go on from it.
            const std::size_t at = slice.breaks[b];
            const std::size_t until = b + 1 < slice.breaks.size() ? slice.breaks[b + 1] : lines;
            ++line_number;
            if (slice.seconds[at] >= 0) {
                read_row(nullptr, nullptr, slice.seconds[at], &slice.values[at]);
            } else {
                read_row(other->begin, other->end);
                ++other;
            }
            for (std::size_t i = at + 1; i < until;) {
                if (const std::size_t taken = take_stretch(slice, i, until)) {
                    i += taken;
                    continue;
                }
                ++line_number;
                read_row(nullptr, nullptr, slice.seconds[i], &slice.values[i]);
                ++i;
            }
        }
    }
    hand_on_block();
    // Read up to the end of the chunk's last line.
    for (auto slice = slices.rbegin(); slice != slices.rend(); ++slice) {
        if (slice->seconds.empty())
            continue;
        keep_tail(slice->text.data(), slice->text.data() + slice->text_end);
        offset = slice->end;
        break;
    }
}

qint64 LogReader::chunk_end(std::size_t set, qint64 from) const
{
    qint64 end = from;
    for (const ParsedSlice &slice : slice_sets[set]) {
        if (!slice.seconds.empty())
            end = std::max(end, slice.end);
    }
    return end;
}

void LogReader::read_in_slices(QFile &file, qint64 size)
{
    // A chunk's slices are read, and their fields, on the threads while the chunk before is taken in order. Each
    // chunk begins where the one before ends, after the last line begun in it: known once that one is read.
    qint64 next = offset;
    bool reading = false;
    std::optional<std::size_t> waiting;
    for (;;) {
        if (reading) {
            parse_tasks.wait();
            reading = false;
            const qint64 end = chunk_end(parsing_set, next);
            if (end == next)
                // Not one whole line in a chunk: what is left is read line by line.
                break;
            waiting = parsing_set;
            next = end;
        }
        if (size - next >= parallel_bytes) {
            start_chunk(file.handle(), next, std::min(size, next + chunk_size), size);
            reading = true;
        }
        if (waiting) {
            walk_chunk(*waiting);
            waiting.reset();
        }
        if (!reading)
            break;
    }
}

void LogReader::read_header_line(QFile &file)
{
    // The header alone, a few bytes at a time: a long log's rows are read on the threads, which the header tells
    // how to read.
    std::vector<char> &buffer = read_buffer;
    buffer.clear();
    constexpr std::size_t step = 4096;
    for (;;) {
        const std::size_t had = buffer.size();
        buffer.resize(had + step);
        const qint64 got = file.read(buffer.data() + had, qint64(step));
        if (got < 0)
            throw LogError(file_failure(file_path, file.errorString()));
        buffer.resize(had + std::size_t(got));
        const char *feed = static_cast<const char *>(std::memchr(buffer.data() + had, '\n', std::size_t(got)));
        if (feed) {
            ++line_number;
            read_header(buffer.data(), feed > buffer.data() && feed[-1] == '\r' ? feed - 1 : feed);
            account(buffer.data(), feed + 1);
            return;
        }
        if (got == 0)
            return;
    }
}

std::size_t LogReader::take_stretch(const ParsedSlice &slice, std::size_t from, std::size_t to)
{
    // Rows that go on from the one before within a day of the clock, all inside the span: what read_row() would do
    // with each, for a reader that hands its rows on in blocks alone, done for them all at once. Nearly every row
    // of a long log is one of such a stretch.
    if (keeping_rows || row_watcher || !block_watcher || previous_seconds < 0 || run_rows == 0 || rows_read == 0 ||
        from >= to || slice.seconds[from] < previous_seconds ||
        slice.seconds[from] - previous_seconds >= day_seconds - clock_set_back_allowance)
        return 0;
    const int *seconds = slice.seconds.data();
    const double day_start = double(day_zero + day) * day_seconds;
    // Its times rise, so its first and last rows tell whether it is inside the span; where it is not, row by row.
    if (day_start + double(seconds[from]) < span_from || day_start + double(seconds[to - 1]) > span_to)
        return 0;
    const std::size_t count = to - from;
    BlockRows &block = blocks[filling];
    RowRun run;
    run.count = count;
    run.seconds = seconds + from;
    run.values = slice.values.data() + from;
    run.day_start = day_start;
    run.set_back_total = set_back_total;
    run.ahead = clock_ahead_now();
    block.runs.push_back(run);
    block.listed_from.push_back(0);
    block.count += count;
    // The steps to its last rows, as one row after another leaves them.
    const double last = run.time(count - 1);
    const double before_last = count >= 2 ? run.time(count - 2) : last_time;
    if (count >= 2)
        step_before = before_last - (count >= 3 ? run.time(count - 3) : last_time);
    else
        step_before = last_step;
    last_step = last - before_last;
    last_time = last;
    last_kept_time = last;
    previous_seconds = seconds[to - 1];
    rows_read += count;
    run_rows += count;
    line_number += qint64(count);
    return count;
}

void LogReader::account(const char *from, const char *to)
{
    offset += to - from;
    if (to > from)
        keep_tail(from, to);
}

void LogReader::keep_tail(const char *from, const char *to)
{
    const char *start = std::max(from, to - tail_size);
    tail = QByteArray(start, int(to - start));
}

void LogReader::end_blocks()
{
    if (!block_watcher)
        return;
    hand_on_block();
    // An empty block: the watcher is done with the last one when it returns, and what the blocks took is let go.
    block_watcher({rows_read, 0, nullptr, 0});
    for (BlockRows &rows : blocks)
        rows = BlockRows();
    for (std::vector<ParsedSlice> &set : slice_sets)
        std::vector<ParsedSlice>().swap(set);
    block_first_row = rows_read;
}

void LogReader::list_row(double time, double wall, const std::array<float, channel_count> *values)
{
    BlockRows &block = blocks[filling];
    if (block.runs.empty() || block.runs.back().seconds) {
        block.runs.emplace_back();
        block.listed_from.push_back(block.times.size());
    }
    block.times.push_back(time);
    block.walls.push_back(wall);
    block.values.push_back(values);
    ++block.runs.back().count;
    ++block.count;
}

void LogReader::hand_on_block()
{
    BlockRows &rows = blocks[filling];
    if (!block_watcher || rows.count == 0)
        return;
    // The listed runs' columns are where they stay until the block is done with.
    for (std::size_t r = 0; r < rows.runs.size(); ++r) {
        RowRun &run = rows.runs[r];
        if (run.seconds)
            continue;
        run.times = rows.times.data() + rows.listed_from[r];
        run.walls = rows.walls.data() + rows.listed_from[r];
        run.listed_values = rows.values.data() + rows.listed_from[r];
    }
    block_watcher({block_first_row, rows.count, rows.runs.data(), rows.runs.size()});
    // The watcher has returned from the call after the other block's: that one is free again.
    filling = 1 - filling;
    blocks[filling].clear();
    block_first_row = rows_read;
}

bool LogReader::read_file()
{
    struct stat there {};
    const QByteArray name = QFile::encodeName(file_path);
    if (::stat(name.constData(), &there) != 0)
        throw LogError(file_failure(file_path, qt_error_string(errno)));
    if (!S_ISREG(there.st_mode))
        throw LogError(file_failure(file_path, QStringLiteral("not a regular file")));

    const qint64 modified = modified_ns_of(there);
    const bool first = device == 0 && inode == 0;
    bool restart = !first && (unread_channels.any() || std::uint64_t(there.st_dev) != device ||
                              std::uint64_t(there.st_ino) != inode || qint64(there.st_size) < offset);
    if (!first && !restart && qint64(there.st_size) == offset && modified == modified_ns)
        return false;

    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly))
        throw LogError(file_failure(file_path, file.errorString()));
    if (first)
        begin_file_run();
    if (!first && !restart && !tail_matches(file))
        restart = true;
    if (restart) {
        // The rows of every file after the first go on from those before: all are read again.
        last_restarted = true;
        start_over();
        read_file();
        return true;
    }
    device = there.st_dev;
    inode = there.st_ino;
    modified_ns = modified;
    if (!file.seek(offset))
        throw LogError(file_failure(file_path, file.errorString()));

    const std::size_t rows_before = rows_read;
    const std::size_t skipped_before = skipped_total;
    // Room for the rows to come, judged by the size of the rows so far (or of a typical row): growing a
    // column by doubling would, for a long log, copy it over and over and hold up to twice its size. A log that
    // is followed grows a few rows at a time: room for an eighth more rows than are there lets the next ones come
    // without a copy of every column (memory the rows have not reached yet is not taken from the system).
    const qint64 row_bytes =
        rows_before > 0 ? std::max<qint64>(1, (bytes_before + offset) / qint64(rows_before)) : typical_row_bytes;
    const std::size_t expected =
        rows_before + std::size_t((qint64(there.st_size) - offset + bytes_after) / row_bytes + 1);
    if (keeping_rows && expected > log_rows.times.capacity()) {
        const std::size_t room = expected + expected / 8;
        log_rows.times.reserve(room);
        advise_large_pages(log_rows.times);
        for (std::size_t c = 0; c < channel_count; ++c) {
            if (kept_channels[c]) {
                log_rows.values[c].reserve(room);
                advise_large_pages(log_rows.values[c]);
            }
        }
    }

    // A long log's rows, under a header that tells how to read them, are read on the threads, chunk by chunk.
    if (block_watcher) {
        if (!header_read)
            read_header_line(file);
        if (header_read && separator == ',')
            read_in_slices(file, qint64(there.st_size));
        if (!file.seek(offset))
            throw LogError(file_failure(file_path, file.errorString()));
    }

    // One buffer for the whole read, the unfinished line moved to its front after each chunk: a fresh buffer per
    // chunk would be fresh memory, each page of it a fault to the system. It is no larger than what there is to
    // read, which for a followed log is a few rows, and grows only for a line that fills it.
    // The files of a folder share it, as the chunks of one file do.
    std::vector<char> &buffer = read_buffer;
    buffer.resize(
        std::max(buffer.size(), std::size_t(std::clamp<qint64>(qint64(there.st_size) - offset + 1, 1, chunk_size))));
    std::size_t kept = 0;
    for (;;) {
        if (kept == buffer.size())
            buffer.resize(2 * buffer.size());
        const qint64 got = file.read(buffer.data() + kept, qint64(buffer.size() - kept));
        if (got < 0)
            throw LogError(file_failure(file_path, file.errorString()));
        if (got == 0)
            break;
        const char *begin = buffer.data();
        const char *end = begin + kept + std::size_t(got);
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
        account(begin, line);
        kept = std::size_t(end - line);
        std::memmove(buffer.data(), line, kept);
    }
    hand_on_block();
    const QByteArray pending = QByteArray::fromRawData(buffer.data(), qsizetype(kept));
    if (!header_read) {
        // The monitor may be writing the header right now; anything that cannot become it is not its log.
        const QByteArray expected = byte_order_mark + header_row(data_config);
        if (!expected.startsWith(pending) && !expected.startsWith(byte_order_mark + pending))
            read_header(pending.constData(), pending.constData() + pending.size());
    }
    return rows_read != rows_before || skipped_total != skipped_before;
}

void LogReader::place_on_date_of_modification()
{
    if (rows_read == 0)
        return;
    // The monitor's last append set the modification time: the last row is its latest moment at or before it.
    const QDateTime modified = QFileInfo(file_path).lastModified();
    const double last = log_rows.wall_time(rows_read - 1, last_kept_time);
    const qint64 last_day = qint64(std::floor(last / day_seconds));
    const int last_seconds = int(last - double(last_day) * day_seconds);
    const qint64 wanted = modified.date().toJulianDay() - epoch_julian_day -
                          (last_seconds > modified.time().msecsSinceStartOfDay() / 1000);
    const qint64 shift = wanted - last_day;
    if (shift == 0)
        return;
    const double moved = double(shift) * day_seconds;
    for (double &t : log_rows.times)
        t += moved;
    start_date = start_date.addDays(shift);
    day_zero += shift;
    for (DateChange &change : log_rows.date_changes) {
        change.date = change.date.addDays(shift);
        change.time += moved;
    }
    for (ClockSetBack &back : log_rows.set_backs) {
        back.time += moved;
        back.wall_before += moved;
    }
    last_kept_time += moved;
    moved_days += shift;
    for (LogRun &run : log_runs)
        run.date = run.date.addDays(shift);
    last_time += moved;
}

void LogReader::finish()
{
    QFile file(file_path);
    if (!header_read || !file.open(QIODevice::ReadOnly) || file.size() <= offset)
        return;
    skip(line_number + 1, QStringLiteral("no line end: the log stops in the middle of this line"));
}

namespace {

// Why `line` is not the monitor's header, or nothing when it is: as the monitor writes it, with or without its
// byte-order mark, or saved again by a spreadsheet: fields in quotes, an empty column after the last, and in a
// decimal-comma locale semicolons between the fields. The names must be the monitor's, but for the units that the
// spreadsheet's code page had no character for. Sets how the rows under it are written.
QString header_difference(QByteArray line, char &separator, char &decimal_mark)
{
    if (line.startsWith(byte_order_mark))
        line.remove(0, byte_order_mark.size());
    separator = ',';
    decimal_mark = '.';
    static const QByteArray expected = header_row(data_config).chopped(2);
    if (line == expected)
        return {};
    if (line.startsWith("Time;") || line.startsWith("\"Time\";")) {
        separator = ';';
        decimal_mark = ',';
    }
    std::array<Field, most_fields> fields;
    const std::size_t count = split_fields(line.constData(), line.constData() + line.size(), separator, fields);
    static const QStringList names = QString::fromUtf8(expected).split(QLatin1Char(','));
    for (std::size_t i = 0; i < std::min<std::size_t>(count, names.size()); ++i) {
        const QString field = QString::fromUtf8(fields[i].begin, int(fields[i].end - fields[i].begin));
        const QString &name = names[qsizetype(i)];
        if (field != name && field != with_unit_marks(name))
            return QStringLiteral("column %1 of its first line is %2, not \"%3\"")
                .arg(i + 1)
                .arg(quoted(fields[i].begin, fields[i].end), name);
    }
    if (count < std::size_t(names.size()))
        return QStringLiteral("its first line ends after column %1, where the monitor writes \"%2\" next")
            .arg(count)
            .arg(names[qsizetype(count)]);
    if (count > std::size_t(names.size()))
        return QStringLiteral("its first line goes on after column %1: %2")
            .arg(names.size())
            .arg(quoted(fields[names.size()].begin, fields[names.size()].end));
    return {};
}

// Whether a line is the monitor's header in any of the forms read_header() takes.
bool is_header(const QByteArray &line)
{
    char separator = ',';
    char decimal_mark = '.';
    return header_difference(line, separator, decimal_mark).isEmpty();
}

} // namespace

void LogReader::read_header(const char *begin, const char *end)
{
    const QString why = header_difference(QByteArray(begin, int(end - begin)), separator, decimal_mark);
    if (!why.isEmpty())
        throw LogError(file_failure(file_path, QStringLiteral("not a log of the monitor: ") + why));
    header_read = true;
}

void LogReader::read_row(const char *begin, const char *end, int parsed_seconds,
                         const std::array<float, channel_count> *parsed_values)
{
    int seconds = parsed_seconds;
    std::array<float, channel_count> values;
    const bool plain =
        separator == ',' && (parsed_values ? parsed_seconds >= 0 : read_plain_row(begin, end, seconds, values));
    if (!plain) {
        parsed_values = nullptr;
        if (is_header(QByteArray::fromRawData(begin, int(end - begin)))) {
            // Logs joined end to end: the next one is the next day's file, begun on the day after the row before.
            begin_run(start_date.addDays(day + 1), 0, LogRun::Dated::after_the_run_before);
            return;
        }
        if (!read_odd_row(begin, end, seconds, values))
            return;
    }
    const bool set_back_allowed = run_rows > 0;
    bool set_back = false;
    int back = 0;
    int date_step = 0;
    if (previous_seconds >= 0) {
        int forward = seconds - previous_seconds;
        if (forward < 0)
            forward += day_seconds;
        back = day_seconds - forward;
        set_back = set_back_allowed && back <= clock_set_back_allowance;
        if (set_back)
            date_step = seconds > previous_seconds ? -1 : 0;
        else
            date_step = seconds < previous_seconds ? 1 : 0;
        day += date_step;
    }
    const double naive = double(day_zero + day) * day_seconds + seconds;
    if (!set_back && run_rows == 0 && naive + set_back_total < last_time) {
        // A file that begins before the one before it ended: its clock was set back between them.
        set_back = true;
        back = int(std::lround(last_time - set_back_total - naive));
    }
    if (set_back) {
        // The clock was set back: the row keeps its own time and, on the run's time line, follows the row
        // before it by the interval the monitor polls at: the shorter of the two steps before, since one of them
        // may be a silence.
        const double step =
            last_step > 0 && step_before > 0 ? std::min(last_step, step_before) : std::max(last_step, step_before);
        set_back_total = last_time + step - naive;
    }
    previous_seconds = seconds;
    const bool first_of_run = run_rows++ == 0;
    if (naive < span_from || naive > span_to) {
        if (!first_of_run) {
            step_before = last_step;
            last_step = naive + set_back_total - last_time;
        }
        last_time = naive + set_back_total;
        return;
    }
    // The first row kept begins the time line at its own clock: set backs before it are not among the rows.
    if (rows_read == 0)
        set_back_total = 0;
    const double t = naive + set_back_total;
    if (set_back && rows_read > 0)
        log_rows.set_backs.push_back(
            {rows_read, double(back), set_back_total, t, log_rows.wall_time(rows_read - 1, last_kept_time)});
    if (date_step != 0)
        log_rows.date_changes.push_back({rows_read, line_number, start_date.addDays(day), t});
    // A step from the file before is no step of the monitor's polling.
    if (!first_of_run) {
        step_before = last_step;
        last_step = t - last_time;
    }
    last_time = t;
    last_kept_time = t;
    const std::size_t row = rows_read++;
    const std::array<float, channel_count> &readings = parsed_values ? *parsed_values : values;
    if (keeping_rows) {
        log_rows.times.push_back(t);
        for (std::size_t c = 0; c < channel_count; ++c) {
            if (kept_channels[c])
                log_rows.values[c].push_back(readings[c]);
        }
    }
    // The set backs so far end at this row: the last one tells how far ahead the clock is here.
    const double wall = t - clock_ahead_now();
    if (row_watcher)
        row_watcher({row, t, wall, readings});
    if (block_watcher)
        list_row(t, wall, parsed_values ? parsed_values : &blocks[filling].own.emplace_back(values));
}

void LogReader::skip(qint64 line, QString reason)
{
    if (skipped_lines.size() < most_skipped)
        skipped_lines.push_back({line, std::move(reason)});
    ++skipped_total;
}

bool LogReader::read_odd_row(const char *begin, const char *end, int &seconds, std::array<float, channel_count> &values)
{
    std::array<Field, most_fields> fields;
    const std::size_t count = split_fields(begin, end, separator, fields);
    if (count != channel_count + 1) {
        skip(line_number, QStringLiteral("%1 fields, not %2").arg(count).arg(channel_count + 1));
        return false;
    }
    seconds = seconds_of_day(fields[0].begin, fields[0].end);
    if (seconds < 0) {
        skip(line_number, QStringLiteral("%1 is not a time of day").arg(quoted(fields[0].begin, fields[0].end)));
        return false;
    }
    for (std::size_t c = 0; c < channel_count; ++c) {
        const Field &field = fields[c + 1];
        double value = 0;
        if (read_number(field.begin, field.end, value, decimal_mark) != field.end) {
            skip(line_number,
                 QStringLiteral("%1 in column %2 is not a number").arg(quoted(field.begin, field.end)).arg(c + 2));
            return false;
        }
        values[c] = float(value);
    }
    return true;
}
