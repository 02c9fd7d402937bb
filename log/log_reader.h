#pragma once

#include "log/log_format.h"
#include "log/parallel_tasks.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

// Where the clock was set back: at row `row` the time of day went back by `seconds`; `total` is how far the
// time line is ahead of the wall clock from this row on. `time` is the row's place on the time line and
// `wall_before` the clock time of the row before it, so that the set back can be told of without the rows.
struct ClockSetBack {
    std::size_t row;
    double seconds;
    double total;
    double time;
    double wall_before;
};

// Where the rows' date changed: row `row`, line `line` of the file, is the first of `date`; `time` is its place on
// the time line.
struct DateChange {
    std::size_t row;
    qint64 line;
    QDate date;
    double time;
};

// The rows of a log, one column each, and the 13 readings in channel order. `times` is the run's own time line
// in seconds, which never goes backwards: each row's wall-clock date and time counted as if it were UTC (so no
// time zone of the machine reading the log enters). Until the first clock set back it is the wall clock itself;
// at one, the row follows the row before by the step before that, and the rows after go on from there, so the
// hour the clock repeats neither overlaps the one before nor leaves a silence. wall_time() gives each row's own
// clock time.
// Readings are kept as binary32, the instrument's own precision, which halves what a long log holds in memory.
struct LogRows {
    std::vector<double> times;
    std::array<std::vector<float>, channel_count> values;
    std::vector<ClockSetBack> set_backs;
    std::vector<DateChange> date_changes;

    // Number of rows.
    std::size_t size() const { return times.size(); }

    // The wall-clock time of row `row` as its clock read it, on the scale of `times`.
    double wall_time(std::size_t row) const { return wall_time(row, times[row]); }

    // The wall-clock time of row `row` at `time` on the time line: what the set backs alone tell, so it serves
    // rows that were read and let go as well.
    double wall_time(std::size_t row, double time) const { return time - clock_ahead(row); }

    // How far the time line runs ahead of the clock at row `row`.
    double clock_ahead(std::size_t row) const;
};

// A row as the reader hands it on (see LogReader::watch_rows()): its index among the rows, its place on the time
// line, its own clock's time (LogRows::wall_time()) and all 13 readings, whether kept or not.
struct RowRead {
    std::size_t row;
    double time;
    double wall;
    const std::array<float, channel_count> &values;
};

// A time of `times` or wall_time() as a date and time (in UTC, which stands for the log's own wall clock).
QDateTime wall_clock(double seconds);

// A step back of the time of day by this much or less is a clock set back (the end of summer time, a clock
// put right); a larger one is the next day after a silence over midnight.
constexpr int clock_set_back_allowance = 2 * 3600;

// A step back by this much or less is a row written a little out of order (a late write, a clock nudged right)
// rather than a clock set back; it is read the same way, but told as one of many.
constexpr int out_of_order_allowance = 60;

// A line that is not a row, by its 1-based line number in the file, and why.
struct SkippedLine {
    qint64 line;
    QString reason;
};

// The rows wanted of a log: from and to a time of its own clock (counted as UTC), either open where not given.
struct LogSpan {
    std::optional<QDateTime> from;
    std::optional<QDateTime> to;
};

// A part of the rows with a date of its own: a file, or the rows after a header repeated inside one (logs joined
// end to end), which are taken as the next day's file.
struct LogRun {
    // How the date of the run's first day was found.
    enum class Dated { by_name, by_modification, after_the_run_before };

    QString path;
    // The 1-based line of the run's header in its file.
    qint64 header_line;
    QDate date;
    Dated dated;
    // Its first row and its first skipped line, as indexes of LogRows and LogReader::skipped().
    std::size_t first_row;
    std::size_t first_skipped;
};

// Rows of a block (see RowBlock) that follow each other: listed one by one, with their places on the time line, own
// clocks' times and readings; or a stretch of rows of one day of the clock, each at its time of day `seconds[i]`
// from `day_start` and `set_back_total` on (its time line place is (day_start + seconds) + set_back_total, the sum
// the reader works out) and `ahead` of the clock.
struct RowRun {
    std::size_t count = 0;
    const double *times = nullptr;
    const double *walls = nullptr;
    const std::array<float, channel_count> *const *listed_values = nullptr;
    const int *seconds = nullptr;
    const std::array<float, channel_count> *values = nullptr;
    double day_start = 0;
    double set_back_total = 0;
    double ahead = 0;

