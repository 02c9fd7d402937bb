#pragma once

#include <QString>

#include <chrono>
#include <functional>

// The supervisor's side of the run, through sd_notify: a no-op when no supervisor listens (NOTIFY_SOCKET unset).
namespace notify {

// The program is polling.
void ready();
// A status line the supervisor shows ("3 of 4 answering").
void status(const QString &text);
// The program is alive; send at least every watchdog_interval() / 2.
void watchdog();
void stopping();
// A new configuration is being taken in; ready() follows.
void reloading();
// The supervisor's watchdog time, or zero when it keeps none.
std::chrono::microseconds watchdog_interval();

// A journal line's priority, as sd-daemon.h numbers them.
enum class Priority { Critical = 2, Error = 3, Warning = 4, Info = 6, Debug = 7 };
// Where a line for the journal goes.
using Say = std::function<void(Priority priority, const QString &line)>;
// Writes `line` to standard error, under systemd with its priority's "<N>" prefix (SD_WARNING and the rest),
// which the journal takes and strips; from a shell without it.
void say(Priority priority, const QString &line);

} // namespace notify
