/*
 * Tests the parallel sheaf builder. Each test configures a builder, calls build(), and reads back
 * stalks, grid positions, the neighbour count and the data sum. The checks cover pinned values,
 * grid layout, neighbour counts against a brute-force search, bit-identical results across thread
 * counts, rebuild and take semantics, and config and size validation. ThreadCountGuard restores
 * the OpenMP thread count that build() changes, so later tests see the original setting.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/core/omp_team.hpp"
#include "kavil/sheaf/parallel_builder.hpp"

using kavil::sheaf::Point;
using kavil::sheaf::parallel::ParallelSheafBuilder;
using kavil::sheaf::parallel::StalkData;

namespace {

// A zero thread count is what the plain calls pass; the config checks below reject only negative
// or oversized counts.
ParallelSheafBuilder::SheafConfig config(int32_t n, int32_t d, int32_t threads = 0) {
    ParallelSheafBuilder::SheafConfig c;
    c.num_stalks = n;
    c.stalk_dimension = d;
    c.num_threads = threads;
    return c;
}

// Restores the calling thread's OpenMP thread count, which build() leaves set.
class ThreadCountGuard {
public:
    // Captures the count at construction so the destructor can restore it even when an assertion
    // returns early.
    ThreadCountGuard() : saved_(omp_get_max_threads()) {}
    ~ThreadCountGuard() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

TEST(ParallelSheafBuilder, FirstStalksHaveTheKnownValues) {
    ParallelSheafBuilder builder(config(3, 4));
    builder.build();
    const std::vector<StalkData> stalks = builder.getStalks();
    ASSERT_EQ(stalks.size(), 3u);
    const std::vector<std::vector<float>> expected = {
        {0.774f, 0.015f, 0.964f, 0.653f}, {0.861f, 0.548f, 0.135f, 0.734f}, {0.644f, 0.709f, 0.254f, 0.719f}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stalks[i].id, i);
        EXPECT_EQ(stalks[i].dimension, 4);
        EXPECT_EQ(stalks[i].data, expected[i]);
    }
    // Exact float equality: the rounding of the sum depends on the order of the additions, so any
    // change in that order shows up here.
    EXPECT_EQ(builder.dataSum(), 7.0100007f);
}

TEST(ParallelSheafBuilder, PositionsLieOnTheTenByTenGrid) {
    // Dimension 0 gives stalks with no data, so the sum is 0, but positions are still laid out.
    ParallelSheafBuilder builder(config(250, 0));
    builder.build();
    const std::vector<Point>& p = builder.positions();
    ASSERT_EQ(p.size(), 250u);
    // Index i maps to x = i % 10, y = (i / 10) % 10, z = i / 100; for example 123 gives (3, 2, 1)
    // and 249 gives (9, 4, 2).
    for (int i : {0, 1, 9, 10, 99, 100, 123, 249}) {
        EXPECT_EQ(p[i].x, static_cast<float>(i % 10));
        EXPECT_EQ(p[i].y, static_cast<float>(i / 10 % 10));
        EXPECT_EQ(p[i].z, static_cast<float>(i / 100));
    }
    EXPECT_EQ(builder.dataSum(), 0.0f);
}

// Ordered pairs whose grid positions differ by at most 1 on every axis.
int64_t bruteForcePairs(const std::vector<Point>& p) {
    // Quadratic in the stalk count, which is acceptable at the sizes used below; each adjacent
    // pair is counted once per direction.
    int64_t pairs = 0;
    for (size_t i = 0; i < p.size(); ++i)
        for (size_t j = 0; j < p.size(); ++j)
            if (i != j && std::abs(p[i].x - p[j].x) <= 1 && std::abs(p[i].y - p[j].y) <= 1 &&
                std::abs(p[i].z - p[j].z) <= 1)
                ++pairs;
    return pairs;
}

class NeighbourCount : public testing::TestWithParam<std::pair<int32_t, int64_t>> {};

TEST_P(NeighbourCount, CountsOrderedPairsOfAdjacentStalks) {
    const auto [n, known] = GetParam();
    ParallelSheafBuilder builder(config(n, 1));
    builder.build();
    // A negative expected value means nothing is pinned, so only the brute-force comparison runs.
    if (known >= 0) {
        EXPECT_EQ(builder.neighbourCount(), known);
    }
    EXPECT_EQ(builder.neighbourCount(), bruteForcePairs(builder.positions()));
}

// Ten stalks lie in one row with 9 adjacent pairs, each counted in both directions, giving 18; two
// stalks give 2. With 357 stalks the top layer is only partly filled, so that case is checked by
// brute force alone.
INSTANTIATE_TEST_SUITE_P(Sizes, NeighbourCount,
                         testing::Values(std::pair<int32_t, int64_t>{0, 0}, std::pair<int32_t, int64_t>{2, 2},
                                         std::pair<int32_t, int64_t>{10, 18}, std::pair<int32_t, int64_t>{100, 684},
                                         std::pair<int32_t, int64_t>{357, -1}));

TEST(ParallelSheafBuilder, TwoStalksOfDimensionTwoSumInGatherOrder) {
    ParallelSheafBuilder builder(config(2, 2));
    builder.build();
    // The order is stalk 0's first value, stalk 1's first value, then the second values: the sum
    // gathers by component across stalks, not stalk by stalk.
    EXPECT_EQ(builder.dataSum(), ((0.0f + 0.774f) + 0.861f) + 0.015f + 0.548f);
}

// Large enough that the loops get a team of several threads.
TEST(ParallelSheafBuilder, ResultsDoNotDependOnTheThreadCount) {
    // build() sets the OpenMP thread count to the configured number, as the check inside the loop
    // confirms.
    ThreadCountGuard restore;
    std::vector<StalkData> reference;
    int64_t pairs = 0;
    float sum = 0;
    for (int threads : {1, 2, 4}) {
        ParallelSheafBuilder builder(config(60000, 16, threads));
        builder.build();
        EXPECT_EQ(omp_get_max_threads(), threads);
        const std::vector<StalkData> stalks = builder.getStalks();
        // The single-thread run is the reference; the others must match it exactly, including the
        // float sum.
        if (threads == 1) {
            reference = stalks;
            pairs = builder.neighbourCount();
            sum = builder.dataSum();
            continue;
        }
        ASSERT_EQ(stalks.size(), reference.size());
        for (size_t i = 0; i < stalks.size(); ++i) {
            ASSERT_EQ(stalks[i].id, reference[i].id);
            ASSERT_EQ(stalks[i].data, reference[i].data);
        }
        EXPECT_EQ(builder.neighbourCount(), pairs);
        EXPECT_EQ(builder.dataSum(), sum);
    }
}

TEST(ParallelSheafBuilder, RebuildingGivesTheSameStalks) {
    ParallelSheafBuilder builder(config(5, 3));
    // Before build() the builder holds no stalks.
    EXPECT_TRUE(builder.getStalks().empty());
    builder.build();
    const std::vector<StalkData> first = builder.getStalks();
    builder.build();
    const std::vector<StalkData> second = builder.getStalks();
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].data, second[i].data);
    // takeStalks() moves the stalks out and leaves the builder empty.
    EXPECT_EQ(builder.takeStalks().size(), 5u);
    EXPECT_TRUE(builder.getStalks().empty());
}

struct BadConfig {
    ParallelSheafBuilder::SheafConfig config;
    const char* message;
};

class BuilderConfigChecks : public testing::TestWithParam<BadConfig> {};

TEST_P(BuilderConfigChecks, FirstFailingFieldIsReported) {
    try {
        ParallelSheafBuilder builder(GetParam().config);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

// Fields are checked in the order num_stalks, stalk_dimension, num_threads, so when several are
// bad, the first one's message is the one reported.
INSTANTIATE_TEST_SUITE_P(Fields, BuilderConfigChecks,
                         testing::Values(BadConfig{config(-1, 0), "num_stalks must be non-negative"},
                                         BadConfig{config(-1, -1, -1), "num_stalks must be non-negative"},
                                         BadConfig{config(0, -1, -1), "stalk_dimension must be non-negative"},
                                         BadConfig{config(0, 0, -1), "num_threads must be non-negative"},
                                         BadConfig{config(0, 0, 1 << 30),
                                                   "num_threads exceeds the supported thread count"}));

TEST(ParallelSheafBuilder, ThreadCapIsInclusive) {
    const auto cap = static_cast<int32_t>(kavil::maxRequestedThreads());
    // maxRequestedThreads() itself is accepted, and one more is rejected.
    EXPECT_NO_THROW(ParallelSheafBuilder(config(0, 0, cap)));
    EXPECT_THROW(ParallelSheafBuilder(config(0, 0, cap + 1)), std::invalid_argument);
}

TEST(ParallelSheafBuilder, OversizedBuildIsRefusedBeforeAllocating) {
    // INT32_MAX stalks of INT32_MAX values cannot be allocated; build() must throw bad_alloc and
    // leave the stalks empty.
    ParallelSheafBuilder builder(config(INT32_MAX, INT32_MAX));
    EXPECT_THROW(builder.build(), std::bad_alloc);
    EXPECT_TRUE(builder.getStalks().empty());
}

}  // namespace
