// SPDX-License-Identifier: BSD-3-Clause
#ifndef COUNTINGALLOCATOR_H
#define COUNTINGALLOCATOR_H

#include <cstdint>

// Counts the heap allocations made on the calling thread while counting is
// on; Qt's containers allocate with malloc, so malloc is what is counted.
namespace CountingAllocator {
void setCounting(bool on);
std::uint64_t allocations();
} // namespace CountingAllocator

#endif // COUNTINGALLOCATOR_H
