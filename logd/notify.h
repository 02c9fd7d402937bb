#pragma once

#include <QString>

#include <chrono>

// The supervisor's side of the run, through sd_notify: a no-op when no supervisor listens (NOTIFY_SOCKET unset).
namespace notify {

// The program is polling.
void ready();
// A status line the supervisor shows ("3 of 4 instruments answering").
void status(const QString &text);
// The program is alive; send at least every watchdog_interval() / 2.
void watchdog();
void stopping();
// A new configuration is being taken in; ready() follows.
void reloading();
// The supervisor's watchdog time, or zero when it keeps none.
std::chrono::microseconds watchdog_interval();

} // namespace notify
