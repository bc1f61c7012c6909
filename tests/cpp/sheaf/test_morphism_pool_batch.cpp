#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "morphism_test_support.hpp"
#include "kavil/sheaf/morphism_batch.hpp"
#include "kavil/sheaf/morphism_pool.hpp"

using namespace kavil::sheaf::morphism;
using kavil::sheaf::morphism::testing::fromDense;
using kavil::sheaf::morphism::testing::ScopedMemoryLimit;

struct PoolStartCase {
    uint64_t bytes;
    uint64_t slots;
};

class MorphismPoolStart : public ::testing::TestWithParam<PoolStartCase> {};

TEST_P(MorphismPoolStart, SlotsAreBytesOverFourAtLeastOne) {
    const MorphismMemoryPool pool(GetParam().bytes);
    EXPECT_EQ(pool.capacity(), GetParam().slots);
    EXPECT_EQ(pool.used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MorphismPoolStart,
                         ::testing::Values(PoolStartCase{0, 262144}, PoolStartCase{1, 1}, PoolStartCase{3, 1},
                                           PoolStartCase{4, 1}, PoolStartCase{7, 1}, PoolStartCase{8, 2},
                                           PoolStartCase{1048576, 262144}, PoolStartCase{1000, 250}));

TEST(MorphismPool, GrowsToTwiceOrToTheRunAndKeepsRunsConsecutive) {
    MorphismMemoryPool pool(4);  // one slot
    float* a = pool.allocateMorphism(1);
    EXPECT_EQ(pool.capacity(), 1u);
    float* b = pool.allocateMorphism(2);  // max(2 x 1, 1 + 2)
    EXPECT_EQ(pool.capacity(), 3u);
    EXPECT_EQ(pool.used(), 3u);
    EXPECT_EQ(b[0], 0.0f);
    EXPECT_EQ(b[1], 0.0f);
    float* c = pool.allocateMorphism(1);  // max(2 x 3, 4)
    EXPECT_EQ(pool.capacity(), 6u);
    float* end = pool.allocateMorphism(2);
    EXPECT_EQ(pool.used(), 6u);
    EXPECT_EQ(c + 1, end);
    // An empty run on a full pool is the end of the storage and grows nothing.
    float* empty = pool.allocateMorphism(0);
    EXPECT_EQ(empty, end + 2);
    EXPECT_EQ(pool.capacity(), 6u);
    (void)a;
}

TEST(MorphismPool, ResetHandsBackTheFirstSlotAndFailuresChangeNothing) {
    MorphismMemoryPool pool(16);
    float* first = pool.allocateMorphism(3);
    EXPECT_THROW(pool.allocateMorphism(-1), std::invalid_argument);
    EXPECT_EQ(pool.used(), 3u);
    pool.reset();
    EXPECT_EQ(pool.allocateMorphism(1), first);
    EXPECT_EQ(pool.capacity(), 4u);
}

TEST(MorphismPool, StorageBeyondMemoryIsRefusedBeforeAllocation) {
    EXPECT_THROW(MorphismMemoryPool(UINT64_MAX), std::bad_alloc);
    EXPECT_THROW(MorphismMemoryPool(uint64_t{1} << 62), std::bad_alloc);
}

TEST(MorphismPool, GrowthCountsTheBlockItCopiesFrom) {
    MorphismMemoryPool pool(4096);  // 1024 slots, 4 KiB
    pool.allocateMorphism(1024);
    // Growing to 2048 slots (8 KiB) holds the old 4 KiB block until its
    // slots are copied: 12 KiB at the peak.
    {
        const ScopedMemoryLimit limit(10 * 1024);
        EXPECT_THROW(pool.allocateMorphism(1), std::bad_alloc);
        EXPECT_EQ(pool.capacity(), 1024u);
        EXPECT_EQ(pool.used(), 1024u);
    }
    {
        const ScopedMemoryLimit limit(12 * 1024);
        EXPECT_EQ(*pool.allocateMorphism(1), 0.0f);
        EXPECT_EQ(pool.capacity(), 2048u);
        EXPECT_EQ(pool.used(), 1025u);
    }
    // A new pool holds nothing yet: its first block alone is counted.
    const ScopedMemoryLimit limit(4096);
    EXPECT_EQ(MorphismMemoryPool(4096).capacity(), 1024u);
    EXPECT_THROW(MorphismMemoryPool(4100), std::bad_alloc);
}

TEST(BatchedMorphisms, BlockSizeBelowOneCountsAsOne) {
    EXPECT_EQ(BatchedMorphismComputer(0).cacheBlockSize(), 1);
    EXPECT_EQ(BatchedMorphismComputer(-5).cacheBlockSize(), 1);
    EXPECT_EQ(BatchedMorphismComputer(256).cacheBlockSize(), 256);
}

TEST(BatchedMorphisms, ContributionsAddInAscendingSourceOrder) {
    // 1e8 + 1 - 1e8 in float: the order of the additions shows in the result.
    BatchedMorphismComputer batch(2);
    batch.addMorphism(30, 7, fromDense(1, {{-1e8f}}));
    batch.addMorphism(10, 7, fromDense(1, {{1e8f}}));
    batch.addMorphism(20, 7, fromDense(1, {{1.0f}}));
    std::vector<std::vector<float>> out;
    batch.computeBatch({30, 7, 20, 10}, {{1.0f}, {}, {1.0f}, {1.0f}}, out);
    const float expected = (1e8f + 1.0f) + -1e8f;  // sources 10, 20, 30
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1], std::vector<float>{expected});
    EXPECT_TRUE(out[0].empty() && out[2].empty() && out[3].empty());
}

TEST(BatchedMorphisms, OutputsBeyondMemoryAreRefusedBeforeAllocation) {
    // One stalk repeated: every position receives the same 2^20-value sum,
    // far more in total than the process can hold as Python numbers.
    BatchedMorphismComputer batch(256);
    SparseMorphism wide;
    wide.from_dim = 0;
    wide.to_dim = 1 << 20;
    wide.row_ptr.assign((size_t{1} << 20) + 1, 0);
    batch.addMorphism(1, 1, wide);
    const size_t positions = size_t{1} << 20;
    std::vector<std::vector<float>> out;
    EXPECT_THROW(
        batch.computeBatch(std::vector<int32_t>(positions, 1), std::vector<std::vector<float>>(positions), out),
        std::bad_alloc);
}
