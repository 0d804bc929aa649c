// SPDX-License-Identifier: BSD-3-Clause
#include "countingallocator.h"

#include <cstddef>

// glibc's own entry points, which the definitions below stand in front of.
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
}

namespace {
// Each thread has its own flag and count, so no lock is needed and other threads' allocations stay
// out.
thread_local bool counting = false;
thread_local std::uint64_t count = 0;

void noteAllocation()
{
    if (counting)
        ++count;
}
} // namespace

namespace CountingAllocator {
void setCounting(bool on)
{
    // The count is not reset, so callers subtract an earlier reading.
    counting = on;
}

std::uint64_t allocations()
{
    return count;
}
} // namespace CountingAllocator

extern "C" {
void *malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    // The parameter count hides the thread's counter here; noteAllocation() still reaches the
    // right one.
    noteAllocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size)
{
    // Counts as one allocation even if the block grows in place.
    noteAllocation();
    return __libc_realloc(pointer, size);
}
}
