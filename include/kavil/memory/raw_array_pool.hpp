#pragma once
// Bump allocator over a growing list of blocks.  Allocation inside an existing
// block is one atomic read and one compare-and-swap; only appending a block
// takes a lock.  Memory is reused only after reset().
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kavil::memory {

class RawArrayPool {
public:
    static constexpr uint64_t kGranule = 64;

    // Throws std::bad_alloc when the first block cannot be obtained and
    // std::length_error when initialBytes cannot be rounded up to 64.
    explicit RawArrayPool(uint64_t initialBytes = 67108864, bool useHugepages = false);
    ~RawArrayPool();
    RawArrayPool(const RawArrayPool&) = delete;
    RawArrayPool& operator=(const RawArrayPool&) = delete;

    // At least `bytes` bytes (rounded up to 64), or null when no memory could
    // be obtained.  Throws std::length_error when the rounding overflows.
    void* allocate(uint64_t bytes);
    // Lowers totalAllocated by `bytes`, to 0 at most (a block of another pool,
    // or one counted twice, cannot wrap it); null does nothing.  The memory is
    // reused only after reset().
    void deallocate(void* ptr, uint64_t bytes) noexcept;

    uint64_t totalAllocated() const noexcept { return totalAllocated_.load(std::memory_order_relaxed); }
    uint64_t peakUtilization() const noexcept { return peakUtilization_.load(std::memory_order_relaxed); }

    // Makes every block reusable from its start, so that every address handed
    // out before is released.  Must not overlap allocate().
    void reset() noexcept;

    // Tells this pool from every other pool of the process, live or gone.
    uint64_t id() const noexcept { return id_; }
    // How many times reset() has run: an address handed out under an earlier
    // generation has been released.
    uint64_t generation() const noexcept { return generation_.load(std::memory_order_relaxed); }

    // Inspection of the block list (tests and diagnostics).
    size_t blockCount() const noexcept;
    uint64_t blockSize(size_t index) const noexcept;

private:
    struct BlockList;

    void* appendBlock(uint64_t rounded);

    std::unique_ptr<BlockList> blocks_;
    [[maybe_unused]] uint64_t initialBytes_;
    bool useHugepages_;
    uint64_t id_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<uint64_t> totalAllocated_{0};
    std::atomic<uint64_t> peakUtilization_{0};
};

// `bytes` rounded up to a multiple of 64; std::length_error when that overflows.
uint64_t roundUpToGranule(uint64_t bytes);

}  // namespace kavil::memory
