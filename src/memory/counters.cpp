/*
 * Process-wide counters track allocation and release events, live bytes and the highest live-byte
 * figure reached. recordAllocation and recordRelease feed them, and the getters read them. Every
 * update is a relaxed atomic, so each counter is exact on its own, but several reads taken
 * together are not one consistent snapshot.
 */
#include "kavil/memory/counters.hpp"

#include <atomic>

#include "atomic_max.hpp"

namespace kavil::memory {

namespace {

// Constant-initialised, so they exist (at zero) before any static constructor runs.
constinit std::atomic<uint64_t> gAllocations{0};
constinit std::atomic<uint64_t> gDeallocations{0};
constinit std::atomic<uint64_t> gCurrentBytes{0};
constinit std::atomic<uint64_t> gPeakBytes{0};

}  // namespace

void recordAllocation(uint64_t bytes) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    gCurrentBytes.fetch_add(bytes, std::memory_order_relaxed);
    // The peak is raised from a fresh read of the live total, which may already include other
    // threads' additions; releases never lower it.
    raiseToAtLeast(gPeakBytes, gCurrentBytes.load(std::memory_order_relaxed));
}

void recordRelease(uint64_t bytes) noexcept {
    gDeallocations.fetch_add(1, std::memory_order_relaxed);
    gCurrentBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

uint64_t getGlobalAllocationCount() noexcept { return gAllocations.load(std::memory_order_relaxed); }
uint64_t getGlobalDeallocationCount() noexcept { return gDeallocations.load(std::memory_order_relaxed); }
uint64_t getGlobalCurrentBytes() noexcept { return gCurrentBytes.load(std::memory_order_relaxed); }
uint64_t getGlobalPeakBytes() noexcept { return gPeakBytes.load(std::memory_order_relaxed); }

void trackAllocEvent(uint64_t bytes) noexcept { recordAllocation(bytes); }
void trackFreeEvent(uint64_t bytes) noexcept { recordRelease(bytes); }

// Each counter is zeroed by its own store, so an update running at the same time can land between
// the stores.
void resetGlobalMemoryStats() noexcept {
    gAllocations.store(0, std::memory_order_relaxed);
    gDeallocations.store(0, std::memory_order_relaxed);
    gCurrentBytes.store(0, std::memory_order_relaxed);
    gPeakBytes.store(0, std::memory_order_relaxed);
}

uint64_t getSlabAllocatorDiagnosticCount() noexcept { return getGlobalAllocationCount(); }

}  // namespace kavil::memory
