// What any program on varnek-logd's libraries pays before it does any work: it starts as the logger starts (one
// malloc arena, Qt's own event loop), runs an empty event loop for a while and then stops itself (SIGSTOP), so
// that bench_logd can read its peak and its mappings while it still exists. Built once per set of libraries
// (bench/CMakeLists.txt); it calls nothing of them, so what it holds is what loading them and starting Qt costs.
// Usage: logd_floor [milliseconds, default 1000]
#include "logd/lean_start.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdlib>

int main(int argc, char *argv[])
{
    // The logger's own start-up choices, so the floor is the floor of the logger and not of Qt's defaults.
    make_lean_start();
    QCoreApplication app(argc, argv);
    const int ms = argc > 1 ? std::atoi(argv[1]) : 1000;
    QTimer::singleShot(ms > 0 ? ms : 1000, &app, &QCoreApplication::quit);
    app.exec();
    std::raise(SIGSTOP);
    return 0;
}
