#pragma once

// What every benchmark may need: medians, its count arguments, and what the process holds.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <dirent.h>

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[std::size_t(q * double(values.size() - 1) + 0.5)];
}

// A positive whole number from argv[index], or `fallback` when it is not given.
inline long long count_argument(int argc, char *argv[], int index, long long fallback)
{
    if (argc <= index)
        return fallback;
    char *end = nullptr;
    const long long value = std::strtoll(argv[index], &end, 10);
    if (*argv[index] == '\0' || *end != '\0' || value < 1) {
        std::fprintf(stderr, "%s: want a positive whole number, not \"%s\"\n", argv[0], argv[index]);
        std::exit(2);
    }
    return value;
}

// Resident set size in KiB, from /proc/self/status.
inline long long resident_kib()
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmRSS: %lld kB", &kib) == 1)
            break;
    }
    std::fclose(status);
    return kib;
}

// Open descriptors of this process, not counting the one that lists them.
inline int open_descriptors()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count - 1;
}
