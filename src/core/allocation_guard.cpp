// Process memory limit: physical memory, RLIMIT_AS and the cgroup limit.
#include "kavil/core/allocation_guard.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

#include "kavil/core/owner_process.hpp"
#include "memory_limit_override.hpp"

namespace kavil {

namespace {

std::atomic<uint64_t> limitOverride{0};  // 0: none

// Reads a small file into `buf` with plain system calls: no heap, so it also
// works where the address-space limit already leaves no room.
std::string_view readSmallFile(const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    size_t used = 0;
    while (used < size) {
        const ssize_t got = ::read(fd, buf + used, size - used);
        if (got <= 0) break;
        used += static_cast<size_t>(got);
    }
    ::close(fd);
    return {buf, used};
}

// A limit in bytes from a cgroup file; "max", an unset v1 limit (near 2^63)
// or anything unreadable counts as no limit.
uint64_t parseCgroupLimit(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return UINT64_MAX;
    return value >= (uint64_t{1} << 62) ? UINT64_MAX : value;
}

uint64_t cgroupLimit() {
    char buf[4096];
    uint64_t limit = UINT64_MAX;
    // cgroup v2: this process's own group ("0::/path"), then the root seen
    // from inside a container.
    const std::string_view groups = readSmallFile("/proc/self/cgroup", buf, sizeof buf - 1);
    const size_t at = groups.find("0::/");
    if (at != std::string_view::npos && (at == 0 || groups[at - 1] == '\n')) {
        std::string_view path = groups.substr(at + 3);
        path = path.substr(0, path.find('\n'));
        char file[4200];
        constexpr std::string_view kRoot = "/sys/fs/cgroup";
        constexpr std::string_view kLeaf = "/memory.max";
        if (path.size() + kRoot.size() + kLeaf.size() < sizeof file) {
            char* p = std::copy(kRoot.begin(), kRoot.end(), file);
            if (path != "/") p = std::copy(path.begin(), path.end(), p);
            p = std::copy(kLeaf.begin(), kLeaf.end(), p);
            *p = '\0';
            char value[64];
            limit = std::min(limit, parseCgroupLimit(readSmallFile(file, value, sizeof value)));
        }
    }
    char value[64];
    limit = std::min(limit, parseCgroupLimit(readSmallFile("/sys/fs/cgroup/memory.max", value, sizeof value)));
    limit = std::min(limit,
                     parseCgroupLimit(readSmallFile("/sys/fs/cgroup/memory/memory.limit_in_bytes", value, sizeof value)));
    return limit;
}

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

void guardAllocation(uint64_t count, uint64_t elementSize, uint64_t pythonNumbers) {
    uint64_t data, objects, total;
    if (__builtin_mul_overflow(count, elementSize, &data) ||
        __builtin_mul_overflow(pythonNumbers, kPythonNumberBytes, &objects) ||
        __builtin_add_overflow(data, objects, &total))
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
