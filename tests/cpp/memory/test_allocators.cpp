/*
 * Tests for the allocators in kavil/memory: the over-aligning NumaAwareAllocator, the
 * SizeClassAllocator with its power-of-two pools and separate large path, the size-class lookup
 * and the slab overhead estimate. The allocation tests read the process-wide counters from
 * counters.hpp, so each one that checks them calls resetGlobalMemoryStats first. Releases are
 * checked against the allocator's own record of live blocks: foreign, interior and repeated
 * addresses must throw. The parameterised tables pin exact numbers for the class lookup and the
 * estimate, including zero and wrapping inputs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "kavil/memory/allocators.hpp"
#include "kavil/memory/counters.hpp"

using namespace kavil::memory;

// A default-built allocator has no preferred node (-1) and aligns to 64 bytes, even when no
// alignment is passed.
TEST(NumaAwareAllocator, OverAlignedBlockKeepsItsRawStartBeforeIt) {
    NumaAwareAllocator allocator;
    EXPECT_EQ(allocator.preferredNode(), -1);
    resetGlobalMemoryStats();
    void* p = allocator.allocate(100);
    ASSERT_NE(p, nullptr);
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    EXPECT_EQ(address % 64, 0u);
    std::uintptr_t raw;
    std::memcpy(&raw, reinterpret_cast<void*>(address - 8), sizeof raw);
    // The raw start sits at least 8 bytes back, for the slot that holds it, and at most 8 + 63
    // back, the most that rounding up to 64 can add.
    EXPECT_GE(address - raw, 8u);
    EXPECT_LE(address - raw, 71u);
    std::memset(p, 1, 100);
    EXPECT_EQ(getGlobalAllocationCount(), 1u);
    // The recorded 172 bytes are the 100 requested plus 72 bytes of room: 64 for alignment and 8
    // for the raw-start slot.
    EXPECT_EQ(getGlobalCurrentBytes(), 172u);
    allocator.deallocate(p, 100);
    EXPECT_EQ(getGlobalDeallocationCount(), 1u);
    EXPECT_EQ(getGlobalCurrentBytes(), 72u);
}

TEST(NumaAwareAllocator, ReleasesByRecordOnly) {
    NumaAwareAllocator a(3), b;
    EXPECT_EQ(a.preferredNode(), 3);
    // A 4096-byte alignment shows that alignments above the default are honoured.
    void* p = a.allocate(256, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u);
    // The slot before the block is the caller's to overwrite; the release must not trust it.
    std::memset(static_cast<char*>(p) - 8, 0xFF, 8);
    int local = 0;
    // A stack address was never handed out, so the release throws rather than freeing it.
    EXPECT_THROW(b.deallocate(&local, 4), std::invalid_argument);
    // An address inside a live block is not the start of one, so it is refused too.
    EXPECT_THROW(b.deallocate(static_cast<char*>(p) + 64, 4), std::invalid_argument);
    b.deallocate(p, 256);  // any allocator of the kind takes it back
    // After the release the block is off the record, so a second release throws whichever
    // allocator makes it.
    EXPECT_THROW(a.deallocate(p, 256), std::invalid_argument);
    // A null release is a no-op and does not throw.
    a.deallocate(nullptr, 256);

    // An alignment of 8, below the default, is also accepted.
    void* small = a.allocate(100, 8);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % 8, 0u);
    a.deallocate(small, 100);
}

TEST(NumaAwareAllocator, RefusesBadAlignmentsAndOverflowingSizes) {
    NumaAwareAllocator allocator;
    resetGlobalMemoryStats();
    // Zero and anything that is not a power of two is refused before any memory is asked for.
    for (uint64_t alignment : {0ull, 3ull, 24ull, 96ull})
        EXPECT_THROW(allocator.allocate(16, alignment), std::invalid_argument) << alignment;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The request plus 64 bytes of alignment room plus the 8-byte slot wraps past 2^64 (max - 70 +
    // 72), so it is refused instead of allocating a tiny block.
    EXPECT_THROW(allocator.allocate(max - 70, 64), std::length_error);
    EXPECT_THROW(allocator.allocate(max, 8), std::length_error);
    // Two halves of 2^64 add to exactly 2^64, which wraps to 0.
    EXPECT_THROW(allocator.allocate(uint64_t{1} << 63, uint64_t{1} << 63), std::length_error);
    // No refused request leaves a trace in the global counters.
    EXPECT_EQ(getGlobalAllocationCount(), 0u);
}

TEST(SizeClassAllocator, KnownAnswers) {
    resetGlobalMemoryStats();
    {
        SizeClassAllocator allocator;
        // Construction makes one pool for each of the 16 classes 16, 32, ..., 524288, each of 256
        // objects: 256 x (2^20 - 16) = 268431360 bytes in 16 recorded allocations.
        EXPECT_EQ(getGlobalAllocationCount(), 16u);
        EXPECT_EQ(getGlobalCurrentBytes(), 268431360u);
        // The pools' memory is not counted in totalAllocated, which only follows blocks handed
        // out.
        EXPECT_EQ(allocator.totalAllocated(), 0u);

        void* p = allocator.allocate(1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(allocator.totalAllocated(), 64u);
        allocator.deallocate(p, 1);
        EXPECT_EQ(allocator.totalAllocated(), 63u);
        // A count of another class goes to that class's pool, which has handed
        // nothing out: its total stays at 0 rather than wrapping the sum.
        allocator.deallocate(p, 100);
        EXPECT_EQ(allocator.totalAllocated(), 63u);

        // 600000 is above the largest class of 524288, so it takes the large path.
        void* large = allocator.allocate(600000);
        ASSERT_NE(large, nullptr);
        std::memset(large, 7, 600000);
        EXPECT_EQ(allocator.totalAllocated(), 63u);
        // The large path does not report to the global counters: the count stays at the 16 pool
        // blocks.
        EXPECT_EQ(getGlobalAllocationCount(), 16u);
        allocator.deallocate(large, 600000);
        EXPECT_EQ(getGlobalDeallocationCount(), 0u);
    }
    // Leaving scope destroys the allocator, which releases all 16 pool blocks and brings the
    // recorded bytes back to 0.
    EXPECT_EQ(getGlobalDeallocationCount(), 16u);
    EXPECT_EQ(getGlobalCurrentBytes(), 0u);
}

TEST(SizeClassAllocator, PlainBlocksGoByTheirRecordedOrigin) {
    // No reset here: only totalAllocated and the refusals are checked, not the global counters.
    SizeClassAllocator allocator;
    void* small = allocator.allocate(32);
    void* large = allocator.allocate(700000);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    // A pool block through the large path is refused; the pool keeps it.
    EXPECT_THROW(allocator.deallocate(small, 600000), std::invalid_argument);
    // A large block given back with a small count is still freed whole (ASan checks the release).
    allocator.deallocate(large, 1);
    // Only the 32-byte pool block is still counted, as one 64-byte granule; the freed large block
    // never entered the total.
    EXPECT_EQ(allocator.totalAllocated(), 64u);
    // The large block was already released, so its record is gone and a second release throws.
    EXPECT_THROW(allocator.deallocate(large, 700000), std::invalid_argument);
    // A null release does nothing, even with a large-path byte count.
    allocator.deallocate(nullptr, 700000);
}

struct SizeClassCase {
    uint64_t bytes;
    uint64_t expected;
};

class SizeClassLookup : public ::testing::TestWithParam<SizeClassCase> {};

// The class is the smallest power of two from 16 up that is at least the request; 0 means no class
// holds it.
TEST_P(SizeClassLookup, SmallestClassHoldingTheRequest) {
    SizeClassAllocator allocator;
    EXPECT_EQ(allocator.getSizeClass(GetParam().bytes), GetParam().expected);
}

// 0 still maps to the smallest class; 262145 is one past 2^18, so it needs 2^19; 524289 is past
// the largest class and gets 0, as does the maximum value.
INSTANTIATE_TEST_SUITE_P(Table, SizeClassLookup,
                         ::testing::Values(SizeClassCase{0, 16}, SizeClassCase{16, 16}, SizeClassCase{17, 32},
                                           SizeClassCase{1000, 1024}, SizeClassCase{262145, 524288},
                                           SizeClassCase{524288, 524288}, SizeClassCase{524289, 0},
                                           SizeClassCase{std::numeric_limits<uint64_t>::max(), 0}));

struct OverheadCase {
    uint64_t count, size, capacity, expected;
};

class OverheadEstimate : public ::testing::TestWithParam<OverheadCase> {};

// Each object is counted with an 8-byte header, and whole slabs of capacity objects are charged:
// for 1000 objects of 32 bytes in slabs of 256, there are ceil(1000 / 256) = 4 slabs of 256 x 40 =
// 10240 bytes, which gives 40960.
TEST_P(OverheadEstimate, WholeSlabsOfObjectsWithHeaders) {
    const auto& c = GetParam();
    EXPECT_EQ(estimateMemoryOverhead(c.count, c.size, c.capacity), c.expected);
}

// 257 objects need a second slab; a zero count or a zero capacity gives 0; with size 0 only the
// headers remain: 2 slabs x 3 x 8 = 48.
INSTANTIATE_TEST_SUITE_P(Table, OverheadEstimate,
                         ::testing::Values(OverheadCase{1000, 32, 256, 40960}, OverheadCase{256, 32, 256, 10240},
                                           OverheadCase{257, 32, 256, 20480}, OverheadCase{0, 32, 256, 0},
                                           OverheadCase{1000, 32, 0, 0}, OverheadCase{5, 0, 3, 48},
                                           // wraps modulo 2^64: r = 2^64 - 1 + 2 - 1 = 0
                                           OverheadCase{std::numeric_limits<uint64_t>::max(), 8, 2, 0}));
