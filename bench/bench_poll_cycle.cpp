// One whole poll cycle of the monitor window (request, paced reply, decode, 13 labels, log append) against
// varnek-sim pacing its replies as a 9600-baud line, compared with the time the bytes take on that line.
#include "bench/monitor_bench.h"
#include "link/frame.h"
#include "link/serial.h"

#include <QApplication>

#include <chrono>

int main(int argc, char *argv[])
{
    default_to_offscreen();
    QApplication app(argc, argv);
    const long long cycles = count_argument(argc, argv, 1, 100);
    const int warm_up = 5;

    // On a pty the request arrives at once; --pace-request has the simulator wait the 8.3 ms the request
    // takes on the line before it answers, so the exchange lasts what it lasts on the wire.
    MonitorRun monitor({"--pace", "--pace-request"}, 3600);
    if (!monitor.window)
        return 1;
    TWLMonitorRaw &window = *monitor.window;
    const QTemporaryDir &folder = monitor.folder;
    QApplication::processEvents();

    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    for (long long i = 0; i < warm_up + cycles; ++i) {
        const Clock::time_point start = Clock::now();
        poll(window);
        const Clock::time_point end = Clock::now();
        if (i >= warm_up)
            ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        // The repaint that follows in the event loop, outside the timed cycle.
        QApplication::processEvents();
    }

    const long long rows = log_rows(folder.path());
    const double wire_ms =
        std::chrono::duration<double, std::milli>(wire_time(read_request.size() + reply_size)).count();
    const double typical = median(ms);
    std::printf("poll cycles: %lld timed (after %d warm-up), varnek-sim --pace --pace-request on a pty\n", cycles,
                warm_up);
    std::printf("cycle time:  median %.3f ms, min %.3f, 90th percentile %.3f, max %.3f\n", typical,
                *std::min_element(ms.begin(), ms.end()), quantile(ms, 0.9), *std::max_element(ms.begin(), ms.end()));
    std::printf("wire time:   %.3f ms (8 + 57 bytes, 10 bits each, 9600 baud)\n", wire_ms);
    std::printf("beyond wire: %.3f ms (median - wire time)\n", typical - wire_ms);
    std::printf("ratio:       %.4f median / wire time (goal <= 1.03)\n", typical / wire_ms);
    std::printf("log rows:    %lld of %lld cycles\n", rows, warm_up + cycles);
    if (rows != warm_up + cycles) {
        std::fprintf(stderr, "bench_poll_cycle: %lld cycles did not log a row\n", warm_up + cycles - rows);
        return 1;
    }
    return 0;
}
