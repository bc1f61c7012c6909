#pragma once
// For C++ tests only: a memory limit that the allocation guard reads in
// place of the process's, so a refusal can be met with small sizes.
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

}  // namespace kavil
