// Exchange time of our link against libmodbus's own master, on one pty pair served by one libmodbus
// server. The two masters take turns in blocks, so drift of the machine affects both alike; the spread of the
// blocks' medians shows how steady the machine was while it ran.
#include "bench/bench_stats.h"
#include "link/frame.h"
#include "link/serial.h"
#include "tests/support/channel_position.h"
#include "tests/support/modbus_server.h"
#include "tests/support/pty_pair.h"

#include <QCoreApplication>

#include <modbus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double micros(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}
} // namespace

// Every block opens the line afresh for each master in turn, ours first, and times only the
// exchanges. Failed exchanges are counted and their times kept, so each block adds exactly
// per_block entries to both vectors. The exit status reports those failures, not the ratio.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int blocks = argc > 1 ? std::atoi(argv[1]) : 20;
    const int per_block = 50;

    const float values[13] = {31.5f, 24.25f, 18.0f,  220.5f,   33.75f, 27.5f, 28.0f,
                              -3.5f, 55.5f,  30.25f, 1013.25f, 2.5f,   270.0f};
    PtyPair pty;
    // Declared after the pty, so it is destroyed first, while the owner of the descriptor it
    // serves still exists.
    ModbusServer server(pty.master_fd(), values);
    const QByteArray path = pty.slave_path().toLocal8Bit();

    std::vector<double> ours, theirs;
    // Each block's median, and the ratio of the two in that block.
    std::vector<double> ours_blocks, theirs_blocks, ratios;
    int ours_bad = 0, theirs_bad = 0;
    for (int block = 0; block < blocks; ++block) {
        {
            QString error;
            // The port lives only in this scope, so it is released before libmodbus opens the same
            // device below.
            auto port = open_port(pty.slave_path(), error);
            if (!port) {
                std::fprintf(stderr, "open: %s\n", qPrintable(error));
                return 1;
            }
            for (int i = 0; i < per_block; ++i) {
                const auto t0 = Clock::now();
                // The timed span covers judging the reply as well as the exchange, so the cost of
                // turning bytes into readings counts against our side.
                const auto readings = judge_reply(exchange(*port)).readings;
                const auto t1 = Clock::now();
                ours.push_back(micros(t0, t1));
                // An empty result short-circuits before the dereference. Exact comparison works
                // because 1013.25 has an exact binary form, as a float and as a double.
                ours_bad += !readings || (*readings)[channel_position("ATM")] != 1013.25;
            }
        }
        {
            modbus_t *ctx = modbus_new_rtu(path.constData(), 9600, 'N', 8, 1);
            // An RTU request needs a slave address, so it is set before the first read. Context
            // set-up and connecting stay outside the timed span.
            modbus_set_slave(ctx, 1);
            if (modbus_connect(ctx) != 0) {
                std::fprintf(stderr, "modbus_connect: %s\n", modbus_strerror(errno));
                return 1;
            }
            uint16_t regs[26];
            for (int i = 0; i < per_block; ++i) {
                const auto t0 = Clock::now();
                const int n = modbus_read_registers(ctx, 0, 26, regs);
                const auto t1 = Clock::now();
                theirs.push_back(micros(t0, t1));
                // Thirteen floats fill 26 registers, two each, so the value at index 10 starts at
                // register 20. As a float 1013.25 is 0x447D5000, whose high word 0x447D comes
                // first. The count is tested first because a failed read may leave regs unset.
                theirs_bad += n != 26 || regs[20] != 0x447D;
            }
            modbus_close(ctx);
            modbus_free(ctx);
        }
        // Takes the last per_block entries, which are this block's own only if it is called after
        // both loops have run and before the next block adds more.
        const auto block_median = [per_block](const std::vector<double> &all) {
            return median(std::vector<double>(all.end() - per_block, all.end()));
        };
        ours_blocks.push_back(block_median(ours));
        theirs_blocks.push_back(block_median(theirs));
        // Dividing within one block compares times taken close together, so a slow spell that hits
        // both masters largely cancels out.
        ratios.push_back(ours_blocks.back() / theirs_blocks.back());
    }
    const auto spread = [](const char *what, const std::vector<double> &blocks, const char *unit) {
        const auto [low, high] = std::minmax_element(blocks.begin(), blocks.end());
        std::printf("  %-22s lowest %8.3f%s, highest %8.3f%s\n", what, *low, unit, *high, unit);
    };
    const double m_ours = median(ours), m_theirs = median(theirs);
    std::printf("exchanges: %zu each, interleaved in %d blocks of %d (pty, libmodbus server)\n", ours.size(), blocks,
                per_block);
    std::printf("median exchange, varnek:    %8.1f us  (failed: %d)\n", m_ours, ours_bad);
    std::printf("median exchange, libmodbus: %8.1f us  (failed: %d)\n", m_theirs, theirs_bad);
    std::printf("ratio varnek/libmodbus:     %8.3f  (goal <= 1.2)\n", m_ours / m_theirs);
    std::printf("spread of the %d block medians:\n", blocks);
    spread("varnek", ours_blocks, " us");
    spread("libmodbus", theirs_blocks, " us");
    spread("ratio", ratios, "");
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        std::printf("load average (1 min) at the end: %.2f\n", load[0]);
    // A single failed exchange on either side makes the run fail, since its time does not stand
    // for a completed read.
    return ours_bad || theirs_bad ? 1 : 0;
}
