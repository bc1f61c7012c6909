#pragma once
// Process-wide allocation counters.  Every recorded allocation or release of
// the pools and allocators of this area lands here; Python can add its own
// events.  All four counters are lock-free atomics and wrap modulo 2^64.
#include <cstdint>

namespace kavil::memory {

void recordAllocation(uint64_t bytes) noexcept;
void recordRelease(uint64_t bytes) noexcept;

uint64_t getGlobalAllocationCount() noexcept;
uint64_t getGlobalDeallocationCount() noexcept;
uint64_t getGlobalCurrentBytes() noexcept;
uint64_t getGlobalPeakBytes() noexcept;
void trackAllocEvent(uint64_t bytes) noexcept;
void trackFreeEvent(uint64_t bytes) noexcept;
// Zeroes the four counters one after another (not as one atomic step).
void resetGlobalMemoryStats() noexcept;
// Same value as getGlobalAllocationCount.
uint64_t getSlabAllocatorDiagnosticCount() noexcept;

}  // namespace kavil::memory
