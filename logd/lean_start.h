#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <malloc.h>

// The logger's process-wide choices, made before QCoreApplication exists. Either stays the administrator's where
// the environment already makes it.
inline void make_lean_start()
{
    // Each bus thread would otherwise get a malloc arena of its own for the few small blocks a poll needs; one
    // shared arena is less resident memory and, at a poll every second or more, no contention.
    if (!qEnvironmentVariableIsSet("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 1);
    // Qt's own event loop does all a daemon needs; the GLib one only touches more of that library's pages.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}
