#pragma once

#include <cstdint>
#include <vector>

#include <sys/mman.h>

// A long log's columns are reserved once and then filled from front to back: in large pages, a million rows
// cost the system a few dozen page faults instead of tens of thousands. Only advice, which the system may not
// take; call it right after a reserve, before the new room is written to.
template <typename T> void advise_large_pages(std::vector<T> &column)
{
    constexpr std::uintptr_t large_page = 2 << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(column.data());
    const std::uintptr_t first = (begin + large_page - 1) & ~(large_page - 1);
    const std::uintptr_t last = (begin + column.capacity() * sizeof(T)) & ~(large_page - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}
