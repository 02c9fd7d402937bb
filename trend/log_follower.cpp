#include "trend/log_follower.h"

#include <QFileInfo>

namespace {

// Often enough that a row missed by the watch still shows within a second, rare enough to cost nothing.
constexpr int check_interval_ms = 500;

} // namespace

LogFollower::LogFollower(const QString &path, QObject *parent) : LogFollower(QStringList{path}, parent) {}

LogFollower::LogFollower(const QStringList &paths, QObject *parent) : QObject(parent), log_reader(paths)
{
    log_reader.follow_later_files();
    // Children, so that a test can find the watch and hold it still to see the timer bring rows alone.
    watcher.setParent(this);
    timer.setParent(this);
    timer.setInterval(check_interval_ms);
    connect(&timer, &QTimer::timeout, this, &LogFollower::look);
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, &LogFollower::look);
    // A replaced or re-created file drops out of the file watch; its folder still tells.
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &LogFollower::look);
}

void LogFollower::start()
{
    log_reader.read_more();
    const QString path = log_reader.current_file();
    watcher.addPath(path);
    watcher.addPath(QFileInfo(path).absolutePath());
    timer.start();
}

void LogFollower::keep(std::bitset<channel_count> kept)
{
    log_reader.keep(kept);
    if (timer.isActive() && log_reader.readings() != kept)
        look();
}

void LogFollower::watch_current_file()
{
    const QString path = log_reader.current_file();
    if (watcher.files().contains(path) || !QFileInfo::exists(path))
        return;
    // After midnight the next day's file is the one that grows; the day before's is done with.
    if (!watcher.files().isEmpty())
        watcher.removePaths(watcher.files());
    watcher.addPath(path);
}

void LogFollower::look()
{
    watch_current_file();
    try {
        const bool changed_now = log_reader.read_more();
        watch_current_file();
        if (log_reader.restarted())
            ++restart_count;
        const bool recovered = !last_problem.isEmpty();
        last_problem.clear();
        if (changed_now || recovered)
            emit changed();
    } catch (const LogError &error) {
        const QString problem_now = QString::fromUtf8(error.what());
        if (problem_now != last_problem) {
            last_problem = problem_now;
            emit failed();
        }
    }
}
