// Processor time the monitor uses while it runs as an operator leaves it, polling every second with the event
// loop idle in between: against a healthy instrument, or with the adapter pulled out for the whole run.
#include "bench/monitor_bench.h"
#include "tests/support/stdout_capture.h"

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstring>

#include <sys/resource.h>

namespace {

double cpu_seconds(const rusage &usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    default_to_offscreen();
    QApplication app(argc, argv);
    const long long duration_s = count_argument(argc, argv, 1, 60);
    const bool hung_up = argc > 2 && std::strcmp(argv[2], "hung-up") == 0;
    if (argc > 2 && !hung_up) {
        std::fprintf(stderr, "usage: %s [seconds] [hung-up]\n", argv[0]);
        return 2;
    }

    // Paced as the line delivers it, byte by byte: the most wake-ups a reply can cost.
    MonitorRun monitor({"--pace", "--pace-request"}, 1);
    if (!monitor.window)
        return 1;
    const QTemporaryDir &folder = monitor.folder;
    if (hung_up)
        monitor.pull_out();

    rusage before{};
    rusage after{};
    QTimer::singleShot(std::chrono::seconds(duration_s), Qt::PreciseTimer, &app, &QApplication::quit);
    using Clock = std::chrono::steady_clock;
    int status = 0;
    QByteArray printed;
    const Clock::time_point start = Clock::now();
    {
        // Every failed poll prints its line; counted here rather than scrolled past.
        StdoutCapture out;
        getrusage(RUSAGE_SELF, &before);
        status = QApplication::exec();
        getrusage(RUSAGE_SELF, &after);
        printed = out.text();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    const double user = double(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                        double(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
    const double cpu = cpu_seconds(after) - cpu_seconds(before);
    const long long rows = log_rows(folder.path());
    const long long error_lines = printed.count("Comm Error: ");
    std::printf("cpu: %.1f s of the monitor polling every 1 s, %s\n", wall,
                hung_up ? "the line hung up (varnek-sim ended before the first poll)"
                        : "varnek-sim --pace --pace-request on a pty");
    std::printf("polls logged:  %lld\n", rows);
    std::printf("error lines:   %lld\n", error_lines);
    std::printf("cpu time:      %.3f s (user %.3f, system %.3f)\n", cpu, user, cpu - user);
    std::printf("share of core: %.3f %% (goal < 0.5 %%)\n", 100 * cpu / wall);
    // The timer's first tick is one interval in; the last may meet the end of the run.
    const long long expected_polls = duration_s - 1;
    if (status != 0 || (hung_up ? error_lines < expected_polls || rows != 0 : rows < expected_polls)) {
        std::fprintf(stderr, "bench_cpu: %lld polls logged and %lld error lines in %.1f s\n", rows, error_lines, wall);
        if (!hung_up || status != 0)
            std::fprintf(stderr, "%s", printed.constData());
        return 1;
    }
    return 0;
}