    double time(std::size_t i) const { return seconds ? (day_start + double(seconds[i])) + set_back_total : times[i]; }
    double wall(std::size_t i) const { return seconds ? time(i) - ahead : walls[i]; }
    const std::array<float, channel_count> &readings(std::size_t i) const
    {
        return seconds ? values[i] : *listed_values[i];
    }
};

// Rows as a reader hands them on together (see LogReader::watch_blocks()): rows `first_row` to `first_row` +
// `count` − 1, in runs, each row with its place on the time line, its own clock's time (LogRows::wall_time()) and
// all 13 readings, whether kept or not.
struct RowBlock {
    std::size_t first_row = 0;
    std::size_t count = 0;
    const RowRun *runs = nullptr;
    std::size_t run_count = 0;
};

// Calls `f(row, time, wall, readings)` for each row of `block` from its `from`th on, in order.
template <typename F> void for_each_row(const RowBlock &block, F &&f, std::size_t from = 0)
{
    std::size_t row = block.first_row;
    for (std::size_t r = 0; r < block.run_count; ++r) {
        const RowRun &run = block.runs[r];
        std::size_t i = 0;
        if (row + run.count <= block.first_row + from) {
            row += run.count;
            continue;
        }
        if (row < block.first_row + from) {
            i = block.first_row + from - row;
            row += i;
        }
        for (; i < run.count; ++i, ++row)
            f(row, run.time(i), run.wall(i), run.readings(i));
    }
}

// Reads a log that the monitor writes, while it grows or long after, or several in a row: files named for their
// dates, or a folder of them (one instrument's day files), as one run of rows in the order of those dates. Only
// whole lines (ended by their line feed) are read; a line still being appended waits for the next call. Days: each
// row is the next moment after the row before it with that time of day, except that a step back by at most
// clock_set_back_allowance is the clock set back (the row keeps its date and its own time). The first row of a
// file is the first moment at or after the time in its name; a log whose name carries no date (only ever the one
// file read) takes the file's modification time as its last row's date. A header repeated inside a file begins
// the next day's file, as logs joined end to end hold them: its first row is on the day after the row before.
// The time line goes on from file to file, so that a missing day is a silence of its own length.
class LogReader {
public:
    // A reader of `path`, a log or a folder of logs; nothing is read until read_more(). Every field of every row
    // is read and checked, but only the readings of the channels in `kept` are kept: the others' columns stay
    // empty, which for a long log that only a few channels are wanted from (a picture of three) spares most of
    // its memory.
    explicit LogReader(QString path, std::bitset<channel_count> kept = std::bitset<channel_count>().set());

    // A reader of the logs in `paths`, each named for its date, or of one folder; see above.
    explicit LogReader(QStringList paths, std::bitset<channel_count> kept = std::bitset<channel_count>().set());

    // Goes on to the logs that appear in the folder after the last one read, as the day's file is followed into
    // the next day's: a folder always does; a file only where it is the folder's newest log when first read.
    void follow_later_files() { later_files = true; }

    // Keeps only the rows whose own clock reads from `from` to `to`, either open where not given (dates and
    // times counted as UTC, as wall_clock() gives them); the others are read and let go, and are in no figure.
    void keep_span(const LogSpan &span);

    // What keep_span() was given.
    const LogSpan &span() const { return kept_span; }

    // Reads what was appended since the last call, and the files that came after it, and returns true when
    // anything changed. A file that shrank or was replaced is read again from the start of the first file. Throws
    // LogError, naming the file, when it cannot be read or its header is not the monitor's.
    bool read_more();

    // Keeps the readings of the channels in `kept` from now on. Those of a channel not kept before are in the
    // file alone: the next read_more() reads it again from its start, which counts as starting over. Those of a
    // channel no longer kept are let go at once.
    void keep(std::bitset<channel_count> kept);

    // Shows `watcher` every row as it is read, with all 13 readings whether kept or not, so that figures of a
    // channel not kept can be worked out on the way. A file read again from its start shows its rows again from
    // row 0.
    void watch_rows(std::function<void(const RowRead &row)> watcher) { row_watcher = std::move(watcher); }

