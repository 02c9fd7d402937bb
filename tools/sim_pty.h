#pragma once

#include "tools/sim_line.h"

// A new pseudo-terminal to serve on (POSIX systems only). A master opens its path() like any serial device.
std::unique_ptr<Line> open_pty_line(QString &error);
