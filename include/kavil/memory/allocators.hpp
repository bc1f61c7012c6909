#pragma once
// Aligned allocator with a preferred NUMA node (a setting only: no placement
// call is made), a sixteen-class size-class allocator over RawArrayPools, and
// the slab overhead estimate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kavil/memory/raw_array_pool.hpp"

namespace kavil::memory {

// Byte counts of fifteen of the sixteen size classes (524288 has no name).
enum class SizeClass : uint64_t {
    TINY16 = 16,
    TINY32 = 32,
    TINY64 = 64,
    TINY128 = 128,
    TINY256 = 256,
    SMALL512 = 512,
    SMALL1024 = 1024,
    SMALL2048 = 2048,
    SMALL4096 = 4096,
    MEDIUM8192 = 8192,
    MEDIUM16384 = 16384,
    MEDIUM32768 = 32768,
    LARGE65536 = 65536,
    LARGE131072 = 131072,
    HUGE262144 = 262144,
};

inline constexpr size_t kSizeClassCount = 16;
inline constexpr std::array<uint64_t, kSizeClassCount> kSizeClasses = {
    16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288};

// Index of the first class that holds `bytes`; kSizeClassCount when none does.
size_t sizeClassIndex(uint64_t bytes) noexcept;

class NumaAwareAllocator {
public:
    explicit NumaAwareAllocator(int32_t preferredNode = -1) noexcept : preferredNode_(preferredNode) {}

    // A block of `bytes` bytes aligned to `alignment`, or null when no memory
    // could be obtained.  Throws std::invalid_argument for an alignment that
    // is not a power of two and std::length_error when the size overflows.
    void* allocate(uint64_t bytes, uint64_t alignment = 64);
    // Null does nothing.  Releases the block the way it was obtained and
    // records a release of `bytes`.  Throws std::invalid_argument for an
    // address that no NumaAwareAllocator currently has handed out.
    void deallocate(void* ptr, uint64_t bytes);

    int32_t preferredNode() const noexcept { return preferredNode_; }
    void setPreferredNode(int32_t node) noexcept { preferredNode_ = node; }

private:
    int32_t preferredNode_;
};

class SizeClassAllocator {
public:
    // Sixteen pools of 256 objects of their class each (268431360 bytes in
    // all, reserved but not touched).  std::bad_alloc when one cannot be made.
    SizeClassAllocator();
    SizeClassAllocator(const SizeClassAllocator&) = delete;
    SizeClassAllocator& operator=(const SizeClassAllocator&) = delete;

    // Requests up to 524288 bytes go to their class's pool; larger ones, and
    // requests a pool cannot serve, to the plain allocator.  Null when no
    // memory could be obtained.
    void* allocate(uint64_t bytes);
    // Plain blocks are released by address whatever `bytes` says; anything
    // else goes back to the pool of the class of `bytes`.  Throws
    // std::invalid_argument for a non-null address above the largest class
    // that is not a live plain block.
    void deallocate(void* ptr, uint64_t bytes);

    uint64_t totalAllocated() const noexcept;
    // The smallest class holding `bytes`; 0 when no class does.
    uint64_t getSizeClass(uint64_t bytes) const noexcept;

private:
    std::array<std::unique_ptr<RawArrayPool>, kSizeClassCount> pools_;
};

// Bytes a slab layout takes: objects rounded up to whole slabs of
// `slabCapacity`, each object its size plus an 8-byte header.  0 when
// slabCapacity is 0.  Unsigned 64-bit arithmetic that wraps.
uint64_t estimateMemoryOverhead(uint64_t objectCount, uint64_t objectSize, uint64_t slabCapacity = 256) noexcept;

}  // namespace kavil::memory
