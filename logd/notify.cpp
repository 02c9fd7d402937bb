/*
 * Sends life-cycle steps to the supervisor through sd_notify and, independently of it, writes log
 * lines to standard error.
 */
#include "logd/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>

namespace notify {

void ready()
{
    // The 0 leaves NOTIFY_SOCKET in the environment; unsetting it here would silence every later
    // call.
    sd_notify(0, "READY=1");
}

void status(const QString &text)
{
    sd_notify(0, ("STATUS=" + text.toUtf8()).constData());
}

void watchdog()
{
    sd_notify(0, "WATCHDOG=1");
}

void stopping()
{
    sd_notify(0, "STOPPING=1");
}

void reloading()
{
    sd_notify(0, "RELOADING=1");
}

std::chrono::microseconds watchdog_interval()
{
    std::uint64_t usec = 0;
    // A failed query (negative) reads the same as no watchdog (0).
    if (sd_watchdog_enabled(0, &usec) <= 0)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(usec);
}

} // namespace notify

namespace notify {

void say(Priority priority, const QString &line)
{
    // Looked up once, at the first call; later changes to the variable go unseen.
    static const bool journal = qEnvironmentVariableIsSet("JOURNAL_STREAM");
    const QByteArray text = line.toLocal8Bit();
    // One write per line, so lines of two threads never interleave.
    if (journal)
        std::fprintf(stderr, "<%d>%s\n", int(priority), text.constData());
    else
        std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
}

} // namespace notify
