#pragma once
// For C++ tests only: a memory limit that the allocation guard reads in
// place of the process's, so a refusal can be met with small sizes; and a
// fake cgroup tree for the guard to read the process's groups from.
#include <cstdint>

namespace kavil {

// `bytes` replaces memoryLimitBytes() and memoryAvailableBytes() from now
// on; 0 restores the real ones.
void setMemoryLimitForTesting(uint64_t bytes) noexcept;

// The limit for one scope; the real one after.
class ScopedMemoryLimit {
public:
    explicit ScopedMemoryLimit(uint64_t bytes) { setMemoryLimitForTesting(bytes); }
    ~ScopedMemoryLimit() { setMemoryLimitForTesting(0); }
    ScopedMemoryLimit(const ScopedMemoryLimit&) = delete;
    ScopedMemoryLimit& operator=(const ScopedMemoryLimit&) = delete;
};

// `root` (kept alive by the caller) is put in front of every cgroup path the
// guard reads from now on, as cgroupLimit(root) takes it, and the limit is
// read again at the next request; "" restores the system's own tree.
void setCgroupRootForTesting(const char* root) noexcept;

// The tree for one scope; the system's own after.
class ScopedCgroupRoot {
public:
    explicit ScopedCgroupRoot(const char* root) { setCgroupRootForTesting(root); }
    ~ScopedCgroupRoot() { setCgroupRootForTesting(""); }
    ScopedCgroupRoot(const ScopedCgroupRoot&) = delete;
    ScopedCgroupRoot& operator=(const ScopedCgroupRoot&) = delete;
};

}  // namespace kavil
