// varnek-logd under a site's load: 32 instruments on 8 buses (a paced varnek-sim on a pty per bus, slaves 1-4,
// slave 4 silent), every 5 s. Prints the daemon's processor time, its resident memory over the run and where it
// goes at the end (from /proc/PID/smaps), how close the healthy polls keep to their schedule, and the rows lost.
// With "mqtt" the daemon also publishes every reading to a mosquitto on loopback started here; with "mqtt-tls"
// over TLS, trusting a CA made here.
// With "floor" it measures what the logger's libraries cost before the logger does anything: logd_floor built
// on Qt alone, on the stack without MQTT and on exactly the logger's libraries, each started as the logger starts
// and stopped after a second of an empty event loop, beside the logger itself at this load without and with MQTT,
// RUNS times each; it prints every peak, and where the memory is, library by library, against the floor.
// Usage: bench_logd [seconds, default 600] [mqtt | mqtt-tls]
//        bench_logd floor [runs, default 5] [seconds of the logger, default 60]
#include "bench/bench_stats.h"
#include "tests/support/sim_process.h"
#ifdef VARNEK_BENCH_MQTT
#include "tests/support/mqtt_broker.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTime>

#include <cmath>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

constexpr int bus_count = 8;
constexpr int per_bus = 4;
constexpr int interval_s = 5;

// The fields of /proc/PID/stat after the command name, which may hold spaces: the first is field 3, the state.
QList<QByteArray> stat_fields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2).split(' ');
}

// Processor seconds (user + system) of process `pid`, from /proc: utime and stime are fields 14 and 15.
double cpu_seconds(qint64 pid)
{
    const QList<QByteArray> fields = stat_fields(pid);
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

long long rss_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

struct Use {
    long long rss = 0, own = 0;
};
using Breakdown = std::map<QString, Use>;

// Where the resident memory of process `pid` is, from its smaps: each mapping's resident KiB and the part the
// process has written itself (its heap and stacks, the libraries' relocated tables: pages no other process can
// share, whatever else runs), put in the group a reader can act on. Thread stacks are the writable
// mappings right behind a guard page; malloc's arenas of the threads are its 64 MiB-aligned heaps.
Breakdown memory_breakdown(qint64 pid)
{
    Breakdown groups;
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        return groups;
    const auto group_of = [](const QByteArray &path) -> QString {
        const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
        if (name.startsWith("libQt6"))
            return QStringLiteral("Qt (libQt6Core, libQt6SerialPort)");
        if (name.startsWith("libicu"))
            return QStringLiteral("ICU, loaded by Qt");
        for (const char *dep : {"libglib", "libpcre2", "libdouble-conversion", "libb2", "libgomp", "libz.", "libzstd"})
            if (name.startsWith(dep))
                return QStringLiteral("Qt's other libraries (GLib, PCRE2, zlib, zstd, BLAKE2 with OpenMP, ...)");
        for (const char *dep : {"libssl", "libcrypto", "libmosquitto"})
            if (name.startsWith(dep))
                return QStringLiteral("MQTT and TLS (libmosquitto, libssl, libcrypto)");
        for (const char *dep : {"libsystemd", "libgcrypt", "libgpg-error", "liblz4", "liblzma", "libcap", "libudev"})
            if (name.startsWith(dep))
                return QStringLiteral("libsystemd and its libraries (libudev with QtSerialPort)");
        for (const char *dep : {"libc.", "libm.", "libstdc++", "libgcc_s", "ld-linux"})
            if (name.startsWith(dep))
                return QStringLiteral("C and C++ runtime");
        if (name == "varnek-logd" || name.startsWith("logd_floor"))
            return QStringLiteral("the program itself");
        return QStringLiteral("locale and other files");
    };
    QString group;
    bool guard_before = false;
    bool guard = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields[0].contains('-') && !fields[0].endsWith(':')) {
            const QList<QByteArray> range = fields[0].split('-');
            const qulonglong start = range[0].toULongLong(nullptr, 16);
            const qulonglong size = range[1].toULongLong(nullptr, 16) - start;
            const QByteArray path = fields.size() >= 6 ? fields[5] : QByteArray();
            guard_before = guard;
            guard = fields[1] == "---p" && size == 4096 && path.isEmpty();
            if (path == "[heap]")
                group = QStringLiteral("malloc: the main heap");
            else if (path == "[stack]")
                group = QStringLiteral("the main thread's stack");
            else if (path.startsWith('['))
                group = QStringLiteral("locale and other files");
            else if (!path.isEmpty())
                group = group_of(path);
            else if (fields[1] == "rw-p" && guard_before)
                group = QStringLiteral("the other threads' stacks");
            else if (fields[1] == "rw-p" && start % (64ULL << 20) == 0)
                group = QStringLiteral("malloc: the threads' arenas");
            else
                group = QStringLiteral("other anonymous memory");
            continue;
        }
        if (fields.size() < 2)
            continue;
        if (fields[0] == "Rss:")
            groups[group].rss += fields[1].toLongLong();
        else if (fields[0] == "Private_Dirty:")
            groups[group].own += fields[1].toLongLong();
    }
    return groups;
}

