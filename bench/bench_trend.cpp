// varnek-trend's figures: (h) opening and drawing a 1,000,000-row log against pandas + matplotlib, (i) how soon
// an appended row is on screen and what following costs, (j) the report of a 12-hour log, (o) a week of day files.
//
//   bench_trend open [rows]              (h)
//   bench_trend follow [appends] [seconds] (i)
//   bench_trend report [runs]             (j)
//   bench_trend keep-up ROWS RATE [SECONDS]  (i) a log of ROWS rows at 1 s followed while RATE rows a second come
//   bench_trend write FILE ROWS SECONDS    a log of ROWS rows SECONDS apart, in the monitor's bytes (for peers.sh)
//   bench_trend week [rounds]             (o) a week of day files at 1 s read as a folder, beside one file of them
//   bench_trend write-week FOLDER FILE     those day files in FOLDER and their rows in FILE (for a peer's run)
//   bench_trend lengths [rounds]          --png and --report of logs of 100,000 to 4,000,000 rows: time and memory

#include "bench/bench_stats.h"
#include "bench/shift_log.h"
#include "trend/trend_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ChildRun {
    double seconds = 0;
    // Processor time, user and system: what a busy machine's other work leaves alone.
    double cpu_seconds = 0;
    long long max_rss_kib = 0;
    int status = -1;
};

// Runs a program to its end: its wall time from start to exit and its peak resident memory.
ChildRun run_child(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        std::perror(argv[0]);
        ::_exit(127);
    }
    ChildRun run;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.max_rss_kib = usage.ru_maxrss;
    run.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ShiftLogShape one_second_log(long long rows)
{
    return {QDateTime(QDate(2026, 7, 14), QTime(6, 0, 0)), rows, 1, rows / 3, 600};
}

std::string self_path()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? std::size_t(n) : 0);
}

// The window on `path`, ended at its first drawing with rows in it: what (h) times in a process of its own.
int open_and_draw(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TrendWindow window(QString::fromLocal8Bit(argv[2]), std::nullopt);
    QObject::connect(&window.plot(), &QCustomPlot::afterReplot, &app, [&window, &app] {
        // The first drawing comes from show(), before the event loop runs: end once it does.
        if (window.follower().reader().rows().size() > 0)
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    window.start();
    window.show();
    return QApplication::exec();
}

int bench_open(long long rows)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("TWL_Log_20260714_055959.csv"));
    std::printf("writing a %lld-row log in the monitor's format...\n", rows);
    if (!write_shift_log(log, one_second_log(rows)))
        return 1;
    const std::string log_path = log.toStdString();
    const std::string png = dir.filePath(QStringLiteral("reference.png")).toStdString();

    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const ChildRun ours = run_child({self_path(), "draw", log_path});
    const ChildRun reference =
        run_child({"/usr/bin/python3", std::string(VARNEK_SOURCE_DIR) + "/bench/reference_plot.py", log_path, png});
    if (ours.status != 0 || reference.status != 0) {
        std::fprintf(stderr, "a run failed: ours %d, reference %d\n", ours.status, reference.status);
        return 1;
    }
    std::printf("(h) open and draw %lld rows: varnek-trend %.2f s, %.0f MiB; pandas + matplotlib %.2f s, %.0f MiB\n",
                rows, ours.seconds, ours.max_rss_kib / 1024.0, reference.seconds, reference.max_rss_kib / 1024.0);
    std::printf("    ratio: time %.3f (goal <= 0.2), memory %.3f (goal <= 0.5)\n", ours.seconds / reference.seconds,
                double(ours.max_rss_kib) / double(reference.max_rss_kib));
    return 0;
}

