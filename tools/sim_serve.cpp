/*
 * Runs the serving loop: bytes from the line pass through a RequestScanner, each whole request is
 * matched to a slave by its address byte, and the reply goes out as a series of timed writes. Each
 * slave keeps its own place in its schedule and its own reading step, while one total decides when
 * to stop. Everything happens in turn on the calling thread, so a slow reply delays the requests
 * behind it.
 */
#include "tools/sim_serve.h"

#include <QTextStream>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Three decimals keep microseconds visible: 1041667 ns reads 1.042.
QString millis(Clock::duration d)
{
    return QString::number(std::chrono::duration<double, std::milli>(d).count(), 'f', 3);
}

} // namespace

void serve(Line &line, const ServeConfig &config)
{
    QTextStream err(stderr);
    const bool verbose = config.chatter == Chatter::Verbose;
    const Clock::time_point started = Clock::now();
    RequestScanner scanner;
    struct Slave {
        // Points into the caller's config, which must stay unchanged while serve() runs.
        const SlaveConfig *config;
        QByteArray monitor_request;
        std::uint64_t handled = 0;
        // Faults are for the monitor's own read: each one takes the next entry of the schedule.
        std::uint64_t monitor_reads = 0;
    };
    std::map<std::uint8_t, Slave> slaves;
    for (const SlaveConfig &slave : config.slaves)
        slaves[slave.address] = Slave{&slave, read_request_bytes(slave.address)};
    std::uint64_t handled = 0;
    std::optional<Clock::time_point> first_request;

    while (config.count == 0 || handled < config.count) {
        QByteArray ignored;
        const QList<QByteArray> requests = scanner.feed(line.read(-1), verbose ? &ignored : nullptr);
        const Clock::time_point arrived = Clock::now();
        if (!ignored.isEmpty())
            err << "varnek-sim: " << millis(arrived - started) << " ms: ignored " << ignored.size()
                << (ignored.size() == 1 ? " byte: " : " bytes: ") << ignored.toHex(' ') << Qt::endl;

        for (const QByteArray &request : requests) {
            // One read can complete several requests; those beyond the count are left unanswered.
            if (config.count != 0 && handled >= config.count)
                break;
            const auto found = slaves.find(std::uint8_t(request[0]));
            if (found == slaves.end()) {
                if (verbose)
                    err << "varnek-sim: " << millis(arrived - started) << " ms: request for slave "
                        << std::uint8_t(request[0]) << ", not answered: " << request.toHex(' ') << Qt::endl;
                // A request for another address neither counts towards the limit nor starts the
                // profiles' clock.
                continue;
            }
            // Taken when this request's turn comes, not when its bytes arrived, so a second
            // request from the same read is timed after the first reply.
            const Clock::time_point start = Clock::now();
            Slave &slave = found->second;
            const SlaveConfig &own = *slave.config;
            // The match is byte for byte: a function-3 read of another range is served as a plain
            // slave request, without faults.
            const bool monitor_read = request == slave.monitor_request;
            // The counter wraps over the schedule, which must not be empty: with three entries,
            // the fifth read has index 4 and takes entry 1.
            const Fault fault =
                monitor_read ? own.schedule[qsizetype(slave.monitor_reads++ % std::uint64_t(own.schedule.size()))]
                             : Fault::Ok;
            // The step counts each request this slave handled, whoever sent it, so other masters'
            // reads move the drift on too.
            Readings readings = own.values ? *own.values : simulated_readings(own.seed, slave.handled);
            if (!first_request)
                first_request = start;
            // Profiles come last and so override both fixed and simulated values for their
            // channels.
            for (const Profile &profile : own.profiles)
                readings[profile.channel] =
                    profile.value_at(std::chrono::duration<double>(start - *first_request).count());
            ++slave.handled;
            const QByteArray reply =
                monitor_read ? sim_reply(readings, fault, own.address) : slave_answer(request, readings);
            // Every write is timed from the request, not from the write before it, so sleeps that overshoot
            // do not add up over a paced reply.
            for (const Emission &emission : reply_plan(reply, fault, config.timing)) {
                std::this_thread::sleep_until(start + emission.at);
                line.write(emission.bytes);
            }
            ++handled;
            if (verbose) {
                const Clock::time_point done = Clock::now();
                err << "varnek-sim: " << millis(start - started) << " ms: request " << handled << ": ";
                if (slaves.size() > 1)
                    err << "slave " << own.address << ", ";
                if (monitor_read)
                    err << fault_name(fault);
                else
                    err << request.toHex(' ');
                if (reply.isEmpty())
                    err << ", nothing sent" << Qt::endl;
                else
                    err << ", " << reply.size() << " bytes, the last " << millis(done - start)
                        << " ms after the request: " << reply.toHex(' ') << Qt::endl;
            }
        }
    }
    // Reached once the count is met; a LineError leaves the function without it.
    line.finish();
    if (config.chatter != Chatter::Quiet)
        err << "varnek-sim: handled " << handled << " requests" << Qt::endl;
}
