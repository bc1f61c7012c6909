// Process memory limit: physical memory, RLIMIT_AS and the cgroup limit, and
// what they leave now; the guard that prices a request against them.
#include "kavil/core/allocation_guard.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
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
#include "small_file.hpp"

namespace kavil {

namespace {

std::atomic<uint64_t> limitOverride{0};  // 0: none
// Set in a forked child, which may run under another limit, and when a test
// hands in another cgroup tree.
std::atomic<bool> readAgain{false};

// The last reading of what the process's own limits leave (kNoOwnLimit where
// they leave the machine's memory or more), the clock when it was taken (0:
// none, read at the next request) and what it has served since.  Atomics
// apart: a request that meets another thread's reading half stored is priced
// against a reading that is at most as stale as the two.
constexpr uint64_t kNoOwnLimit = UINT64_MAX;
std::atomic<uint64_t> lastLeft{kNoOwnLimit};
std::atomic<uint64_t> lastReadAt{0};
std::atomic<uint64_t> servedSince{0};
// The limit as a whole when that reading was taken (memoryLimitBytes()),
// what small requests are priced against where it found no limit of its
// own; and the second of time() after the one it was taken in (0: none), so
// that it serves requests up to kTinyRequestBytes within the second it was
// taken: time() costs a nanosecond to read against the coarse clock's five,
// and every small call reads it.
std::atomic<uint64_t> limitThen{0};
std::atomic<int64_t> readingSecond{0};
constexpr uint64_t kTinyRequestBytes = uint64_t{64} << 10;

void forgetReading() noexcept {
    readingSecond.store(0, std::memory_order_relaxed);
    lastReadAt.store(0, std::memory_order_relaxed);
}

// Atomics rather than a mutex: a fork taken while another thread held a
// lock here would leave the child unable to take it.  A fork handler rather
// than comparing process ids: getpid is a system call, on hot paths.
void watchForks() {
    static const bool watching = [] {
        ::pthread_atfork(nullptr, nullptr, [] {
            readAgain.store(true, std::memory_order_relaxed);
            forgetReading();
        });
        return true;
    }();
    (void)watching;
}

// The memory hierarchies' mounts, found at the first read; what the groups
// hold is read through them afresh.  Replaced only by a test's fake tree.
CgroupMounts& groupMounts() {
    static CgroupMounts mounts;
    return mounts;
}

uint64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    uint64_t physical = UINT64_MAX;
    if (pages > 0 && pageSize > 0 &&
        __builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(pageSize), &physical))
        physical = UINT64_MAX;
    return physical;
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

// RLIMIT_AS, UINT64_MAX when unset.
uint64_t addressSpaceLimit() {
    rlimit as{};
    return ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY ? as.rlim_cur : UINT64_MAX;
}

uint64_t readMemoryLimit() { return std::min({physicalMemory(), addressSpaceLimit(), groupMounts().limit()}); }

// The number after `key` in `text` (spaces skipped), or UINT64_MAX.
uint64_t numberAfter(std::string_view text, std::string_view key) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return UINT64_MAX;
    const char* p = text.data() + at + key.size();
    const char* end = text.data() + text.size();
    while (p < end && *p == ' ') ++p;
    uint64_t value = 0;
    const auto [stop, ec] = std::from_chars(p, end, value);
    return ec == std::errc() && stop != p ? value : UINT64_MAX;
}

// The address space the process has mapped (the first field of statm, in
// pages), which RLIMIT_AS bounds; 0 when unreadable.
uint64_t mappedBytes() {
    char text[128];
    const size_t size = detail::readHead("/proc/self/statm", text, sizeof text);
    uint64_t pages = 0;
    const auto [end, ec] = std::from_chars(text, text + size, pages);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (ec != std::errc() || end == text || pageSize <= 0) return 0;
    uint64_t bytes;
    return __builtin_mul_overflow(pages, static_cast<uint64_t>(pageSize), &bytes) ? UINT64_MAX : bytes;
}

// MemAvailable of /proc/meminfo (the kernel's estimate of what can be had
// without swapping, page cache included), or UINT64_MAX.
uint64_t memAvailable() {
    char text[1024];  // the third line; the first ones are short
    const size_t size = detail::readHead("/proc/meminfo", text, sizeof text);
    const uint64_t kB = numberAfter({text, size}, "MemAvailable:");
    uint64_t bytes;
    return kB == UINT64_MAX || __builtin_mul_overflow(kB, uint64_t{1024}, &bytes) ? UINT64_MAX : bytes;
}

// What the process's own limits leave now: what its memory cgroups leave,
// and the address-space limit less what it has mapped, the lower;
// UINT64_MAX with neither.  The groups and their limits are read each
// time: the process may have been moved into a limited group, or its group
// limited, since the limit was read.
uint64_t ownRoom() {
    uint64_t room = groupMounts().room();
    if (const uint64_t limit = addressSpaceLimit(); limit != UINT64_MAX)
        room = std::min(room, limit - std::min(limit, mappedBytes()));
    return room;
}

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

