#pragma once

// What the benchmarks that run the whole monitor window share: the window offscreen, its value labels, its poll
// cycle, and the rows of its log.
#include "bench/bench_stats.h"
#include "tests/support/sim_process.h"
#include "tests/support/window_probe.h"
#include "ui/monitor_window.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

// Before the application object: the figures are the program's own work, not a display server's.
inline void default_to_offscreen()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The monitor window, shown, polling a varnek-sim of its own (started with `sim_arguments`) and logging into a
// temporary folder. window is null when the simulator did not come up; the reason has been printed.
struct MonitorRun {
    MonitorRun(const QStringList &sim_arguments, int n_seconds) : sim(QStringLiteral(VARNEK_SIM_PATH), sim_arguments)
    {
        if (sim.path().isEmpty()) {
            std::fprintf(stderr, "varnek-sim: %s\n", qPrintable(sim.error()));
            return;
        }
        // Through a name of the run's own, as an adapter has one: once the simulator is gone, the window's
        // reopening finds nothing there rather than whatever pty gets the simulator's number next.
        if (!QFile::link(sim.path(), device)) {
            std::fprintf(stderr, "cannot link %s to %s\n", qPrintable(device), qPrintable(sim.path()));
            return;
        }
        window = monitor_on(device, folder.path(), n_seconds);
        if (window)
            window->show();
    }

    // The adapter is pulled out: the line hangs up and its device name goes.
    void pull_out()
    {
        sim.stop();
        QFile::remove(device);
    }

    SimProcess sim;
    QTemporaryDir folder;
    const QString device = folder.filePath(QStringLiteral("ttySIM"));
    std::unique_ptr<TWLMonitorRaw> window;
};

// One poll cycle, as the window's timer runs it, and the window showing it.
inline void poll(TWLMonitorRaw &window)
{
    poll_now(window);
}

inline QLabel *value_label(TWLMonitorRaw &window, int row)
{
    auto *grid = window.centralWidget()->findChild<QGridLayout *>();
    return qobject_cast<QLabel *>(grid->itemAtPosition(row, 1)->widget());
}

// Data rows in the run's log in `folder` (lines after the header); read through a fixed buffer, so counting
// does not change the process's memory figures.
inline long long log_rows(const QString &folder)
{
    const QStringList names = QDir(folder).entryList({QStringLiteral("TWL_Log_*.csv")}, QDir::Files);
    if (names.size() != 1)
        return -1;
    QFile file(QDir(folder).filePath(names.first()));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    long long lines = 0;
    char buffer[65536];
    for (qint64 got; (got = file.read(buffer, sizeof buffer)) > 0;)
        lines += std::count(buffer, buffer + got, '\n');
    return lines - 1;
}