double process_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for `ms` milliseconds, sleeping while there is nothing to do.
void wait_ms(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int bench_follow(int argc, char *argv[], long long appends, long long seconds)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("TWL_Log_20260714_055959.csv"));
    // An hour of rows at 1 s already on screen, as an hour into a shift.
    const long long first_rows = 3600;
    ShiftLogShape shape = one_second_log(first_rows);
    shape.silence_rows = 0;
    if (!write_shift_log(log, shape))
        return 1;
    TrendWindow window(log, std::nullopt);
    window.start();
    window.show();
    wait_ms(1000);

    long long next = first_rows;
    auto next_row = [&next, &shape] {
        const QDateTime when = shape.start.addSecs(next);
        Readings r{};
        r[twl_channel] = 200 + double(next % 50);
        ++next;
        return data_row(time_of_day_text(when.time()), r);
    };
    const LogRows &rows = window.follower().reader().rows();

    std::vector<double> latencies_ms;
    for (long long i = 0; i < appends; ++i) {
        const std::size_t wanted = rows.size() + 1;
        QEventLoop drawn;
        const QMetaObject::Connection watch = QObject::connect(&window.plot(), &QCustomPlot::afterReplot, &drawn, [&] {
            if (rows.size() >= wanted)
                drawn.quit();
        });
        QTimer::singleShot(5000, &drawn, &QEventLoop::quit);
        QElapsedTimer timer;
        timer.start();
        if (!append_file(log, next_row()))
            return 1;
        drawn.exec();
        latencies_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        QObject::disconnect(watch);
        // Spaced as a fast log would be, so each append is a change of its own.
        wait_ms(250);
    }
    const double worst = *std::max_element(latencies_ms.begin(), latencies_ms.end());
    std::printf("(i) row appended -> on screen over %lld appends: median %.1f ms, worst %.1f ms (goal median <= 200 "
                "ms)\n",
                appends, median(latencies_ms), worst);

    QTimer every_second;
    QObject::connect(&every_second, &QTimer::timeout, &app, [&] { append_file(log, next_row()); });
    const double cpu_before = process_cpu_seconds();
    every_second.start(1000);
    wait_ms(int(seconds * 1000));
    every_second.stop();
    const double cpu = process_cpu_seconds() - cpu_before;
    std::printf("    following a 1 s log for %lld s: %.3f s of CPU, %.2f %% of one core (goal < 1 %%); %zu rows\n",
                seconds, cpu, 100 * cpu / double(seconds), rows.size());
    return 0;
}

// Follows a log that already holds `rows` rows while `rate` rows a second are appended for `seconds`: the
// processor time, the peak memory, and how far the window's rows fall behind the file's.
int bench_keep_up(int argc, char *argv[], long long rows, long long rate, long long seconds)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("TWL_Log_20260714_055959.csv"));
    ShiftLogShape shape = one_second_log(rows);
    shape.silence_rows = 0;
    if (!write_shift_log(log, shape))
        return 1;
    rusage before_open{};
    ::getrusage(RUSAGE_SELF, &before_open);
    QElapsedTimer opening;
    opening.start();
    TrendWindow window(log, std::nullopt);
    window.start();
    window.show();
    wait_ms(1000);
    rusage opened{};
    ::getrusage(RUSAGE_SELF, &opened);
    const double open_seconds = double(opening.elapsed()) / 1000;

    // The rows come from a thread of their own, as from the monitor: a busy window cannot hold them back.
    const LogRows &shown = window.follower().reader().rows();
    std::atomic<long long> written{rows};
    std::atomic<bool> writing{true};
    double worst_behind = 0;
    std::size_t drawn_rows = shown.size();
    // What is on screen is what the last drawing showed.
    int drawings = 0;
    double drawing_ms = 0;
    QObject::connect(&window.plot(), &QCustomPlot::afterReplot, &app, [&] {
        ++drawings;
        drawing_ms += window.plot().replotTime();
        drawn_rows = shown.size();
        worst_behind =
            std::max(worst_behind, double(written.load() - static_cast<long long>(drawn_rows)) / double(rate));
    });
    const double cpu_before = process_cpu_seconds();
    std::thread appender([&] {
        auto due = std::chrono::steady_clock::now();
        for (long long next = rows; writing.load(); ++next) {
            due += std::chrono::microseconds(1000000 / rate);
            std::this_thread::sleep_until(due);
            Readings r{};
            r[twl_channel] = 200 + double(next % 50);
            append_file(log, data_row(time_of_day_text(shape.start.addSecs(next).time()), r));
            ++written;
        }
    });
    wait_ms(int(seconds * 1000));
    writing = false;
    appender.join();
    const double cpu = process_cpu_seconds() - cpu_before;
    QElapsedTimer catching_up;
    catching_up.start();
    while (drawn_rows < std::size_t(written.load()) && catching_up.elapsed() < 60000)
        wait_ms(10);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    std::printf(
        "(i) following a log of %lld rows at %lld rows/s for %lld s: %.3f s of CPU, %.2f %% of one core (goal < 1 "
        "%%); the screen at worst %.1f s behind the file, %.2f s to catch up after the last row (goal <= 1 s)\n",
        rows, rate, seconds, cpu, 100 * cpu / double(seconds), worst_behind, double(catching_up.elapsed()) / 1000);
    std::printf("    %d drawings of the chart, %.1f ms each on average\n", drawings,
                drawings ? drawing_ms / drawings : 0.0);
    std::printf("(m) opened in %.1f s; peak resident memory %.1f MiB, %.1f MiB before the window: %.1f bytes per row\n",
                open_seconds, double(after.ru_maxrss) / 1024, double(before_open.ru_maxrss) / 1024,
                double(opened.ru_maxrss - before_open.ru_maxrss) * 1024 / double(rows));
    return 0;
}

