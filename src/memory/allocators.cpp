/*
 * Two allocators sit on top of the C library. One hands out blocks at a requested power-of-two
 * alignment. The other sends each request to the pool of its size class and falls back to plain
 * blocks. Every block taken straight from the C library is entered in a process-wide registry
 * keyed by the address handed out. Release looks the address up there and frees the recorded raw
 * start, so a block must go back through the same kind of allocator. Only the NUMA-aware aligned
 * paths count an allocation in the global counters. A helper estimates the bytes a slab layout
 * would take.
 */
#include "kavil/memory/allocators.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "block_registry.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/memory/counters.hpp"

namespace kavil::memory {

// Returns the first class at least `bytes` wide, scanning in table order; kSizeClassCount means
// the request is larger than every class.
size_t sizeClassIndex(uint64_t bytes) noexcept {
    size_t i = 0;
    while (i < kSizeClassCount && kSizeClasses[i] < bytes) ++i;
    return i;
}

namespace {

// Puts a fresh block into `registry`; on failure the block is released and null returned.
void* registerBlock(BlockRegistry& registry, void* address, BlockRegistry::Record record) noexcept {
    // A failed add frees the block through its record, so for an over-aligned block the raw start
    // is freed, not the address passed in.
    if (registry.add(address, record)) return address;
    releaseRecordedBlock(record);
    return nullptr;
}

}  // namespace

void* NumaAwareAllocator::allocate(uint64_t bytes, uint64_t alignment) {
    // Zero is rejected as well, since it has no set bit.
    if (!std::has_single_bit(alignment)) throw std::invalid_argument("alignment must be a power of two");
    if (alignment > 8) {
        // Over-allocate, align past an 8-byte slot, and keep the raw start in that slot.
        const uint64_t total =
            checkedAdd<std::length_error>(bytes, checkedAdd<std::length_error>(alignment, 8, "alignment overflowed"),
                                          "bytes overflowed with alignment and header added");
        void* raw = std::malloc(static_cast<size_t>(total));
        if (raw == nullptr) return nullptr;
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        // Example: raw start 0x1008, alignment 64: (0x1008 + 8 + 63) & ~63 = 0x1040. The slot at
        // 0x1038 stays inside the raw block, and the lead-in of at most 71 bytes is covered by the
        // extra alignment + 8 bytes.
        const std::uintptr_t address = (start + 8 + (alignment - 1)) & ~static_cast<std::uintptr_t>(alignment - 1);
        std::memcpy(reinterpret_cast<void*>(address - 8), &raw, sizeof raw);
        void* block = registerBlock(numaBlocks(), reinterpret_cast<void*>(address), {raw, BlockOrigin::OverAligned});
        if (block != nullptr) recordAllocation(total);
        return block;
    }
    // The aligned allocator wants a size that is a multiple of the alignment;
    // the block keeps at least `bytes` usable bytes and is recorded as `bytes`.
    const uint64_t padded =
        checkedAdd<std::length_error>(bytes, alignment - 1, "bytes overflowed when rounded up to the alignment") &
        ~(alignment - 1);
    // Example: 10 bytes at alignment 8 pad to 17 & ~7 = 16.
    if (void* block = std::aligned_alloc(static_cast<size_t>(alignment), static_cast<size_t>(padded))) {
        block = registerBlock(numaBlocks(), block, {block, BlockOrigin::Aligned});
        if (block != nullptr) recordAllocation(bytes);
        return block;
    }
    // The aligned allocator refused: a plain block, not recorded in the counters.
    void* block = std::malloc(static_cast<size_t>(bytes));
    // Registering still matters here, because deallocate throws for any address the registry
    // lacks.
    return block == nullptr ? nullptr : registerBlock(numaBlocks(), block, {block, BlockOrigin::Plain});
}

void NumaAwareAllocator::deallocate(void* ptr, uint64_t bytes) {
    if (ptr == nullptr) return;
    // take removes the record, so releasing the same pointer a second time finds nothing and
    // throws.
    const auto record = numaBlocks().take(ptr);
    if (!record)
        throw std::invalid_argument("ptr is not a block handed out by a NumaAwareAllocator (or was released already)");
    releaseRecordedBlock(*record);
    recordRelease(bytes);
}

SizeClassAllocator::SizeClassAllocator() {
    for (size_t i = 0; i < kSizeClassCount; ++i)
        pools_[i] = std::make_unique<RawArrayPool>(kSizeClasses[i] * 256, false);
}

void* SizeClassAllocator::allocate(uint64_t bytes) {
    const size_t i = sizeClassIndex(bytes);
    if (i < kSizeClassCount) {
        // A pool that returns null sends the request on to the plain path below.
        if (void* block = pools_[i]->allocate(bytes)) return block;
    }
    // Larger than every class, or the pool ran out: a plain block, not recorded.
    void* block = std::malloc(static_cast<size_t>(bytes));
    return block == nullptr ? nullptr : registerBlock(sizeClassPlainBlocks(), block, {block, BlockOrigin::Plain});
}

void SizeClassAllocator::deallocate(void* ptr, uint64_t bytes) {
    if (ptr != nullptr) {
        // The plain registry is checked first, so a fallback block is freed whatever byte count
        // the caller passes.
        if (const auto record = sizeClassPlainBlocks().take(ptr)) {
            releaseRecordedBlock(*record);
            return;
        }
    }
    // Any other pointer goes to a pool chosen again from the caller's byte count, not from the
    // pointer.
    const size_t i = sizeClassIndex(bytes);
    if (i < kSizeClassCount) {
        pools_[i]->deallocate(ptr, bytes);
        return;
    }
    // Reached only for a non-null pointer that is not registered and whose size fits no class; a
    // null pointer is ignored at any size.
    if (ptr != nullptr) throw std::invalid_argument("ptr is not a live block of the size-class allocator's plain path");
}

uint64_t SizeClassAllocator::totalAllocated() const noexcept {
    uint64_t total = 0;
    // Sums each pool's current byte count; plain fallback blocks are not included.
    for (const auto& pool : pools_) total += pool->totalAllocated();
    return total;
}

uint64_t SizeClassAllocator::getSizeClass(uint64_t bytes) const noexcept {
    const size_t i = sizeClassIndex(bytes);
    // Zero means the request is larger than every class.
    return i < kSizeClassCount ? kSizeClasses[i] : 0;
}

uint64_t estimateMemoryOverhead(uint64_t objectCount, uint64_t objectSize, uint64_t slabCapacity) noexcept {
    if (slabCapacity == 0) return 0;
    // Rounds objectCount up to whole slabs and charges each slot objectSize plus 8 bytes. Example:
    // 10 objects of 24 bytes in slabs of 4 give r = 13 and 12 slots, so (24 + 8) · 12 = 384. A
    // zero capacity returns 0 before the modulo.
    const uint64_t r = objectCount + slabCapacity - 1;
    return (objectSize + 8) * (r - r % slabCapacity);
}

}  // namespace kavil::memory
