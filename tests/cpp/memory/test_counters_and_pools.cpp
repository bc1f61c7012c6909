/*
 * Tests for the process-wide allocation counters, the GlobalPagePool singleton and the
 * RawArrayPool bump allocator. The counters record each allocation and free event, together with
 * current and peak bytes, and they are shared by every test, so a test that checks them starts by
 * resetting them. The page pool is a single instance with a last-in, first-out free list whose
 * live-page count outlasts each test, so tests compare against a count taken at their start.
 * RawArrayPool carves 64-byte granules out of blocks, grows by adding blocks, rewinds on reset and
 * can take its blocks as pages from GlobalPagePool. Several tests run eight threads at once to
 * check that counts add up and that no block or page is handed to two holders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kavil/memory/counters.hpp"
#include "kavil/memory/page_pool.hpp"
#include "kavil/memory/raw_array_pool.hpp"

using namespace kavil::memory;

namespace {

// Shared by all concurrency tests; the page-pool drain and the 36-byte peak bound below are sized
// from it.
constexpr int kThreads = 8;

std::uintptr_t addressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

TEST(AllocationCounters, KnownAnswersAfterReset) {
    resetGlobalMemoryStats();
    trackAllocEvent(100);
    trackFreeEvent(100);
    EXPECT_EQ(getGlobalAllocationCount(), 1u);
    EXPECT_EQ(getGlobalDeallocationCount(), 1u);
    EXPECT_EQ(getGlobalCurrentBytes(), 0u);
    EXPECT_EQ(getGlobalPeakBytes(), 100u);
    // The slab diagnostic count is expected to follow the global allocation count.
    EXPECT_EQ(getSlabAllocatorDiagnosticCount(), getGlobalAllocationCount());

    resetGlobalMemoryStats();
    // A free with no matching allocation is not refused: the current-bytes counter simply wraps
    // below zero.
    trackFreeEvent(5);
    EXPECT_EQ(getGlobalCurrentBytes(), std::numeric_limits<uint64_t>::max() - 4);  // wraps to 2^64 - 5
    resetGlobalMemoryStats();
    // The sum is 0 only if reset clears all four counters, including the peak.
    EXPECT_EQ(
        getGlobalAllocationCount() + getGlobalDeallocationCount() + getGlobalCurrentBytes() + getGlobalPeakBytes(), 0u);
}

TEST(AllocationCounters, ConcurrentEventsAreAllCounted) {
    resetGlobalMemoryStats();
    constexpr int kEvents = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEvents; ++i) {
                // Each thread frees its t + 1 bytes right after taking them, so it has at most one
                // event outstanding at any time.
                trackAllocEvent(static_cast<uint64_t>(t + 1));
                trackFreeEvent(static_cast<uint64_t>(t + 1));
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(getGlobalAllocationCount(), uint64_t{kThreads} * kEvents);
    EXPECT_EQ(getGlobalDeallocationCount(), uint64_t{kThreads} * kEvents);
    EXPECT_EQ(getGlobalCurrentBytes(), 0u);
    // At least one thread's event was outstanding at some point; never more than all of them at once.
    EXPECT_GE(getGlobalPeakBytes(), 1u);
    // With every thread holding its event at once, the peak is 1 + 2 + ... + 8 = 36 bytes.
    EXPECT_LE(getGlobalPeakBytes(), uint64_t{kThreads} * (kThreads + 1) / 2);
}

TEST(GlobalPagePool, LastInFirstOutAndCounts) {
    auto& pool = GlobalPagePool::instance();
    // Both calls return the same singleton.
    EXPECT_EQ(&pool, &GlobalPagePool::instance());
    // Pages are 2 MiB (2097152 bytes).
    EXPECT_EQ(pool.pageSize(), 2097152u);
    EXPECT_EQ(pool.hugetlbPagesAllocated(), 0u);
    // The page pool outlives tests, so counts are compared with this starting value rather than
    // with 0.
    const uint64_t before = pool.pagesAllocated();
    void* a = pool.allocatePage();
    void* b = pool.allocatePage();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.pagesAllocated(), before + 2);
    std::memset(a, 0xAB, GlobalPagePool::kPageSize);  // the whole page is usable
    pool.deallocatePage(a);
    pool.deallocatePage(b);
    EXPECT_EQ(pool.pagesAllocated(), before);
    void* c = pool.allocatePage();
    // b was released last, so the free list hands it out first.
    EXPECT_EQ(c, b);
    pool.deallocatePage(c);
    // A null page release is ignored and leaves the count unchanged.
    pool.deallocatePage(nullptr);
    EXPECT_EQ(pool.pagesAllocated(), before);
}

TEST(GlobalPagePool, RefusesAddressesThatAreNotLivePages) {
    auto& pool = GlobalPagePool::instance();
    void* page = pool.allocatePage();
    ASSERT_NE(page, nullptr);
    const uint64_t held = pool.pagesAllocated();
    int local = 0;
    EXPECT_THROW(pool.deallocatePage(&local), std::invalid_argument);
    EXPECT_THROW(pool.deallocatePage(static_cast<char*>(page) + 64), std::invalid_argument);
    pool.deallocatePage(page);
    // After the first release the page is no longer live, so releasing it again throws.
    EXPECT_THROW(pool.deallocatePage(page), std::invalid_argument);  // twice
    // Of the four release attempts, only the valid one lowered the count.
    EXPECT_EQ(pool.pagesAllocated(), held - 1);
    // The refused releases left the free list intact: the page comes back once.
    void* again = pool.allocatePage();
    void* other = pool.allocatePage();
    // The page just released is on top of the free list, so it is the first one handed out again.
    EXPECT_EQ(again, page);
    EXPECT_NE(other, page);
    pool.deallocatePage(other);
    pool.deallocatePage(again);
}

TEST(GlobalPagePool, ConcurrentAllocateAndReleaseNeverShareAPage) {
    auto& pool = GlobalPagePool::instance();
    const uint64_t before = pool.pagesAllocated();
    constexpr int kRounds = 3000;
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<void*> held;
            for (int i = 0; i < kRounds; ++i) {
                void* page = pool.allocatePage();
                if (page == nullptr) continue;
                // Stamp past the link word; another holder of the same page would overwrite it.
                auto* stamp = static_cast<uint64_t*>(page) + 1;
                *stamp = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i);
                held.push_back(page);
                // A thread releases everything it holds once it has three pages, and also on every
                // third round, so it never holds more than three at a time.
                if (held.size() > 2 || i % 3 == 0) {
                    for (void* p : held) {
                        // The high half of the stamp holds the thread number; any other value
                        // means another thread wrote into a page this thread thought it held.
                        if ((*(static_cast<uint64_t*>(p) + 1) >> 32) != static_cast<uint64_t>(t)) ++conflicts;
                        pool.deallocatePage(p);
                    }
                    held.clear();
                }
            }
            for (void* p : held) pool.deallocatePage(p);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(conflicts.load(), 0);
    // Every page taken in the threads was given back.
    EXPECT_EQ(pool.pagesAllocated(), before);

    // Every page on the free list is distinct: draining it yields no repeats.
    std::set<std::uintptr_t> seen;
    std::vector<void*> drained;
    // 26 pages is more than the 24 that the eight threads could hold at once, so the drain reaches
    // past every page they put back.
    for (int i = 0; i < kThreads * 3 + 2; ++i) {
        void* p = pool.allocatePage();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(seen.insert(addressOf(p)).second);
        drained.push_back(p);
    }
    for (void* p : drained) pool.deallocatePage(p);
}

TEST(RawArrayPool, BumpAllocationKnownAnswers) {
    resetGlobalMemoryStats();
    {
        // The first block is the 1000 requested, rounded up to 64-byte granules: 1024 bytes,
        // recorded as one allocation.
        RawArrayPool pool(1000);
        EXPECT_EQ(pool.blockCount(), 1u);
        EXPECT_EQ(pool.blockSize(0), 1024u);
        EXPECT_EQ(getGlobalAllocationCount(), 1u);
        EXPECT_EQ(getGlobalCurrentBytes(), 1024u);
        char* p = static_cast<char*>(pool.allocate(1));
        char* q = static_cast<char*>(pool.allocate(1));
        // Each request takes whole 64-byte granules, so a 1-byte request moves the bump pointer by
        // 64.
        EXPECT_EQ(q - p, 64);
        EXPECT_EQ(pool.totalAllocated(), 128u);
        EXPECT_EQ(pool.peakUtilization(), 128u);
        // Bump allocations inside an existing block do not count as global allocation events.
        EXPECT_EQ(getGlobalAllocationCount(), 1u);  // inside the block: not recorded
        pool.deallocate(p, 1);
        // A release takes off the count it is given (1), not the granule, and memory is not given
        // back to the block.
        EXPECT_EQ(pool.totalAllocated(), 127u);
        pool.reset();
        EXPECT_EQ(pool.totalAllocated(), 0u);
        // Reset zeroes the total but keeps the peak, and it rewinds the blocks for reuse.
        EXPECT_EQ(pool.peakUtilization(), 128u);
        EXPECT_EQ(pool.allocate(64), p);  // reused from the start after reset

        void* big = pool.allocate(2000);  // does not fit the rest of the 1024-byte block
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(pool.blockCount(), 2u);
        // The new block is 2048 bytes: 2000 rounded up to granules, which is also twice the
        // 1024-byte block before it.
        EXPECT_EQ(pool.blockSize(1), 2048u);
        EXPECT_EQ(getGlobalAllocationCount(), 2u);
        EXPECT_EQ(getGlobalCurrentBytes(), 1024u + 2048u);
        // The new block is full; the first one still has room.
        char* r = static_cast<char*>(pool.allocate(64));
        // The first block still has 960 bytes free after its first granule, so the pool places
        // this request there, right after p.
        EXPECT_EQ(r - p, 64);
    }
    // Destroying the pool frees both blocks, one recorded release each.
    EXPECT_EQ(getGlobalDeallocationCount(), 2u);
    EXPECT_EQ(getGlobalCurrentBytes(), 0u);
}

TEST(RawArrayPool, TotalNeverGoesBelowZero) {
    RawArrayPool pool(1 << 16);
    void* p = pool.allocate(100);
    pool.deallocate(nullptr, 50);  // a null address releases nothing
    // 100 bytes round up to two 64-byte granules, so the total is 128.
    EXPECT_EQ(pool.totalAllocated(), 128u);
    pool.deallocate(p, 1000);  // more than was handed out
    // Releasing more than is outstanding saturates at 0 instead of wrapping.
    EXPECT_EQ(pool.totalAllocated(), 0u);
    pool.deallocate(p, 1);
    EXPECT_EQ(pool.totalAllocated(), 0u);

    // Releases from many threads that together outweigh the total stop at 0.
    for (int i = 0; i < kThreads * 10; ++i) ASSERT_NE(pool.allocate(64), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // The threads release 8 x 20 x 64 = 10240 bytes against a total of 80 x 64 = 5120, so
            // races on the total must also stop at 0.
            for (int i = 0; i < 20; ++i) pool.deallocate(p, 64);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(pool.totalAllocated(), 0u);
    // The peak is the 5120 bytes of the 80 granules, above the 128 from before the first releases.
    EXPECT_EQ(pool.peakUtilization(), 64u * kThreads * 10);
}

TEST(RawArrayPool, IdsAreDistinctAndResetsCounted) {
    RawArrayPool a(64), b(64);
    EXPECT_NE(a.id(), b.id());
    // The temporary pool is destroyed at the end of this line, so its id is free to be reused if
    // the pool used a free-list of ids.
    const uint64_t gone = std::make_unique<RawArrayPool>(64)->id();
    EXPECT_NE(RawArrayPool(64).id(), gone);  // never reused
    EXPECT_EQ(a.generation(), 0u);
    a.reset();
    a.reset();
    // Each reset adds one to this pool's generation only; the other pool's stays at 0.
    EXPECT_EQ(a.generation(), 2u);
    EXPECT_EQ(b.generation(), 0u);
}

TEST(RawArrayPool, ZeroInitialBytesAndGrowth) {
    RawArrayPool pool(0);
    // A zero-byte request gives an empty first block, not a refusal.
    EXPECT_EQ(pool.blockSize(0), 0u);
    ASSERT_NE(pool.allocate(100), nullptr);
    EXPECT_EQ(pool.blockSize(1), 128u);  // exactly the rounded request
    ASSERT_NE(pool.allocate(64), nullptr);
    // Growth doubles the last block when that is enough for the request: 64 bytes fit in 2 x 128 =
    // 256.
    EXPECT_EQ(pool.blockSize(2), 256u);  // twice the last block
    EXPECT_EQ(pool.blockCount(), 3u);
}

TEST(RawArrayPool, OversizedRequestsAreRefused) {
    RawArrayPool pool(64);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    EXPECT_THROW(pool.allocate(max), std::length_error);
    // Rounding max - 62 up to a multiple of 64 goes past 2^64 - 1, so it is refused rather than
    // wrapped to a small size.
    EXPECT_THROW(pool.allocate(max - 62), std::length_error);
    EXPECT_THROW(RawArrayPool(max - 10), std::length_error);
    // The refused requests added no block and no bytes.
    EXPECT_EQ(pool.blockCount(), 1u);
    EXPECT_EQ(pool.totalAllocated(), 0u);
}

TEST(RawArrayPool, HugePageModeTakesAndReturnsPages) {
    auto& pages = GlobalPagePool::instance();
    resetGlobalMemoryStats();
    const uint64_t before = pages.pagesAllocated();
    {
        RawArrayPool pool(4194304, true);
        // In huge-page mode the first block is a single page, not the 4194304 bytes asked for.
        EXPECT_EQ(pool.blockSize(0), GlobalPagePool::kPageSize);
        EXPECT_EQ(pages.pagesAllocated(), before + 1);
        ASSERT_NE(pool.allocate(GlobalPagePool::kPageSize), nullptr);
        // The first page is full after the page-sized request, so this 64-byte request takes a
        // second page.
        ASSERT_NE(pool.allocate(64), nullptr);  // a second page
        EXPECT_EQ(pages.pagesAllocated(), before + 2);
        ASSERT_NE(pool.allocate(GlobalPagePool::kPageSize + 1), nullptr);  // one page cannot hold it
        // A request larger than one page becomes a plain block of the request rounded to granules
        // (kPageSize + 64), and takes no page.
        EXPECT_EQ(pool.blockSize(2), GlobalPagePool::kPageSize + 64);
        EXPECT_EQ(pages.pagesAllocated(), before + 2);
    }
    EXPECT_EQ(pages.pagesAllocated(), before);
    // The two pages and the plain block each count as one recorded allocation and one release.
    EXPECT_EQ(getGlobalAllocationCount(), 3u);
    EXPECT_EQ(getGlobalDeallocationCount(), 3u);
    EXPECT_EQ(getGlobalCurrentBytes(), 0u);

    RawArrayPool small(1000, true);  // below one page: a plain block
    EXPECT_EQ(small.blockSize(0), 1024u);
    EXPECT_EQ(pages.pagesAllocated(), before);
}

TEST(RawArrayPool, ConcurrentAllocationsDoNotOverlap) {
    RawArrayPool pool(4096);
    constexpr int kPerThread = 2000;
    std::vector<std::vector<std::pair<std::uintptr_t, uint64_t>>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Sizes run from 1 to 300 and differ by thread and round, so granule rounding is
                // exercised at many offsets.
                const uint64_t bytes = 1 + static_cast<uint64_t>((i * 37 + t * 11) % 300);
                auto* p = static_cast<unsigned char*>(pool.allocate(bytes));
                ASSERT_NE(p, nullptr);
                std::memset(p, t, bytes);  // ASan flags a block handed out beyond its end
                got[t].emplace_back(addressOf(p), bytes);
            }
        });
    for (auto& thread : threads) thread.join();
    std::vector<std::pair<std::uintptr_t, uint64_t>> all;
    uint64_t expectedTotal = 0;
    for (auto& list : got)
        for (auto& entry : list) {
            all.push_back(entry);
            expectedTotal += roundUpToGranule(entry.second);
        }
    std::sort(all.begin(), all.end());
    // Sorted by start, each block must begin at or after the previous block's last requested byte,
    // or two blocks overlap.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].first, all[i - 1].first + all[i - 1].second);
    EXPECT_EQ(pool.totalAllocated(), expectedTotal);
    // Nothing is released, so the peak equals the final total: the sum of every request rounded up
    // to granules.
    EXPECT_EQ(pool.peakUtilization(), expectedTotal);
}
