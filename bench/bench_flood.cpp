// Memory of the monitor's line while another device floods it between polls, at an interval long enough that no
// poll comes during the run: whatever arrives must not pile up until the next one. The port is opened as the
// monitor opens it, and the event loop runs as it does between two polls.
#include "bench/bench_stats.h"
#include "link/serial.h"
#include "tests/support/pty_pair.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include <poll.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const long long duration_s = count_argument(argc, argv, 1, 60);
    // Microseconds between stray bytes; each byte is then an arrival of its own, the costliest kind.
    const long long gap_us = count_argument(argc, argv, 2, 1000);

    PtyPair line;
    QString error;
    const std::unique_ptr<QSerialPort> port = open_port(line.slave_path(), error);
    if (!port) {
        std::fprintf(stderr, "bench_flood: %s\n", qPrintable(error));
        return 1;
    }

    std::atomic<bool> flooding{true};
    std::atomic<long long> sent{0};
    std::thread chatter([&] {
        const char byte = '\x55';
        while (flooding) {
            // A real line drops what nobody reads; a pty would hold the writer back instead.
            pollfd out{line.master_fd(), POLLOUT, 0};
            if (::poll(&out, 1, 0) > 0 && ::write(line.master_fd(), &byte, 1) == 1)
                ++sent;
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
        }
    });

    const long long rss_before = resident_kib();
    QTimer::singleShot(std::chrono::seconds(duration_s), Qt::PreciseTimer, &app, &QCoreApplication::quit);
    const int status = QCoreApplication::exec();
    const long long rss_after = resident_kib();
    flooding = false;
    chatter.join();

    std::printf("flood: %lld s of stray bytes, one every %lld us, between polls, on a pty\n", duration_s, gap_us);
    std::printf("bytes sent:       %lld\n", sent.load());
    std::printf("held by the port: %lld bytes\n", port->bytesAvailable());
    std::printf("resident memory:  %lld KiB before, %lld KiB after, growth %+lld KiB (goal < 1024)\n", rss_before,
                rss_after, rss_after - rss_before);
    return status;
}
