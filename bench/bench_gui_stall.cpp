// How long the monitor's window can go without handling an event: a 10 ms timer in the GUI thread over a run at
// a 1 s interval against a silent instrument, where every poll waits out the read's 2 s. The longest gap between
// two ticks is the longest the window was frozen (no drag, resize, repaint or close).
#include "bench/monitor_bench.h"
#include "tests/support/stdout_capture.h"

#include <QApplication>
#include <QTimer>

#include <chrono>

int main(int argc, char *argv[])
{
    default_to_offscreen();
    QApplication app(argc, argv);
    const long long duration_s = count_argument(argc, argv, 1, 60);

    MonitorRun monitor({"--fault", "silence"}, 1);
    if (!monitor.window)
        return 1;

    using Clock = std::chrono::steady_clock;
    std::vector<double> gaps_ms;
    Clock::time_point last = Clock::now();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    });
    QTimer::singleShot(std::chrono::seconds(duration_s), Qt::PreciseTimer, &app, &QApplication::quit);
    tick.start(10);
    last = Clock::now();
    {
        // Nothing is printed for silence; anything that is would only scroll past.
        StdoutCapture out;
        QApplication::exec();
    }
    tick.stop();
    if (gaps_ms.empty()) {
        std::fprintf(stderr, "bench_gui_stall: no tick in %lld s\n", duration_s);
        return 1;
    }
    const double worst = *std::max_element(gaps_ms.begin(), gaps_ms.end());
    long long over_50 = 0;
    for (double g : gaps_ms)
        over_50 += g > 50.0;
    std::printf("GUI-thread ticks: %zu of 10 ms over %lld s, varnek-sim --fault silence, 1 s interval\n",
                gaps_ms.size(), duration_s);
    std::printf("gap between ticks: median %.2f ms, 99th percentile %.2f, longest %.2f (goal <= 50)\n", median(gaps_ms),
                quantile(gaps_ms, 0.99), worst);
    std::printf("gaps over 50 ms: %lld\n", over_50);
    return 0;
}
