#include "app/startup.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Lets the desktop tie the window to the installed menu entry and its icon; a build that is not
    // installed simply has no themed icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("varnek"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("varnek")));
    return run_startup();
}