int bench_report(long long runs)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("TWL_Log_20260714_055959.csv"));
    ShiftLogShape shape = one_second_log(43200);
    if (!write_shift_log(log, shape))
        return 1;
    const std::string pdf = dir.filePath(QStringLiteral("report.pdf")).toStdString();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    std::vector<double> times;
    for (long long i = 0; i < runs; ++i) {
        const ChildRun run = run_child({VARNEK_TREND_PATH, "--report", pdf, log.toStdString()});
        if (run.status != 0)
            return 1;
        times.push_back(run.seconds);
    }
    std::printf("(j) report of a 12-hour log at 1 s (43,200 rows), whole process: median %.2f s over %lld runs, "
                "worst %.2f s (goal <= 1 s)\n",
                median(times), runs, *std::max_element(times.begin(), times.end()));
    return 0;
}

// Seven day files of 86,400 rows at 1 s from 13 July 2026 in `folder`, named as the logger names them, and the same
// rows in the one file `joined`.
bool write_week(const QString &folder, const QString &joined)
{
    if (!QDir().mkpath(folder))
        return false;
    QByteArray all = log_header();
    for (int day = 0; day < 7; ++day) {
        const QDateTime start(QDate(2026, 7, 13).addDays(day), QTime(0, 0));
        const QString path = log_file_path(folder, start);
        if (!write_shift_log(path, {start, 86400, 1}))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        all += file.readAll().mid(log_header().size());
    }
    QFile one(joined);
    return one.open(QIODevice::WriteOnly) && one.write(all) == all.size() && one.flush();
}

// Seven day files at 1 s (604,800 rows) in a folder, and the same rows in one file: --png and --report of each,
// the median of `rounds` rounds, which goes first alternating.
int bench_week(long long rounds)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("week"));
    const QString joined = dir.filePath(QStringLiteral("TWL_Log_20260713_000000.csv"));
    std::printf("writing 7 day files of 86,400 rows and the same rows in one file...\n");
    if (!write_week(folder, joined))
        return 1;

    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    const std::string out_png = dir.filePath(QStringLiteral("week.png")).toStdString();
    const std::string out_pdf = dir.filePath(QStringLiteral("week.pdf")).toStdString();
    struct Case {
        const char *name;
        std::string option;
        std::string out;
        std::string log;
        std::vector<double> seconds{};
        std::vector<double> cpu_seconds{};
        long long max_rss_kib = 0;
    };
    std::vector<Case> cases{{"--png, the folder", "--png", out_png, folder.toStdString(), {}},
                            {"--png, one file", "--png", out_png, joined.toStdString(), {}},
                            {"--report, the folder", "--report", out_pdf, folder.toStdString(), {}},
                            {"--report, one file", "--report", out_pdf, joined.toStdString(), {}}};
    for (long long round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            // Folder and file take turns at going first, so that neither always meets a warm cache.
            Case &c = cases[round % 2 == 0 ? k : k ^ 1];
            const ChildRun run = run_child({VARNEK_TREND_PATH, c.option, c.out, c.log});
            if (run.status != 0) {
                std::fprintf(stderr, "%s failed with status %d\n", c.name, run.status);
                return 1;
            }
            c.seconds.push_back(run.seconds);
            c.cpu_seconds.push_back(run.cpu_seconds);
            c.max_rss_kib = std::max(c.max_rss_kib, run.max_rss_kib);
        }
    }
    std::printf("(o) a week of 1 s day files, 604,800 rows, median of %lld rounds:\n", rounds);
    for (const Case &c : cases)
        std::printf("    %-22s %.2f s (%.2f s of CPU), %.0f MiB\n", c.name, median(c.seconds), median(c.cpu_seconds),
                    double(c.max_rss_kib) / 1024);
    for (std::size_t k = 0; k < cases.size(); k += 2)
        std::printf("    %s: folder / one file = %.2f in time, %.2f in CPU (goal <= 1)\n", cases[k].option.c_str(),
                    median(cases[k].seconds) / median(cases[k + 1].seconds),
                    median(cases[k].cpu_seconds) / median(cases[k + 1].cpu_seconds));
    return 0;
}

