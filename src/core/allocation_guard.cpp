// Process memory limit: physical memory, RLIMIT_AS and the cgroup limit.
#include "kavil/core/allocation_guard.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>
#include <limits>
#include <new>
#include <string>

#include "kavil/core/cgroup_limit.hpp"
#include "memory_limit_override.hpp"

namespace kavil {

namespace {

std::atomic<uint64_t> limitOverride{0};    // 0: none
std::atomic<bool> forkedSinceRead{false};  // set in a forked child, which may run under another limit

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

// 512 B, 1.5 kB, 40.0 PB: decimal units, one decimal, in no locale.
std::string byteSize(uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    size_t unit = 0;
    for (; value >= 999.95 && unit + 1 < std::size(kUnits); value /= 1000) ++unit;
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1).ptr;
    std::string out = bytes == std::numeric_limits<uint64_t>::max() ? "over " : "";
    return out.append(buf, end).append(" ").append(kUnits[unit]);
}

}  // namespace

uint64_t memoryLimitBytes() {
    if (const uint64_t forced = limitOverride.load(std::memory_order_relaxed)) return forced;
    // Atomics rather than a mutex: a fork taken while another thread held a
    // lock here would leave the child unable to take it.  A fork handler
    // rather than comparing process ids: getpid is a system call, on hot paths.
    static std::atomic<uint64_t> limit{[] {
        ::pthread_atfork(nullptr, nullptr, [] { forkedSinceRead.store(true, std::memory_order_relaxed); });
        return readMemoryLimit();
    }()};
    if (forkedSinceRead.load(std::memory_order_relaxed)) {
        forkedSinceRead.store(false, std::memory_order_relaxed);
        limit.store(readMemoryLimit());
    }
    return limit.load(std::memory_order_relaxed);
}

void guardAllocation(uint64_t bytes) {
    if (bytes > memoryLimitBytes()) throw std::bad_alloc();
}

void guardAllocation(uint64_t bytes, std::string_view what) {
    const uint64_t limit = memoryLimitBytes();
    if (bytes <= limit) return;
    throw AllocationRefused(std::string(what) + ": " + byteSize(bytes) + " needed, more than the " + byteSize(limit) +
                            " available");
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
