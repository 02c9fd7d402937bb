#include "app/startup.h"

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

    std::optional<DeadDisplayExit> dead_display_exit(std::in_place, arguments);
    QApplication app(argc, argv);
    dead_display_exit.reset();
    // Lets the desktop tie the window to the installed menu entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("varnek"));
    return run_startup();
}