// --png and --report of logs at 5 s from 100,000 to 4,000,000 rows (a week to 231 days): the median time of
// `rounds` runs and the peak resident memory of each, which for these two outputs should not follow the length.
int bench_lengths(long long rounds)
{
    QTemporaryDir dir;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    const std::string out_png = dir.filePath(QStringLiteral("out.png")).toStdString();
    const std::string out_pdf = dir.filePath(QStringLiteral("out.pdf")).toStdString();
    std::printf("--png and --report of logs at 5 s, median of %lld runs, peak resident memory the highest:\n", rounds);
    long long first_rss[2] = {0, 0}, last_rss[2] = {0, 0};
    for (const long long rows : {100000LL, 1000000LL, 4000000LL}) {
        const QString log = dir.filePath(QStringLiteral("TWL_Log_20260601_060000.csv"));
        if (!write_shift_log(log, {QDateTime(QDate(2026, 6, 1), QTime(6, 0)), rows, 5, rows / 3, 600}))
            return 1;
        for (int k = 0; k < 2; ++k) {
            std::vector<double> seconds;
            long long rss = 0;
            for (long long i = 0; i < rounds; ++i) {
                const ChildRun run = run_child(
                    {VARNEK_TREND_PATH, k == 0 ? "--png" : "--report", k == 0 ? out_png : out_pdf, log.toStdString()});
                if (run.status != 0) {
                    std::fprintf(stderr, "a run on %lld rows failed with status %d\n", rows, run.status);
                    return 1;
                }
                seconds.push_back(run.seconds);
                rss = std::max(rss, run.max_rss_kib);
            }
            if (first_rss[k] == 0)
                first_rss[k] = rss;
            last_rss[k] = rss;
            std::printf("    %9lld rows %-8s %.3f s, %.1f MiB\n", rows, k == 0 ? "--png" : "--report", median(seconds),
                        double(rss) / 1024);
        }
        QFile::remove(log);
    }
    std::printf("    4,000,000 rows against 100,000: --png %+.1f MiB, --report %+.1f MiB\n",
                double(last_rss[0] - first_rss[0]) / 1024, double(last_rss[1] - first_rss[1]) / 1024);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "draw") == 0 && argc == 3)
        return open_and_draw(argc, argv);
    if (std::strcmp(mode, "open") == 0)
        return bench_open(count_argument(argc, argv, 2, 1000000));
    if (std::strcmp(mode, "follow") == 0) {
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        return bench_follow(argc, argv, count_argument(argc, argv, 2, 100), count_argument(argc, argv, 3, 60));
    }
    if (std::strcmp(mode, "report") == 0)
        return bench_report(count_argument(argc, argv, 2, 3));
    if (std::strcmp(mode, "week") == 0)
        return bench_week(count_argument(argc, argv, 2, 3));
    if (std::strcmp(mode, "keep-up") == 0 && argc >= 4) {
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        return bench_keep_up(argc, argv, count_argument(argc, argv, 2, 3600), count_argument(argc, argv, 3, 1),
                             count_argument(argc, argv, 4, 60));
    }
    if (std::strcmp(mode, "write") == 0 && argc == 5) {
        const long long rows = count_argument(argc, argv, 3, 0);
        const ShiftLogShape shape{QDateTime(QDate(2026, 7, 14), QTime(6, 0, 0)), rows,
                                  int(count_argument(argc, argv, 4, 1)), rows / 3, 600};
        return write_shift_log(QString::fromLocal8Bit(argv[2]), shape) ? 0 : 1;
    }
    if (std::strcmp(mode, "lengths") == 0)
        return bench_lengths(count_argument(argc, argv, 2, 3));
    if (std::strcmp(mode, "write-week") == 0 && argc == 4)
        return write_week(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])) ? 0 : 1;
    std::fprintf(stderr,
                 "usage: %s open [rows] | follow [appends] [seconds] | report [runs] | keep-up ROWS RATE [SECONDS] | "
                 "write FILE ROWS SECONDS | week [rounds] | write-week FOLDER FILE | lengths [rounds]\n",
                 argv[0]);
    return 2;
}