AllocationRefused::AllocationRefused(std::string_view what, uint64_t needed, uint64_t available, bool lowerBound) {
    FixedText text(text_, kTextCapacity);
    text << what.substr(0, kNameCapacity)
         << (lowerBound && needed != std::numeric_limits<uint64_t>::max() ? " needs over " : " needs ");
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

AllocationFailed AllocationFailed::afterPricing(std::string_view what, uint64_t priced) {
    AllocationFailed failed;
    FixedText text(failed.text_, kTextCapacity);
    text << what.substr(0, kNameCapacity) << " had been priced at ";
    appendSize(text, priced);
    text << " when the heap refused more";
    return failed;
}

uint64_t memoryLimitBytes() {
    if (const uint64_t forced = limitOverride.load(std::memory_order_relaxed)) return forced;
    static std::atomic<uint64_t> limit{[] {
        watchForks();
        return readMemoryLimit();
    }()};
    if (readAgain.load(std::memory_order_relaxed)) {
        readAgain.store(false, std::memory_order_relaxed);
        limit.store(readMemoryLimit());
    }
    return limit.load(std::memory_order_relaxed);
}

uint64_t memoryAvailableBytes() {
    if (const uint64_t forced = limitOverride.load(std::memory_order_relaxed)) return forced;
    const uint64_t own = ownRoom();
    // No limit of its own, or none below the machine's memory: the machine's.
    const uint64_t physical = physicalMemory();
    return own < physical ? own : std::min(memAvailable(), physical);
}

uint64_t readingClock() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

bool readingServes(uint64_t readAt, uint64_t left, uint64_t since) noexcept {
    if (limitOverride.load(std::memory_order_relaxed) != 0) return true;
    return readingClock() - readAt < kRecentReadingNs && since <= left / kServedShare;
}

namespace {

// memoryRoomFor where no reading serves: what is left, read now.
[[gnu::noinline]] MemoryRoom readRoom(uint64_t bytes, uint64_t now) {
    // The process's own limits, and the machine's memory only where they
    // leave as much or more.  (memoryLimitBytes() watches for forks.)
    const uint64_t own = ownRoom();
    const uint64_t physical = physicalMemory();
    const bool limited = own < physical;
    const uint64_t limit = memoryLimitBytes();
    servedSince.store(limited && bytes <= own ? bytes : 0, std::memory_order_relaxed);
    lastLeft.store(limited ? own : kNoOwnLimit, std::memory_order_relaxed);
    limitThen.store(limit, std::memory_order_relaxed);
    lastReadAt.store(now, std::memory_order_release);
    readingSecond.store(::time(nullptr) + 1, std::memory_order_release);
    if (limited) return {own, true, now};
    if (bytes <= kFreshReadBytes) return {limit, false, now};
    return {std::min(memAvailable(), physical), true, now};
}

// The last reading's room for a small request, where it still serves it:
// the limit as a whole where it found no limit of its own, else what was
// left less what it has served since, while that stays within its share.
inline bool servedByReading(uint64_t bytes, MemoryRoom& room) {
    const uint64_t left = lastLeft.load(std::memory_order_relaxed);
    const uint64_t at = lastReadAt.load(std::memory_order_relaxed);
    if (left == kNoOwnLimit) {
        room = {limitThen.load(std::memory_order_relaxed), false, at};
        return true;
    }
    const uint64_t before = servedSince.fetch_add(bytes, std::memory_order_relaxed);
    if (saturatingAdd(before, bytes) > left / kServedShare) return false;
    room = {left - before, true, at};
    return true;
}

}  // namespace

MemoryRoom memoryRoomFor(uint64_t bytes) {
    if (const uint64_t forced = limitOverride.load(std::memory_order_relaxed))
        return {forced, bytes > kFreshReadBytes, readingClock()};
    MemoryRoom room;
    // The path of nearly every call: a tiny request, read within the second.
    if (bytes <= kTinyRequestBytes) {
        const int64_t second = readingSecond.load(std::memory_order_acquire);
        if (second != 0 && ::time(nullptr) < second && servedByReading(bytes, room)) return room;
    }
    const uint64_t now = readingClock();
    if (bytes <= kFreshReadBytes) {
        const uint64_t at = lastReadAt.load(std::memory_order_acquire);
        if (at != 0 && now - at < kRecentReadingNs && servedByReading(bytes, room)) return room;
    }
    return readRoom(bytes, now);
}

uint64_t roomFor(uint64_t bytes) { return memoryRoomFor(bytes).bytes; }

void guardAllocation(uint64_t bytes, std::string_view what) {
    const uint64_t room = roomFor(bytes);
    if (bytes > room) throw AllocationRefused(what, bytes, room);
}

uint64_t pricedBytes(uint64_t count, uint64_t elementSize, uint64_t pythonNumbers, uint64_t pythonLists) noexcept {
    return saturatingAdd(
        saturatingAdd(saturatingMul(count, elementSize), saturatingMul(pythonNumbers, kPythonNumberBytes)),
        saturatingMul(pythonLists, kPythonListBytes));
}

uint64_t guardGrowth(uint64_t heldBytes, uint64_t count, uint64_t elementSize, std::string_view what) {
    const uint64_t added = saturatingMul(count, elementSize);
    const uint64_t total = saturatingAdd(heldBytes, added);
    const MemoryRoom room = memoryRoomFor(total);
    // What is left already excludes the held block, which is mapped.
    const uint64_t priced = room.left ? added : total;
    if (priced > room.bytes) throw AllocationRefused(what, priced, room.bytes);
    return added;
}

void setMemoryLimitForTesting(uint64_t bytes) noexcept {
    limitOverride.store(bytes, std::memory_order_relaxed);
    forgetReading();
}

void setCgroupRootForTesting(const char* root) noexcept {
    groupMounts() = CgroupMounts(root);
    readAgain.store(true, std::memory_order_relaxed);
    forgetReading();
}

}  // namespace kavil