void print_memory_breakdown(const Breakdown &groups)
{
    std::vector<std::pair<QString, Use>> sorted(groups.begin(), groups.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.second.rss > b.second.rss; });
    Use total;
    std::printf("where the resident memory is at the end (KiB resident / of which written by the daemon):\n");
    for (const auto &[name, use] : sorted) {
        std::printf("  %6lld / %6lld  %s\n", use.rss, use.own, qPrintable(name));
        total.rss += use.rss;
        total.own += use.own;
    }
    std::printf("  %6lld / %6lld  in all\n", total.rss, total.own);
}

// The 1-, 5- and 15-minute load averages, for figures taken on a shared machine.
QString load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

long long peak_rss_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

struct LogdRun {
    long long peak = 0;
    Breakdown where;
};

// varnek-logd at the load for `seconds` after its first round, without MQTT or with `mode` "mqtt" or "mqtt-tls";
// with `report`, every figure printed as it comes.
std::optional<LogdRun> run_logd(long long seconds, const QByteArray &mode, bool report)
{
    const bool mqtt = mode == "mqtt" || mode == "mqtt-tls";
    QTemporaryDir tmp;
    QString config;
#ifdef VARNEK_BENCH_MQTT
    // Over TLS the broker holds a server certificate from a CA of the benchmark's own, which the daemon trusts.
    const QString certificates = tmp.filePath("ca");
    if (mode == "mqtt-tls") {
        QDir().mkpath(certificates);
        if (const QString failure = make_test_certificates(certificates); !failure.isEmpty()) {
            std::fprintf(stderr, "no certificates: %s\n", qPrintable(failure));
            return std::nullopt;
        }
    }
    MqttBroker broker(mode == "mqtt-tls" ? QStringLiteral("cafile %1/ca.crt\ncertfile %1/ca-server.crt\n"
                                                          "keyfile %1/ca-server.key\n")
                                               .arg(certificates)
                                         : QString());
    if (mqtt) {
        if (!broker.start()) {
            std::fprintf(stderr, "mosquitto did not start: %s\n", qPrintable(broker.error()));
            return std::nullopt;
        }
        config += QStringLiteral("[mqtt]\nhost = 127.0.0.1\nport = %1\n").arg(broker.port());
        if (mode == "mqtt-tls")
            config += QStringLiteral("ca_file = %1/ca.crt\n").arg(certificates);
        config += QLatin1Char('\n');
    }
#else
    if (mqtt) {
        std::fprintf(stderr, "bench_logd was built without the MQTT test support\n");
        return std::nullopt;
    }
#endif

    std::vector<std::unique_ptr<SimProcess>> sims;
    QStringList healthy;
    for (int b = 0; b < bus_count; ++b) {
        sims.push_back(std::make_unique<SimProcess>(
            QStringLiteral(VARNEK_SIM_PATH), QStringList{"--address", "1-4", "--fault", "4:silence", "--pace",
                                                         "--pace-request", "--seed", QString::number(b * 10 + 1)}));
        if (sims.back()->path().isEmpty()) {
            std::fprintf(stderr, "varnek-sim did not start: %s\n", qPrintable(sims.back()->error()));
            return std::nullopt;
        }
        for (int a = 1; a <= per_bus; ++a) {
            const QString name = QStringLiteral("bus%1-slave%2").arg(b).arg(a);
            const QString folder = tmp.filePath(name);
            QDir().mkpath(folder);
            config += QStringLiteral("[instrument %1]\nport = %2\naddress = %3\ninterval = %4\nfolder = %5\n")
                          .arg(name, sims.back()->path())
                          .arg(a)
                          .arg(interval_s)
                          .arg(folder);
            if (a != per_bus)
                healthy << name;
        }
    }
    QFile file(tmp.filePath("logd.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        return std::nullopt;
    file.close();

    QProcess logd;
    logd.setProcessChannelMode(QProcess::SeparateChannels);
    logd.start(QStringLiteral(VARNEK_LOGD_PATH), {"--config", file.fileName(), "--verbose"});
    if (!logd.waitForStarted(10000))
        return std::nullopt;
    const qint64 pid = logd.processId();

    // Each healthy instrument's poll times, to the millisecond, from the --verbose lines.
    QMap<QString, std::vector<qint64>> polls;
    long long rows_written = 0, lost_rows = 0, healthy_silences = 0;
    QByteArray pending;
    const auto take_lines = [&] {
        pending += logd.readAllStandardError();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            const QStringList parts = line.split(' ');
            if (parts.size() < 3 || !parts[0].endsWith(':'))
                continue;
            const QString name = parts[0].chopped(1);
            const QTime at = QTime::fromString(parts[1], "HH:mm:ss.zzz");
            if (!at.isValid() || !healthy.contains(name))
                continue;
            if (line.endsWith("row written")) {
                ++rows_written;
                std::vector<qint64> &times = polls[name];
                qint64 ms = at.msecsSinceStartOfDay();
                while (!times.empty() && ms < times.back())
                    ms += 86400000; // past midnight
                times.push_back(ms);
            } else if (line.contains("row lost")) {
                ++lost_rows;
            } else {
                ++healthy_silences;
            }
        }
    };

    // Start-up costs are not the steady state: measure from the first full round on.
    QElapsedTimer wall;
    wall.start();
    while (wall.elapsed() < (interval_s + 3) * 1000)
        if (logd.waitForReadyRead(500))
            take_lines();
    const double cpu_start = cpu_seconds(pid);
    const QString load_before = load_average();
    wall.restart();
    std::vector<double> rss;
    qint64 next_sample = 0;
    while (wall.elapsed() < seconds * 1000) {
        if (logd.waitForReadyRead(500))
            take_lines();
        if (wall.elapsed() >= next_sample) {
            rss.push_back(double(rss_kib(pid)));
            next_sample += 10000;
        }
    }
    const double cpu = cpu_seconds(pid) - cpu_start;
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const long long peak = peak_rss_kib(pid);
    const QString load_after = load_average();
    LogdRun run{peak, memory_breakdown(pid)};
    const qint64 stopped_at = QTime::currentTime().msecsSinceStartOfDay();
    ::kill(pid_t(pid), SIGTERM);
    logd.waitForFinished(30000);
    take_lines();

    // A poll keeps its schedule when it ends within 100 ms of where the interval puts it: its instrument's
    // polls are one interval apart, at the phase most of them keep (the median), so a first poll slowed by the
    // start does not count against every later one.
    long long on_time = 0, healthy_polls = 0, expected = 0;
    std::vector<double> deviations;
    const qint64 interval_ms = interval_s * 1000;
    for (const QString &name : healthy) {
        const std::vector<qint64> &times = polls[name];
        if (times.empty())
            continue;
        qint64 end = stopped_at;
        while (end < times.front())
            end += 86400000;
        expected += (end - times.front()) / interval_ms + 1;
        const auto slot = [&](qint64 t) { return (t - times.front() + interval_ms / 2) / interval_ms; };
        std::vector<double> phases;
        for (const qint64 t : times)
            phases.push_back(double(t - slot(t) * interval_ms));
        const double phase = median(phases);
        for (const qint64 t : times) {
            const double deviation = std::fabs(double(t - slot(t) * interval_ms) - phase);
            deviations.push_back(deviation);
            on_time += deviation <= 100;
            ++healthy_polls;
        }
    }
    if (!report)
        return run;
    print_memory_breakdown(run.where);
    long long rows = 0;
    for (const QString &name : healthy) {
        const QDir dir(tmp.filePath(name));
        for (const QString &log : dir.entryList({"TWL_Log_*.csv"}, QDir::Files)) {
            QFile f(dir.filePath(log));
            if (f.open(QIODevice::ReadOnly))
                rows += f.readAll().count("\r\n") - 1;
        }
    }
    std::printf("varnek-logd: %d instruments on %d buses every %d s, slave %d of each bus silent, %s, %.0f s "
                "measured\n",
                bus_count * per_bus, bus_count, interval_s, per_bus,
                mode == "mqtt-tls" ? "publishing over TLS to a mosquitto on loopback"
                : mqtt             ? "publishing to a mosquitto on loopback"
                                   : "no MQTT",
                elapsed);
    std::printf("load average     %s before, %s after\n", qPrintable(load_before), qPrintable(load_after));
    std::printf("processor time   %.3f %% of one core\n", 100.0 * cpu / elapsed);
    std::printf("resident memory  first %.1f MiB, last %.1f MiB, max %.1f MiB (%zu samples); peak %.1f MiB\n",
                rss.front() / 1024, rss.back() / 1024, *std::max_element(rss.begin(), rss.end()) / 1024, rss.size(),
                double(peak) / 1024);
    std::printf("healthy polls    %lld, %.3f %% within 100 ms of schedule; deviation median %.1f ms, 99.9th %.1f ms, "
                "max %.1f ms\n",
                healthy_polls, 100.0 * double(on_time) / double(std::max(1LL, healthy_polls)), median(deviations),
                quantile(deviations, 0.999), *std::max_element(deviations.begin(), deviations.end()));
    std::printf("rows             %lld in the files, %lld written by the log, %lld polls due from the first on; "
                "lost rows %lld, healthy slaves silent %lld\n",
                rows, rows_written, expected, lost_rows, healthy_silences);
    return run;
}

// The state letter of process `pid` ('T' once it has stopped itself), from /proc.
char process_state(qint64 pid)
{
    const QList<QByteArray> fields = stat_fields(pid);
    return !fields.isEmpty() && !fields.front().isEmpty() ? fields.front().front() : '?';
}

// A floor program run until it has stopped itself, its peak and where its memory is read while it still exists.
std::optional<LogdRun> run_floor(const QString &program)
{
    QProcess process;
    process.start(program, {});
    if (!process.waitForStarted(10000)) {
        std::fprintf(stderr, "%s did not start: %s\n", qPrintable(program), qPrintable(process.errorString()));
        return std::nullopt;
    }
    const qint64 pid = process.processId();
    QElapsedTimer waited;
    waited.start();
    while (process_state(pid) != 'T') {
        if (process.waitForFinished(20) || waited.elapsed() > 30000) {
            std::fprintf(stderr, "%s did not stop itself\n", qPrintable(program));
            return std::nullopt;
        }
    }
    LogdRun run{peak_rss_kib(pid), memory_breakdown(pid)};
    process.kill();
    process.waitForFinished(10000);
    return run;
}

// The libraries `program` loads, by the names ldd gives them.
QStringList libraries_of(const QString &program)
{
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {program});
    ldd.waitForFinished(10000);
    QStringList names;
    for (const QByteArray &line : ldd.readAllStandardOutput().split('\n')) {
        const QByteArray name = line.trimmed().split(' ').first();
        if (!name.isEmpty() && !name.startsWith("linux-vdso"))
            names << QString::fromLocal8Bit(name.mid(name.lastIndexOf('/') + 1));
    }
    names.sort();
    return names;
}

