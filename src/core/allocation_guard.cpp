// Process memory limit: physical memory, RLIMIT_AS and the cgroup limit.
#include "kavil/core/allocation_guard.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "kavil/core/cgroup_limit.hpp"
#include "kavil/core/owner_process.hpp"
#include "memory_limit_override.hpp"

namespace kavil {

namespace {

std::atomic<uint64_t> limitOverride{0};  // 0: none

uint64_t readMemoryLimit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    uint64_t physical = UINT64_MAX;
    if (pages > 0 && pageSize > 0 &&
        __builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(pageSize), &physical))
        physical = UINT64_MAX;
    uint64_t limit = physical;
    rlimit as{};
    if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
        limit = std::min<uint64_t>(limit, as.rlim_cur);
    return std::min(limit, cgroupLimit());
}

}  // namespace

uint64_t memoryLimitBytes() {
    if (const uint64_t forced = limitOverride.load(std::memory_order_relaxed)) return forced;
    // Atomics rather than a mutex: a fork taken while another thread held a
    // lock here would leave the child unable to take it.
    static OwnerProcess reader;
    static std::atomic<uint64_t> limit{readMemoryLimit()};
    if (!reader.isCurrent()) {
        limit.store(readMemoryLimit());
        reader.takeOver();
    }
    return limit.load();
}

void guardAllocation(uint64_t bytes) {
    if (bytes > memoryLimitBytes()) throw std::bad_alloc();
}

void guardAllocation(uint64_t count, uint64_t elementSize, uint64_t pythonNumbers, uint64_t pythonLists) {
    uint64_t data, numbers, lists, total;
    if (__builtin_mul_overflow(count, elementSize, &data) ||
        __builtin_mul_overflow(pythonNumbers, kPythonNumberBytes, &numbers) ||
        __builtin_mul_overflow(pythonLists, kPythonListBytes, &lists) ||
        __builtin_add_overflow(data, numbers, &total) || __builtin_add_overflow(total, lists, &total))
        throw std::bad_alloc();
    guardAllocation(total);
}

void guardGrowth(uint64_t heldBytes, uint64_t count, uint64_t elementSize) {
    uint64_t added, total;
    if (__builtin_mul_overflow(count, elementSize, &added) || __builtin_add_overflow(heldBytes, added, &total))
        throw std::bad_alloc();
    guardAllocation(total);
}

void setMemoryLimitForTesting(uint64_t bytes) noexcept { limitOverride.store(bytes, std::memory_order_relaxed); }

}  // namespace kavil
