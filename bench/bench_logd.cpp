// varnek-logd under a site's load: 32 instruments on 8 buses (a paced varnek-sim on a pty per bus, slaves 1-4,
// slave 4 silent), every 5 s. Prints the daemon's processor time, its resident memory over the run, how close the
// healthy polls keep to their schedule, and the rows lost.
// Usage: bench_logd [seconds, default 600]
#include "bench/bench_stats.h"
#include "tests/support/sim_process.h"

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
#include <memory>
#include <unistd.h>

namespace {

constexpr int bus_count = 8;
constexpr int per_bus = 4;
constexpr int interval_s = 5;

// Processor seconds (user + system) of process `pid`, from /proc.
double cpu_seconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which may hold spaces; utime and stime are fields 14 and 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const long long seconds = count_argument(argc, argv, 1, 600);
    QTemporaryDir tmp;

    std::vector<std::unique_ptr<SimProcess>> sims;
    QString config;
    QStringList healthy;
    for (int b = 0; b < bus_count; ++b) {
        sims.push_back(std::make_unique<SimProcess>(
            QStringLiteral(VARNEK_SIM_PATH), QStringList{"--address", "1-4", "--fault", "4:silence", "--pace",
                                                         "--pace-request", "--seed", QString::number(b * 10 + 1)}));
        if (sims.back()->path().isEmpty()) {
            std::fprintf(stderr, "varnek-sim did not start: %s\n", qPrintable(sims.back()->error()));
            return 1;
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
        return 1;
    file.close();

    QProcess logd;
    logd.setProcessChannelMode(QProcess::SeparateChannels);
    logd.start(QStringLiteral(VARNEK_LOGD_PATH), {"--config", file.fileName(), "--verbose"});
    if (!logd.waitForStarted(10000))
        return 1;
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
    const qint64 stopped_at = QTime::currentTime().msecsSinceStartOfDay();
    ::kill(pid_t(pid), SIGTERM);
    logd.waitForFinished(30000);
    take_lines();

    // A poll keeps its schedule when it ends within 100 ms of where its instrument's first poll and the
    // interval put it.
    long long on_time = 0, healthy_polls = 0, expected = 0;
    std::vector<double> deviations;
    for (const QString &name : healthy) {
        const std::vector<qint64> &times = polls[name];
        if (times.empty())
            continue;
        qint64 end = stopped_at;
        while (end < times.front())
            end += 86400000;
        expected += (end - times.front()) / (interval_s * 1000) + 1;
        for (const qint64 t : times) {
            const qint64 since = t - times.front();
            const qint64 k = (since + interval_s * 500) / (interval_s * 1000);
            const double deviation = double(since - k * interval_s * 1000);
            deviations.push_back(std::fabs(deviation));
            on_time += std::fabs(deviation) <= 100;
            ++healthy_polls;
        }
    }
    long long rows = 0;
    for (const QString &name : healthy) {
        const QDir dir(tmp.filePath(name));
        for (const QString &log : dir.entryList({"TWL_Log_*.csv"}, QDir::Files)) {
            QFile f(dir.filePath(log));
            if (f.open(QIODevice::ReadOnly))
                rows += f.readAll().count("\r\n") - 1;
        }
    }
    std::printf("varnek-logd: %d instruments on %d buses every %d s, slave %d of each bus silent, %.0f s measured\n",
                bus_count * per_bus, bus_count, interval_s, per_bus, elapsed);
    std::printf("processor time   %.3f %% of one core\n", 100.0 * cpu / elapsed);
    std::printf("resident memory  first %.1f MiB, last %.1f MiB, max %.1f MiB (%zu samples)\n", rss.front() / 1024,
                rss.back() / 1024, *std::max_element(rss.begin(), rss.end()) / 1024, rss.size());
    std::printf("healthy polls    %lld, %.3f %% within 100 ms of schedule; deviation median %.1f ms, 99.9th %.1f ms, "
                "max %.1f ms\n",
                healthy_polls, 100.0 * double(on_time) / double(std::max(1LL, healthy_polls)), median(deviations),
                quantile(deviations, 0.999), *std::max_element(deviations.begin(), deviations.end()));
    std::printf("rows             %lld in the files, %lld written by the log, %lld polls due from the first on; "
                "lost rows %lld, healthy slaves silent %lld\n",
                rows, rows_written, expected, lost_rows, healthy_silences);
    return 0;
}
