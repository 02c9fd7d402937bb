// Every one of the 2^32 binary32 patterns through the display text and the log's value text, against an
// independent reference. Prints how many were checked and how many differ.
#include "bench/number_reference.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Optional stride for a quicker sampled run: check_all_floats [stride] [threads]
    const std::uint32_t stride = argc > 1 ? std::uint32_t(std::strtoul(argv[1], nullptr, 0)) : 1;
    const unsigned threads =
        argc > 2 ? unsigned(std::atoi(argv[2])) : std::max(1u, std::thread::hardware_concurrency());

    const auto start = std::chrono::steady_clock::now();
    std::vector<PatternCheck> results(threads);
    std::vector<std::thread> workers;
    // Each step takes a magnitude and its negative; interleaved slices give every thread its share of the
    // slow (huge) values.
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (std::uint64_t bits = std::uint64_t(t) * stride; bits <= 0x7FFFFFFFull;
                 bits += std::uint64_t(stride) * threads) {
                check_pattern_pair(std::uint32_t(bits), results[t]);
                if (t == 0 && (results[0].checked & 0x3FFFFFF) == 0)
                    std::fprintf(stderr, "%.0f %% done\n", 100.0 * double(bits) / double(0x7FFFFFFF));
            }
        });
    for (auto &w : workers)
        w.join();

    PatternCheck total;
    for (const auto &r : results) {
        total.checked += r.checked;
        total.differ += r.differ;
        for (const auto &line : r.first_differences)
            if (total.first_differences.size() < 20)
                total.first_differences.push_back(line);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto &line : total.first_differences)
        std::printf("differs: %s\n", line.c_str());
    std::printf("binary32 patterns checked: %llu (stride %u), differing: %llu, %.0f s on %u threads\n",
                (unsigned long long)total.checked, stride, (unsigned long long)total.differ, seconds, threads);
    return total.differ ? 1 : 0;
}
