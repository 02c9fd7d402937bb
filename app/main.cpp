/*
 * Stops with status 1 when missing_display() gives a reason, otherwise returns what run_startup()
 * does.
 */
#include "app/startup.h"
#include "desktop/desktop_startup.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (const std::optional<QString> why = missing_display(arguments)) {
        std::fprintf(stderr, "varnek: %s\n", why->toLocal8Bit().constData());
        return 1;
    }

    // Spans only the QApplication constructor and is gone before the start-up runs.
    std::optional<DeadDisplayExit> dead_display_exit(std::in_place, arguments, "varnek");
    QApplication app(argc, argv);
    dead_display_exit.reset();
    return run_startup();
}
