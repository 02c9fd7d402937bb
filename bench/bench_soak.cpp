// Many poll cycles of the monitor window at full speed against varnek-sim: does the process keep its memory
// and descriptors, and does every accepted reply end up as a row?
#include "bench/monitor_bench.h"

#include <QApplication>

#include <chrono>

namespace {

// Runs `cycles` polls with the event loop turning after each, as between the timer's ticks. Returns how many
// replies were accepted, seen by the first value label taking a new text.
long long run(TWLMonitorRaw &window, long long cycles)
{
    QLabel *label = value_label(window, 0);
    const QString untouched = QStringLiteral("(not polled)");
    long long accepted = 0;
    for (long long i = 0; i < cycles; ++i) {
        label->setText(untouched);
        poll(window);
        accepted += label->text() != untouched;
        QApplication::processEvents();
    }
    return accepted;
}

} // namespace

int main(int argc, char *argv[])
{
    default_to_offscreen();
    QApplication app(argc, argv);
    const long long cycles = count_argument(argc, argv, 1, 100000);
    // Lazy one-time allocations (fonts, glyph caches, the paint engine) happen in the first cycles, not here.
    const long long warm_up = count_argument(argc, argv, 2, 1000);

    MonitorRun monitor(QStringList{}, 3600);
    if (!monitor.window)
        return 1;
    TWLMonitorRaw &window = *monitor.window;
    const QTemporaryDir &folder = monitor.folder;
    QApplication::processEvents();

    const long long warm_accepted = run(window, warm_up);
    const long long rows_before = log_rows(folder.path());
    const long long rss_before = resident_kib();
    const int fds_before = open_descriptors();

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const long long accepted = run(window, cycles);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const long long rss_after = resident_kib();
    const int fds_after = open_descriptors();
    const long long rows = log_rows(folder.path()) - rows_before;

    std::printf("soak: %lld poll cycles after %lld warm-up, varnek-sim without pacing on a pty\n", cycles, warm_up);
    std::printf("wall time:        %.1f s (%.3f ms per cycle)\n", seconds, seconds * 1000 / double(cycles));
    std::printf("resident memory:  %lld KiB before, %lld KiB after, growth %+lld KiB (goal < 1024)\n", rss_before,
                rss_after, rss_after - rss_before);
    std::printf("open descriptors: %d before, %d after (goal: equal)\n", fds_before, fds_after);
    std::printf("replies accepted: %lld of %lld cycles (warm-up: %lld of %lld)\n", accepted, cycles, warm_accepted,
                warm_up);
    std::printf("rows written:     %lld, lost %lld (goal 0)\n", rows, accepted - rows);
    if (rows != accepted || accepted != cycles || rows_before != warm_accepted) {
        std::fprintf(stderr, "bench_soak: rows and accepted replies disagree, or replies were rejected\n");
        return 1;
    }
    return 0;
}
