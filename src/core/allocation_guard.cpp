// Process memory limit: physical memory, RLIMIT_AS and the cgroup limit.
#include "kavil/core/allocation_guard.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string_view>

#include "kavil/core/cgroup_limit.hpp"
#include "kavil/core/checked_math.hpp"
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

// The longest name a text keeps, leaving room for the sizes.
constexpr size_t kNameCapacity = 160;

// Text written into a buffer of fixed size, cut short where it would not fit.
class FixedText {
public:
    FixedText(char* buffer, size_t capacity) noexcept : at_(buffer), end_(buffer + capacity - 1) { *at_ = '\0'; }

    FixedText& operator<<(std::string_view part) noexcept {
        const size_t n = std::min(part.size(), static_cast<size_t>(end_ - at_));
        std::memcpy(at_, part.data(), n);
        at_ += n;
        *at_ = '\0';
        return *this;
    }
    FixedText& number(uint64_t value) noexcept {
        char digits[20];
        const auto written = std::to_chars(digits, digits + sizeof digits, value);
        return *this << std::string_view(digits, static_cast<size_t>(written.ptr - digits));
    }

private:
    char* at_;
    char* const end_;  // the last byte, kept for the terminating zero
};

// 50.4 GB: decimal units, one decimal, rounded to nearest; bytes as such
// below 1 kB; a saturated size is a lower bound.
void appendSize(FixedText& out, uint64_t bytes) {
    static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1000) {
        out.number(bytes) << " bytes";
        return;
    }
    if (bytes == std::numeric_limits<uint64_t>::max()) out << "over ";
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
    out.number(tenths / 10) << ".";
    out.number(tenths % 10) << " " << kUnits[unit];
}

}  // namespace

AllocationRefused::AllocationRefused(std::string_view what, uint64_t needed, uint64_t available) {
    FixedText text(text_, kTextCapacity);
    text << what.substr(0, kNameCapacity) << " needs ";
    appendSize(text, needed);
    text << ", more than the ";
    appendSize(text, available);
    text << " available";
}

AllocationFailed::AllocationFailed(std::string_view what, uint64_t needed) {
    FixedText text(text_, kTextCapacity);
    text << what.substr(0, kNameCapacity) << " needs ";
    appendSize(text, needed);
    text << ", which could not be allocated";
}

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

void guardAllocation(uint64_t bytes, std::string_view what) {
    const uint64_t limit = memoryLimitBytes();
    if (bytes > limit) throw AllocationRefused(what, bytes, limit);
}

uint64_t pricedBytes(uint64_t count, uint64_t elementSize, uint64_t pythonNumbers, uint64_t pythonLists) noexcept {
    return saturatingAdd(
        saturatingAdd(saturatingMul(count, elementSize), saturatingMul(pythonNumbers, kPythonNumberBytes)),
        saturatingMul(pythonLists, kPythonListBytes));
}

void guardAllocation(uint64_t count, uint64_t elementSize, uint64_t pythonNumbers, uint64_t pythonLists,
                     std::string_view what) {
    guardAllocation(pricedBytes(count, elementSize, pythonNumbers, pythonLists), what);
}

void guardGrowth(uint64_t heldBytes, uint64_t count, uint64_t elementSize, std::string_view what) {
    guardAllocation(saturatingAdd(heldBytes, saturatingMul(count, elementSize)), what);
}

void setMemoryLimitForTesting(uint64_t bytes) noexcept { limitOverride.store(bytes, std::memory_order_relaxed); }

}  // namespace kavil
