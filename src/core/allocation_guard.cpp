// Process memory limit: physical memory, RLIMIT_AS and the cgroup limit.
#include "kavil/core/allocation_guard.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <new>
#include <string>

#include "kavil/core/cgroup_limit.hpp"
#include "kavil/core/text_format.hpp"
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

// 50.4 GB: decimal units, one decimal, rounded to nearest; bytes as such
// below 1 kB; a saturated size is a lower bound.
void appendSize(std::string& out, uint64_t bytes) {
    static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1000) {
        text::appendUnsigned(out, bytes);
        out += " bytes";
        return;
    }
    if (bytes == std::numeric_limits<uint64_t>::max()) out += "over ";
    // Tenths of the unit of `scale` bytes, rounded; the unit grows while they reach 1000.0.
    const auto tenths_of = [&](uint64_t scale) {
        const uint64_t tenth = scale / 10;
        return bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
    };
    size_t unit = 0;
    uint64_t scale = 1000;
    while (unit + 1 < std::size(kUnits) && tenths_of(scale) >= 10000) {
        scale *= 1000;
        ++unit;
    }
    const uint64_t tenths = tenths_of(scale);
    text::appendUnsigned(out, tenths / 10);
    out += '.';
    text::appendUnsigned(out, tenths % 10);
    out += ' ';
    out += kUnits[unit];
}

std::string shortfallText(std::string_view what, uint64_t needed, uint64_t available) {
    std::string text(what);
    text += " needs ";
    appendSize(text, needed);
    text += ", more than the ";
    appendSize(text, available);
    text += " available";
    return text;
}

}  // namespace

AllocationRefused::AllocationRefused(std::string_view what, uint64_t needed, uint64_t available)
    : text_(shortfallText(what, needed, available)) {}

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
    if (bytes > limit) throw AllocationRefused(what, bytes, limit);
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
