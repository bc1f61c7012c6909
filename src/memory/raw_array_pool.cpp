#include "kavil/memory/raw_array_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "atomic_max.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/memory/counters.hpp"
#include "kavil/memory/page_pool.hpp"

namespace kavil::memory {

namespace {

enum class BlockOrigin : uint8_t { Plain, PagePool };

struct alignas(64) Block {
    std::byte* start = nullptr;
    uint64_t size = 0;
    std::atomic<uint64_t> used{0};
    BlockOrigin origin = BlockOrigin::Plain;
};

// Block records live in segments of doubling length that are never moved or
// freed before the pool dies, so a search can read a record while another
// thread appends.  Segment s holds kFirstSegment << s records.
constexpr size_t kFirstSegment = 8;
constexpr size_t kSegments = 48;

struct SegmentSlot {
    size_t segment;
    size_t offset;
};

SegmentSlot slotOf(size_t index) noexcept {
    const size_t q = index / kFirstSegment + 1;
    const size_t segment = std::bit_width(q) - 1;
    return {segment, index - kFirstSegment * ((size_t{1} << segment) - 1)};
}

// Pool ids are never reused, so an address of a pool that is gone is never
// taken for one of a pool that lives at the same place now.
std::atomic<uint64_t> gNextPoolId{0};

void* obtainPlain(uint64_t bytes) noexcept {
    // A zero-byte block still needs an address of its own.
    return std::malloc(static_cast<size_t>(std::max<uint64_t>(bytes, 1)));
}

}  // namespace

struct alignas(64) RawArrayPool::BlockList {
    std::atomic<Block*> segments[kSegments] = {};
    std::atomic<size_t> count{0};    // published only after the record is complete
    std::atomic<size_t> current{0};  // where a search starts
    std::mutex appendMutex;

    ~BlockList() {
        for (auto& segment : segments) delete[] segment.load(std::memory_order_relaxed);
    }

    Block& at(size_t index) const noexcept {
        const SegmentSlot slot = slotOf(index);
        return segments[slot.segment].load(std::memory_order_acquire)[slot.offset];
    }

    // Caller holds appendMutex.  Throws std::bad_alloc (nothing is changed then).
    size_t append(std::byte* start, uint64_t size, uint64_t used, BlockOrigin origin) {
        const size_t index = count.load(std::memory_order_relaxed);
        const SegmentSlot slot = slotOf(index);
        if (slot.segment >= kSegments) throw std::bad_alloc();
        if (segments[slot.segment].load(std::memory_order_relaxed) == nullptr)
            segments[slot.segment].store(new Block[kFirstSegment << slot.segment], std::memory_order_release);
        Block& block = at(index);
        block.start = start;
        block.size = size;
        block.used.store(used, std::memory_order_relaxed);
        block.origin = origin;
        count.store(index + 1, std::memory_order_release);
        return index;
    }
};

uint64_t roundUpToGranule(uint64_t bytes) {
    if (bytes > std::numeric_limits<uint64_t>::max() - (RawArrayPool::kGranule - 1))
        throw std::length_error("bytes overflowed when rounded up to a multiple of 64");
    return (bytes + RawArrayPool::kGranule - 1) & ~(RawArrayPool::kGranule - 1);
}

RawArrayPool::RawArrayPool(uint64_t initialBytes, bool useHugepages)
    : blocks_(std::make_unique<BlockList>()),
      initialBytes_(initialBytes),
      useHugepages_(useHugepages),
      id_(gNextPoolId.fetch_add(1, std::memory_order_relaxed)) {
    const uint64_t rounded = roundUpToGranule(initialBytes);
    // Touch the page pool first, so that it outlives a pool that may give pages back to it.
    GlobalPagePool* pagePool = useHugepages ? &GlobalPagePool::instance() : nullptr;
    void* start = nullptr;
    uint64_t size = rounded;
    BlockOrigin origin = BlockOrigin::Plain;
    if (pagePool != nullptr && rounded >= GlobalPagePool::kPageSize) {
        size = GlobalPagePool::kPageSize;
        start = pagePool->allocatePage();
        if (start != nullptr)
            origin = BlockOrigin::PagePool;
        else
            start = obtainPlain(size);
    } else {
        start = obtainPlain(size);
    }
    if (start == nullptr) throw AllocationFailed("the pool's first block", size);
    try {
        blocks_->append(static_cast<std::byte*>(start), size, 0, origin);
    } catch (...) {
        if (origin == BlockOrigin::PagePool)
            pagePool->deallocatePage(start);
        else
            std::free(start);
        throw;
    }
    recordAllocation(size);
}

RawArrayPool::~RawArrayPool() {
    const size_t count = blocks_->count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        Block& block = blocks_->at(i);
        if (block.origin == BlockOrigin::PagePool) {
            try {
                GlobalPagePool::instance().deallocatePage(block.start);
            } catch (...) {
                // The page was taken by this pool, so the page pool always knows it.
            }
        } else {
            std::free(block.start);
        }
        recordRelease(block.size);
    }
}

