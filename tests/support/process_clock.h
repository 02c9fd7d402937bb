#pragma once

#include <time.h>

// Processor time this process has used so far, in seconds: what a spinning loop shows and an idle one does not.
inline double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
