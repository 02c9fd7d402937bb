// Cost of appending one row to a fresh log and to a log of a million rows: an append must not get
// slower as the file grows (no reading, seeking through or rewriting what is already there).
#include "bench/bench_stats.h"
#include "log/reading_log.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using Clock = std::chrono::steady_clock;

// Both logs get the same header call and the same row, so their size is the only difference
// between the timed appends. The exit status is 1 only when a log cannot be created or filled; a
// ratio above the goal shows in the printed figures alone.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int big_rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int rounds = 2000;

    QTemporaryDir dir;
    const Readings readings = {31.5, 24.25, 18.0, 220.5, 33.75, 27.5, 28.0, -3.5, 55.5, 30.25, 1013.25, 2.5, 270.0};
    const QByteArray row = data_row(QStringLiteral("12:34:56"), readings);

    QString small = dir.filePath(QStringLiteral("small.csv"));
    QString big = dir.filePath(QStringLiteral("big.csv"));
    if (create_log(small, data_config) || create_log(big, data_config))
        return 1;
    append_row(small, data_config, row);
    {
        // The bulk rows bypass append_row and go out in blocks of 1000, so the default 1000000
        // takes 1000 writes. The inner scope matters: leaving it closes the file and flushes what
        // QFile still buffers before any append is timed.
        QFile f(big);
        if (!f.open(QIODevice::Append))
            return 1;
        QByteArray chunk;
        for (int i = 0; i < 1000; ++i)
            chunk += row;
        for (int i = 0; i < big_rows / 1000; ++i)
            f.write(chunk);
    }

    std::vector<double> t_small, t_big;
    for (int i = 0; i < rounds; ++i) {
        // The pairs hold pointers, so push_back reaches the real vectors and not copies. Each
        // round appends once to both logs, which spreads machine drift over both.
        for (auto [path, times] : {std::pair{&small, &t_small}, std::pair{&big, &t_big}}) {
            const auto t0 = Clock::now();
            append_row(*path, data_config, row);
            times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    const double m_small = median(t_small), m_big = median(t_big);
    std::printf("log sizes: %lld bytes and %lld bytes (%d rows)\n", QFile(small).size(), QFile(big).size(), big_rows);
    std::printf("median append, 1-row log:         %8.1f us\n", m_small);
    std::printf("median append, %d-row log:   %8.1f us\n", big_rows, m_big);
    std::printf("ratio big/small:                  %8.3f  (goal <= 1.2)\n", m_big / m_small);
    return 0;
}