void* RawArrayPool::allocate(uint64_t bytes) {
    const uint64_t n = roundUpToGranule(bytes);
    const size_t k = blocks_->count.load(std::memory_order_acquire);
    const size_t first = blocks_->current.load(std::memory_order_relaxed);
    for (size_t t = 0; t < k; ++t) {
        Block& block = blocks_->at((first + t) % k);
        uint64_t used = block.used.load(std::memory_order_relaxed);
        // used never exceeds size, so the subtraction cannot wrap.
        if (n <= block.size - used && block.used.compare_exchange_strong(used, used + n, std::memory_order_relaxed)) {
            raiseToAtLeast(peakUtilization_, totalAllocated_.fetch_add(n, std::memory_order_relaxed) + n);
            return block.start + used;
        }
    }
    return appendBlock(n);
}

void* RawArrayPool::appendBlock(uint64_t n) {
    std::lock_guard lock(blocks_->appendMutex);
    void* start = nullptr;
    uint64_t size = 0;
    BlockOrigin origin = BlockOrigin::Plain;
    if (useHugepages_ && n <= GlobalPagePool::kPageSize) {
        size = GlobalPagePool::kPageSize;
        start = GlobalPagePool::instance().allocatePage();
        origin = BlockOrigin::PagePool;
    } else if (useHugepages_) {
        // One page cannot hold the request: a plain block of exactly its size.
        size = n;
        start = obtainPlain(size);
    } else {
        const size_t last = blocks_->count.load(std::memory_order_relaxed) - 1;
        const uint64_t lastSize = blocks_->at(last).size;
        const uint64_t doubled =
            lastSize > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * lastSize;
        size = std::max(doubled, n);
        start = obtainPlain(size);
    }
    if (start == nullptr) return nullptr;
    size_t index;
    try {
        index = blocks_->append(static_cast<std::byte*>(start), size, n, origin);
    } catch (const std::bad_alloc&) {
        if (origin == BlockOrigin::PagePool)
            GlobalPagePool::instance().deallocatePage(start);
        else
            std::free(start);
        return nullptr;
    }
    blocks_->current.store(index, std::memory_order_relaxed);
    recordAllocation(size);
    raiseToAtLeast(peakUtilization_, totalAllocated_.fetch_add(n, std::memory_order_relaxed) + n);
    return start;
}

void RawArrayPool::deallocate(void* ptr, uint64_t bytes) noexcept {
    if (ptr == nullptr) return;
    uint64_t total = totalAllocated_.load(std::memory_order_relaxed);
    uint64_t lowered;
    do {
        lowered = total > bytes ? total - bytes : 0;
    } while (!totalAllocated_.compare_exchange_weak(total, lowered, std::memory_order_relaxed));
}

void RawArrayPool::reset() noexcept {
    const size_t count = blocks_->count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) blocks_->at(i).used.store(0, std::memory_order_relaxed);
    totalAllocated_.store(0, std::memory_order_relaxed);
    blocks_->current.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_relaxed);
}

size_t RawArrayPool::blockCount() const noexcept { return blocks_->count.load(std::memory_order_acquire); }

uint64_t RawArrayPool::blockSize(size_t index) const noexcept {
    return index < blockCount() ? blocks_->at(index).size : 0;
}

}  // namespace kavil::memory