    // Shows `watcher` the rows in blocks, as many as a read brings, rather than one at a time, and reads the fields
    // of a long log on several threads (one at a time, the rows would hold them up). A block and what it points to
    // stay as they are until the watcher returns from the call after it, so that it can go on working on one block
    // while the next is read; each read_more() ends with an empty block.
    void watch_blocks(std::function<void(const RowBlock &block)> watcher) { block_watcher = std::move(watcher); }

    // Keeps no row at all: each is shown to the watcher and let go, and rows() holds only the set backs and date
    // changes, so that reading a log costs the same memory however long it is. Call before the first read_more().
    void keep_no_rows() { keeping_rows = false; }

    // The rows read so far, kept or not.
    std::size_t row_count() const { return rows_read; }

    // Dates a log whose name carries no date from `date` on, as an earlier read of it found (first_date()),
    // rather than from the file's modification time, which a reader that keeps no rows can apply only after
    // it has handed them on.
    void date_unnamed_log_from(QDate date) { unnamed_date = date; }

    // The channels whose readings rows() holds for every row: those kept, once read.
    std::bitset<channel_count> readings() const { return kept_channels & ~unread_channels; }

    // For a log that is complete: a last line without its line end is not a row being written but a cut one,
    // and is counted as skipped.
    void finish();

    // Whether the last read_more() started the file over (it shrank or was replaced).
    bool restarted() const { return last_restarted; }

    // The rows read so far.
    const LogRows &rows() const { return log_rows; }

    // The lines that were not rows, in file order: all of them, or the first where keep_skipped() says so.
    const std::vector<SkippedLine> &skipped() const { return skipped_lines; }

    // How many lines were not rows.
    std::size_t skipped_count() const { return skipped_total; }

    // Keeps only the first `most` lines that are not rows, and counts the others: a file of nothing but such lines
    // then costs no more memory than a log.
    void keep_skipped(std::size_t most) { most_skipped = most; }

    // Whether the header row has been read.
    bool has_header() const { return header_read; }

    // The path given: the file, the folder or the first of the files.
    const QString &path() const { return inputs.front(); }

    // The file read last, which a follower watches.
    const QString &current_file() const { return file_path; }

    // The files and the parts of files with dates of their own, in order.
    const std::vector<LogRun> &runs() const { return log_runs; }

    // The date of the log's first day: from the file name, or else the file's modification date.
    QDate first_date() const { return log_runs.empty() ? start_date : log_runs.front().date; }

    // True when the file name carries no date and the modification date stands in for it.
    bool date_from_modification() const { return date_guessed; }

    // The days the rows were moved by once the modification date was known (see date_from_modification()):
    // rows handed on before were dated that much wrong, and a reader that keeps no rows must read them again.
    qint64 days_moved() const { return moved_days; }

private:
    void start_over();
    bool list_files();
    void begin_file(std::size_t index);
    void begin_file_run();
    void begin_run(QDate date, int seconds, LogRun::Dated dated);
    bool read_file();
    bool tail_matches(QFile &file) const;
    void read_header(const char *begin, const char *end);
    void read_row(const char *begin, const char *end, int parsed_seconds = -1,
                  const std::array<float, channel_count> *parsed_values = nullptr);
    void read_header_line(QFile &file);
    void read_in_slices(QFile &file, qint64 size);
    void start_chunk(int descriptor, qint64 from, qint64 to, qint64 size);
    qint64 chunk_end(std::size_t set, qint64 from) const;
    void walk_chunk(std::size_t set);
    struct ParsedSlice;
    std::size_t take_stretch(const ParsedSlice &slice, std::size_t from, std::size_t to);
    void account(const char *from, const char *to);
    // Keeps the last bytes of [from, to), the end of what has been read, to tell this file from another later.
    void keep_tail(const char *from, const char *to);
    // How far the time line runs ahead of the clock at the newest row: the set backs so far all lie before it.
    double clock_ahead_now() const { return log_rows.set_backs.empty() ? 0 : log_rows.set_backs.back().total; }
    void hand_on_block();
    void end_blocks();
    bool read_odd_row(const char *begin, const char *end, int &seconds, std::array<float, channel_count> &values);
    void place_on_date_of_modification();
    void skip(qint64 line, QString reason);

