/*
 * Checks FeatureBlocks, built from a list of equal-length float vectors, against plain per-vector
 * code for two jobs: finding each vector's nearest centre, and adding each vector into its
 * centre's row of sums. Seeded generators plant exact ties, NaN and infinite values in the
 * vectors, and shorter, longer and duplicated centres among the centres. Every instruction set the
 * machine supports must give nearestCentre's index and squared distance bit for bit, for both
 * float and double centres. accumulate must equal a sequential float32 loop, and of must refuse
 * empty, zero-length or mixed-length input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kavil/anomaly/feature_blocks.hpp"
#include "kavil/anomaly/nearest_centre.hpp"

using kavil::anomaly::FeatureBlocks;
using kavil::anomaly::kAllPositions;
using kavil::anomaly::Nearest;
using kavil::anomaly::nearestCentre;

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Compares the bytes rather than using ==, so a NaN distance matches only an identical NaN and
// -0.0 differs from 0.0.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
    size_t count;
    size_t dim;
    size_t centres;
};

std::vector<std::vector<float>> vectors(size_t count, size_t dim, std::mt19937_64& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> v(count, std::vector<float>(dim));
    for (size_t i = 0; i < count; ++i) {
        for (float& x : v[i]) x = normal(rng);
        // Exact ties, missing and infinite values along the way.
        if (i % 11 == 0) v[i].assign(dim, 0.5f);
        // Rows 5, 42, 79 and so on get NaN at position i % dim; with dim 3, row 5 gets it at
        // position 2.
        if (i % 37 == 5) v[i][i % dim] = kNan;
        if (i % 53 == 7) v[i][0] = kInf;
    }
    return v;
}

template <typename T>
std::vector<std::vector<T>> centres(size_t k, size_t dim, std::mt19937_64& rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::vector<T>> c(k);
    for (size_t j = 0; j < k; ++j) {
        // Shorter and longer centres than the vectors, and duplicates (ties).
        const size_t length = j % 4 == 1 ? dim / 2 : (j % 4 == 2 ? dim + 3 : dim);
        c[j].resize(length);
        for (T& x : c[j]) x = static_cast<T>(normal(rng));
        // j % 5 == 3 implies j >= 3, so j - 1 exists; the copy also takes the earlier centre's
        // length.
        if (j % 5 == 3) c[j] = c[j - 1];
        // Centres 6, 12 and so on match the all-0.5 rows exactly; centre 18 is first copied, then
        // overwritten here.
        if (j % 6 == 0 && j > 0) c[j].assign(length, static_cast<T>(0.5));
    }
    return c;
}

class FeatureBlocksNearest : public ::testing::TestWithParam<Case> {};

}  // namespace

// Every instruction set the processor has gives nearestCentre's answer bit
// for bit: ties, NaN and infinite distances, centres of other lengths.
TEST_P(FeatureBlocksNearest, EveryInstructionSetMatchesTheScalarSearch) {
    const auto [count, dim, k] = GetParam();
    // The seed comes from the shape, so each case replays the same data.
    std::mt19937_64 rng(count * 31 + dim * 7 + k);
    const auto v = vectors(count, dim, rng);
    const auto blocks = FeatureBlocks::of(v);
    ASSERT_TRUE(blocks.has_value());
    const auto floatCentres = centres<float>(k, dim, rng);
    const auto doubleCentres = centres<double>(k, dim, rng);
    for (const auto isa : {FeatureBlocks::Isa::kBaseline, FeatureBlocks::Isa::kAvx512}) {
        // Instruction sets the processor lacks are skipped, so on such a machine only the baseline
        // is checked.
        if (!FeatureBlocks::supported(isa)) continue;
        std::vector<Nearest> gotFloat(count), gotDouble(count);
        blocks->nearest(floatCentres, gotFloat.data(), isa);
        blocks->nearest(doubleCentres, gotDouble.data(), isa);
        for (size_t i = 0; i < count; ++i) {
            const Nearest f = nearestCentre(v[i], floatCentres, kAllPositions);
            const Nearest d = nearestCentre(v[i], doubleCentres, kAllPositions);
            EXPECT_EQ(gotFloat[i].index, f.index) << i;
            EXPECT_TRUE(sameBits(gotFloat[i].squared_distance, f.squared_distance)) << i;
            EXPECT_EQ(gotDouble[i].index, d.index) << i;
            EXPECT_TRUE(sameBits(gotDouble[i].squared_distance, d.squared_distance)) << i;
        }
    }
}

// Includes a single vector and centre, odd counts, dim 17, dim 2 with 13 centres, and 9 centres
// for 517 vectors.
INSTANTIATE_TEST_SUITE_P(Shapes, FeatureBlocksNearest,
                         ::testing::Values(Case{1, 1, 1}, Case{7, 3, 2}, Case{8, 8, 3}, Case{203, 8, 4},
                                           Case{517, 5, 9}, Case{64, 17, 6}, Case{100, 2, 13}));

// The k-means update: every vector added in order, in float32, to its centre's row.
TEST(FeatureBlocks, AccumulateAddsInInputOrder) {
    std::mt19937_64 rng(5);
    for (const size_t dim : {1, 3, 8, 16, 17}) {
        auto v = vectors(301, dim, rng);
        for (auto& row : v)
            for (float& x : row)
                if (!std::isfinite(x)) x = 1e30f;  // big but finite: rounding shows
        const auto blocks = FeatureBlocks::of(v);
        ASSERT_TRUE(blocks.has_value());
        std::vector<Nearest> nearest(v.size());
        // Row index (i / 7 + i % 3) % 4: for i = 10, (1 + 1) % 4 = 2; the distance is not used
        // here.
        for (size_t i = 0; i < v.size(); ++i) nearest[i] = {(i / 7 + i % 3) % 4, 0.0};
        // Sums start at 0.25 rather than zero, so accumulate must add to what the rows already
        // hold.
        std::vector<float> sums(4 * dim, 0.25f), expected(4 * dim, 0.25f);
        std::vector<uint64_t> counts(4, 0), expectedCounts(4, 0);
        blocks->accumulate(nearest.data(), sums.data(), counts.data());
        for (size_t i = 0; i < v.size(); ++i) {
            ++expectedCounts[nearest[i].index];
            for (size_t p = 0; p < dim; ++p) expected[nearest[i].index * dim + p] += v[i][p];
        }
        EXPECT_EQ(counts, expectedCounts);
        // Byte equality with values near 1e30 means any change in the order of additions would
        // change the rounded sums.
        EXPECT_EQ(std::memcmp(sums.data(), expected.data(), sums.size() * sizeof(float)), 0) << dim;
    }
}

TEST(FeatureBlocks, OnlyVectorsOfOneLength) {
    // Refused: an empty list, vectors of length zero, and lengths that differ.
    EXPECT_FALSE(FeatureBlocks::of(std::vector<std::vector<float>>{}).has_value());
    EXPECT_FALSE(FeatureBlocks::of(std::vector<std::vector<float>>{{}, {}}).has_value());
    EXPECT_FALSE(FeatureBlocks::of(std::vector<std::vector<float>>{{1.0f, 2.0f}, {1.0f}}).has_value());
    EXPECT_TRUE(FeatureBlocks::of(std::vector<std::vector<float>>{{1.0f}, {2.0f}}).has_value());
}
