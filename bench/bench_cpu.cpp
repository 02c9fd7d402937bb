// Processor time the monitor uses while it runs as an operator leaves it: its own timer polling a healthy
// instrument every second, the event loop idle in between.
#include "bench/monitor_bench.h"

#include <QApplication>
#include <QTimer>

#include <chrono>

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

    // Paced as the line delivers it, byte by byte: the most wake-ups a reply can cost.
    MonitorRun monitor({"--pace", "--pace-request"}, 1);
    if (!monitor.window)
        return 1;
    const QTemporaryDir &folder = monitor.folder;

    rusage before{};
    rusage after{};
    QTimer::singleShot(std::chrono::seconds(duration_s), Qt::PreciseTimer, &app, &QApplication::quit);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    getrusage(RUSAGE_SELF, &before);
    const int status = QApplication::exec();
    getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    const double user = double(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                        double(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
    const double cpu = cpu_seconds(after) - cpu_seconds(before);
    const long long rows = log_rows(folder.path());
    std::printf("cpu: %.1f s of the monitor polling every 1 s, varnek-sim --pace --pace-request on a pty\n", wall);
    std::printf("polls logged:  %lld\n", rows);
    std::printf("cpu time:      %.3f s (user %.3f, system %.3f)\n", cpu, user, cpu - user);
    std::printf("share of core: %.3f %% (goal < 0.5 %%)\n", 100 * cpu / wall);
    // The timer's first tick is one interval in; the last may meet the end of the run.
    if (status != 0 || rows < duration_s - 1) {
        std::fprintf(stderr, "bench_cpu: %lld polls logged in %.1f s\n", rows, wall);
        return 1;
    }
    return 0;
}