    QStringList inputs;
    // The folder whose logs are read, or whose later logs are gone on to; empty for neither.
    QString folder;
    bool later_files = false;
    qint64 folder_modified_ns = -1;
    // The files in the order read, and the one being read.
    QStringList files;
    std::size_t current = 0;
    // What the files before and after the current one hold, for the room the rows need.
    qint64 bytes_before = 0;
    qint64 bytes_after = 0;
    std::vector<LogRun> log_runs;
    QString file_path;
    std::bitset<channel_count> kept_channels;
    LogSpan kept_span;
    double span_from = -std::numeric_limits<double>::infinity();
    double span_to = std::numeric_limits<double>::infinity();
    LogRows log_rows;
    std::vector<SkippedLine> skipped_lines;
    std::size_t skipped_total = 0;
    std::size_t most_skipped = std::numeric_limits<std::size_t>::max();
    bool header_read = false;
    bool last_restarted = false;
    std::function<void(const RowRead &)> row_watcher;
    bool keeping_rows = true;
    std::size_t rows_read = 0;
    QDate unnamed_date;
    qint64 moved_days = 0;
    // Channels kept since the rows were read: they are read again.
    std::bitset<channel_count> unread_channels;
    QDate start_date;
    bool date_guessed = false;
    // The previous row's time of day (or the file name's, before the first row), -1 for none.
    int previous_seconds = -1;
    // Days since start_date of the previous row.
    int day = 0;
    qint64 day_zero = 0;
    double set_back_total = 0;
    // The steps to the previous row and to the one before it.
    double last_step = 0;
    double step_before = 0;
    // How the rows are written: the monitor's commas and decimal points, or as a spreadsheet saved them again.
    char separator = ',';
    char decimal_mark = '.';
    // The time of the previous row read, kept or not (nan for none), and the rows read of the current run.
    double last_time = 0;
    // The time of the last row kept.
    double last_kept_time = 0;
    std::size_t run_rows = 0;
    qint64 offset = 0;
    qint64 line_number = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    qint64 modified_ns = 0;
    // The last bytes read: a file rewritten in place to the same size, or a new one that got the old one's
    // inode number, no longer has them.
    QByteArray tail;
    std::vector<char> read_buffer;
    std::function<void(const RowBlock &)> block_watcher;
    // The lines of a slice of a long log as the thread that read them left them: each line's time of day and
    // readings where it is a row as the monitor writes it, and where it is not (−1 seconds), the line itself, to
    // be read again in order; the bytes they were read from, and where in the file the slice's lines end.
    struct ParsedSlice {
        std::vector<char> text;
        std::vector<int> seconds;
        std::vector<std::array<float, channel_count>> values;
        struct Other {
            std::size_t index;
            const char *begin;
            const char *end;
        };
        std::vector<Other> others;
        // The lines that do not go on from the line before within a day: the first, those that are no plain row,
        // and those at an earlier time of day or so much later that it is the clock set back.
        std::vector<std::size_t> breaks;
        qint64 end = 0;
        std::size_t text_end = 0;
    };
    // The rows of a block: its runs, and the rows listed one by one that the listed runs point into, as where
    // they begin (the columns move as they grow); two, one for the watcher to go on with while the other is filled.
    struct BlockRows {
        std::vector<RowRun> runs;
        std::vector<std::size_t> listed_from;
        std::vector<double> times;
        std::vector<double> walls;
        std::vector<const std::array<float, channel_count> *> values;
        // The readings of the rows not read on the threads; the others' are in the slices they were read into.
        std::deque<std::array<float, channel_count>> own;
        std::size_t count = 0;

        // Empty again, its room kept for the next block.
        void clear()
        {
            runs.clear();
            listed_from.clear();
            times.clear();
            walls.clear();
            values.clear();
            own.clear();
            count = 0;
        }
    };
    void list_row(double time, double wall, const std::array<float, channel_count> *values);
    // The slices of three chunks: one the watcher goes on with, one whose lines are taken in order, one being read.
    std::array<std::vector<ParsedSlice>, 3> slice_sets;
    std::size_t next_set = 0;
    // The slices the chunk being read on the threads goes to, and its reading.
    std::size_t parsing_set = 0;
    ParallelTasks parse_tasks;
    std::array<BlockRows, 2> blocks;
    std::size_t filling = 0;
    std::size_t block_first_row = 0;
};