int measure_floor(long long runs, long long seconds)
{
    struct Item {
        QString what, program;
        QByteArray mode; // of run_logd, for the logger itself
        std::vector<long long> peaks;
        Breakdown last;
    };
    std::vector<Item> items = {
        {QStringLiteral("Qt alone (QtCore)"), QStringLiteral(VARNEK_FLOOR_QT_PATH), {}, {}, {}},
        {QStringLiteral("the stack without MQTT (QtCore, QtSerialPort, libsystemd)"),
         QStringLiteral(VARNEK_FLOOR_STACK_PATH),
         {},
         {},
         {}},
        {QStringLiteral("the logger's libraries, as varnek-logd links them"),
         QStringLiteral(VARNEK_FLOOR_LOGD_PATH),
         {},
         {},
         {}},
        {QStringLiteral("varnek-logd at the load of (k), no MQTT, %1 s").arg(seconds), {}, {}, {}, {}},
    };
#ifdef VARNEK_BENCH_MQTT
    items.push_back({QStringLiteral("varnek-logd at the load of (k), MQTT, %1 s").arg(seconds), {}, "mqtt", {}, {}});
#endif
    const QStringList floor_libraries = libraries_of(QStringLiteral(VARNEK_FLOOR_LOGD_PATH));
    const QStringList logd_libraries = libraries_of(QStringLiteral(VARNEK_LOGD_PATH));
    if (floor_libraries == logd_libraries) {
        std::printf("logd_floor loads the same %lld libraries as varnek-logd (ldd)\n",
                    static_cast<long long>(logd_libraries.size()));
    } else {
        std::printf("logd_floor does not load what varnek-logd loads (ldd):\n  logd_floor:  %s\n  varnek-logd: %s\n",
                    qPrintable(floor_libraries.join(' ')), qPrintable(logd_libraries.join(' ')));
    }
    const QString load_before = load_average();
    for (long long round = 0; round < runs; ++round) {
        for (Item &item : items) {
            const std::optional<LogdRun> run =
                item.program.isEmpty() ? run_logd(seconds, item.mode, false) : run_floor(item.program);
            if (!run)
                return 1;
            item.peaks.push_back(run->peak);
            item.last = run->where;
        }
    }
    std::printf("peak resident memory (VmHWM), %lld run(s) each, in turn; load average %s before, %s after:\n", runs,
                qPrintable(load_before), qPrintable(load_average()));
    for (const Item &item : items) {
        const auto [low, high] = std::minmax_element(item.peaks.begin(), item.peaks.end());
        QStringList each;
        for (const long long kib : item.peaks)
            each << QString::number(kib);
        std::printf("  %5.1f – %5.1f MiB  %s (KiB: %s)\n", double(*low) / 1024, double(*high) / 1024,
                    qPrintable(item.what), qPrintable(each.join(' ')));
    }

    // Library by library, the last run of each: what the logger adds to its own libraries' floor.
    const Breakdown &floor_of_logd = items[2].last;
    const auto rss = [](const Breakdown &where, const QString &group) {
        const auto it = where.find(group);
        return it == where.end() ? 0LL : it->second.rss;
    };
    std::vector<QString> order;
    for (const Item &item : items)
        for (const auto &[group, use] : item.last)
            if (std::find(order.begin(), order.end(), group) == order.end())
                order.push_back(group);
    std::sort(order.begin(), order.end(),
              [&](const QString &a, const QString &b) { return rss(items[3].last, a) > rss(items[3].last, b); });
    std::printf("where it is in the last run, KiB resident: 1 Qt alone, 2 the stack without MQTT, 3 the logger's "
                "libraries, 4 varnek-logd%s; and what the logger adds to 3\n",
                items.size() > 4 ? ", 5 varnek-logd with MQTT" : "");
    std::printf("  %6s %6s %6s %6s %6s  %6s %6s\n", "1", "2", "3", "4", items.size() > 4 ? "5" : "", "4 − 3",
                items.size() > 4 ? "5 − 3" : "");
    std::vector<long long> totals(items.size(), 0);
    for (const QString &group : order) {
        std::printf(" ");
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::printf(" %6lld", rss(items[i].last, group));
            totals[i] += rss(items[i].last, group);
        }
        if (items.size() == 4)
            std::printf(" %6s", "");
        std::printf("  %+6lld", rss(items[3].last, group) - rss(floor_of_logd, group));
        if (items.size() > 4)
            std::printf(" %+6lld", rss(items[4].last, group) - rss(floor_of_logd, group));
        else
            std::printf(" %6s", "");
        std::printf("  %s\n", qPrintable(group));
    }
    std::printf(" ");
    for (const long long total : totals)
        std::printf(" %6lld", total);
    if (items.size() == 4)
        std::printf(" %6s", "");
    std::printf("  %+6lld", totals[3] - totals[2]);
    if (items.size() > 4)
        std::printf(" %+6lld", totals[4] - totals[2]);
    else
        std::printf(" %6s", "");
    std::printf("  in all\n");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Pages of a program the build has just written are dirty in the page cache until they reach the disk, and
    // smaps counts them as written by the process that maps them.
    ::sync();
    if (argc > 1 && QByteArray(argv[1]) == "floor")
        return measure_floor(count_argument(argc, argv, 2, 5), count_argument(argc, argv, 3, 60));
    const long long seconds = count_argument(argc, argv, 1, 600);
    const QByteArray mode = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    return run_logd(seconds, mode, true) ? 0 : 1;
}
