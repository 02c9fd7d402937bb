#include "app/quit_signals.h"

#include <QCoreApplication>

QuitSignals::QuitSignals()
{
    // A hang-up ends the monitor like any other signal: nobody is left to watch its window.
    connect(&signals_, &ProcessSignals::terminate, this, &QuitSignals::quit);
    connect(&signals_, &ProcessSignals::hangup, this, &QuitSignals::quit);
}

void QuitSignals::set_window(QWidget *window)
{
    this->window = window;
}

void QuitSignals::quit()
{
    if (window) {
        window->close();
        return;
    }
    // No window yet, so nothing is open that needs closing. Ending every event loop cancels the start-up's
    // dialog that is up now, and each later one returns at once as if cancelled, so the sequence ends where a
    // Cancel ends it.
    QCoreApplication::exit(0);
}
