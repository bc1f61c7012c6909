// A structure's growth priced a step ahead: refusals by name that count
// nothing, a sixteenth of what is priced let through between two asks, freed
// blocks spent again before the guard is asked, and the blocks of vectors
// and hash maps counted as the heap hands them out.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/memory_limit_override.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/priced_growth.hpp"

using kavil::heapBlockBytes;
using kavil::PricedGrowth;
using kavil::ScopedMemoryLimit;
using kavil::setMemoryLimitForTesting;

namespace {

constexpr uint64_t kSpare = uint64_t{64} << 10;  // the least step, and its spare

// The guard's refusal text of `growth` taking `bytes`, or "" when it passed.
std::string refusalOf(PricedGrowth& growth, uint64_t bytes) {
    try {
        growth.take(bytes);
    } catch (const kavil::AllocationRefused& e) {
        return e.what();
    }
    return "";
}

TEST(PricedGrowth, AGrowthIsAskedForWithASpareAndARefusalCountsNothing) {
    const ScopedMemoryLimit limit(1'000'000);
    PricedGrowth growth("the table");
    // 950,000 and the 65,536 spare beside them pass the limit.
    EXPECT_EQ(refusalOf(growth, 950'000), "the table needs 1.0 MB, more than the 1.0 MB available");
    EXPECT_EQ(growth.held(), 0u);
    EXPECT_EQ(refusalOf(growth, 1'000'000 - 2 * kSpare), "");
    EXPECT_EQ(growth.held(), 1'000'000 - 2 * kSpare);
}

TEST(PricedGrowth, ASixteenthOfWhatIsPricedPassesBeforeTheGuardIsAskedAgain) {
    const ScopedMemoryLimit limit(10'000'000);
    PricedGrowth growth("the table");
    const uint64_t first = uint64_t{1} << 20;
    growth.take(first);  // priced to exactly this
    growth.take(1);      // asks for a sixteenth more, with its spare
    setMemoryLimitForTesting(1);
    EXPECT_EQ(refusalOf(growth, first / 16 - 1), "");  // within what was priced: not asked
    EXPECT_EQ(growth.held(), first + first / 16);
    EXPECT_NE(refusalOf(growth, 1), "");
}

TEST(PricedGrowth, FreedBlocksAreSpentAgainBeforeTheGuardIsAsked) {
    const ScopedMemoryLimit limit(1'000'000);
    PricedGrowth growth("the table");
    growth.take(500'000);
    growth.give(300'000);
    growth.give(300'000);  // never below nothing
    EXPECT_EQ(growth.held(), 0u);
    setMemoryLimitForTesting(1);
    EXPECT_EQ(refusalOf(growth, 500'000), "");
    EXPECT_EQ(refusalOf(growth, 1), "the table needs 631.1 kB, more than the 1 bytes available");
}

TEST(PricedGrowth, AHeapRefusalSaysWhatWasPricedAndSpendingCountsItBack) {
    PricedGrowth growth("the table");
    growth.take(1000);
    try {
        growth.spending(2'000'000, []() -> int { throw std::bad_alloc(); });
        FAIL() << "not thrown";
    } catch (const kavil::AllocationFailed& e) {
        EXPECT_STREQ(e.what(), "the table had been priced at 2.0 MB when the heap refused more");
    }
    EXPECT_EQ(growth.held(), 1000u);
    EXPECT_EQ(growth.spending(10, [] { return 7; }), 7);
}

TEST(PricedGrowth, AVectorGrowsAsPushBackGrowsItWithBothBlocksPriced) {
    const ScopedMemoryLimit limit(1'000'000);
    PricedGrowth growth("the table");
    std::vector<double> v;
    growth.roomForOne(v);
    EXPECT_EQ(v.capacity(), 1u);
    v.assign(1, 0.0);
    growth.roomForOne(v);
    EXPECT_EQ(v.capacity(), 2u);
    growth.reserve(v, 50'000);  // 400 kB
    EXPECT_EQ(growth.held(), heapBlockBytes(400'000));
    // 800 kB beside the 400 kB held pass the limit: refused, the vector as it was.
    v.resize(50'000);
    EXPECT_THROW(growth.roomForOne(v), kavil::AllocationRefused);
    EXPECT_EQ(v.capacity(), 50'000u);
    EXPECT_EQ(growth.held(), heapBlockBytes(400'000));
    setMemoryLimitForTesting(10'000'000);
    growth.roomForOne(v);
    EXPECT_EQ(v.capacity(), 100'000u);
    EXPECT_EQ(growth.held(), heapBlockBytes(800'000));  // the old block counted back
}

TEST(PricedGrowth, AHashMapHoldsItsNodesAndItsLastBucketArray) {
    PricedGrowth growth("the table");
    std::unordered_map<int, int> map;
    constexpr uint64_t kNode = 32;
    for (int i = 0; i < 10'000; ++i) growth.inserting(map, kNode, [&] { map.emplace(i, i); });
    // The bucket array: a pointer a bucket, one heap block.
    const auto bucketArray = [&] { return heapBlockBytes(map.bucket_count() * sizeof(void*)); };
    EXPECT_GT(map.bucket_count(), 10'000u);  // grown many times
    EXPECT_EQ(growth.held(), 10'000 * kNode + bucketArray());
    const size_t buckets = map.bucket_count();
    growth.rebucketing(map, 4 * buckets, 0, [&] { map.reserve(4 * buckets); });
    EXPECT_EQ(growth.held(), 10'000 * kNode + bucketArray());
}

TEST(PricedGrowth, ABucketArrayThatCannotFitIsRefusedBeforeItIsMade) {
    const ScopedMemoryLimit limit(100'000);
    PricedGrowth growth("the table");
    std::unordered_map<int, int> map;
    EXPECT_THROW(growth.rebucketing(map, 100'000, 0, [&] { map.reserve(100'000); }), kavil::AllocationRefused);
    EXPECT_EQ(map.bucket_count(), 1u);
    EXPECT_EQ(growth.held(), 0u);
}

}  // namespace
