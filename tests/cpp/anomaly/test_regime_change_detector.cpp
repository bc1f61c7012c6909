#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "kavil/anomaly/nearest_centre.hpp"
#include "kavil/anomaly/regime_change_detector.hpp"

using kavil::anomaly::forEachNearest;
using kavil::anomaly::Nearest;
using kavil::anomaly::nearestCentre;
using kavil::anomaly::RegimeChangeDetector;
using Features = RegimeChangeDetector::Features;

namespace {

RegimeChangeDetector detector(size_t numRegimes, size_t minDuration = 50) {
    RegimeChangeDetector::RegimeConfig config;
    config.num_regimes = numRegimes;
    config.min_regime_duration = minDuration;
    return RegimeChangeDetector(config);
}

}  // namespace

TEST(RegimeKmeans, EmptyInputOrNoClustersGiveNoCentroids) {
    const auto d = detector(3);
    EXPECT_TRUE(d.kmeansCentroids({}, 3).empty());
    EXPECT_TRUE(d.kmeansCentroids({{1.0f}}, 0).empty());
}

// [0] [0] [0] [2] [3] with k = 2: seeds [0] and [0] (rows 0 and 2); every
// point ties to centroid 0 in the first pass, which leaves centroid 1 at [0]
// and moves centroid 0 to the mean 1.0; [0]s then go to centroid 1.
TEST(RegimeKmeans, LloydIterationsFromTheSeeds) {
    const auto d = detector(2);
    const std::vector<Features> f{{0}, {0}, {0}, {2}, {3}};
    EXPECT_EQ(d.kmeansCentroids(f, 2), (std::vector<Features>{{2.5f}, {0.0f}}));
    // k above n: one centroid per vector, each keeping its own point.
    EXPECT_EQ(d.kmeansCentroids({{1.0f}, {5.0f}}, 7), (std::vector<Features>{{1.0f}, {5.0f}}));
}

// Sums and divisions in float32, members in input order: 0.1f + 0.2f + 0.3f
// rounded step by step, then divided by 3.0f.
TEST(RegimeKmeans, CentroidsAreFloat32MeansInInputOrder) {
    const auto d = detector(1);
    const std::vector<Features> f{{0.1f, 1e8f}, {0.2f, 1.0f}, {0.3f, -1e8f}};
    const float x = ((0.1f + 0.2f) + 0.3f) / 3.0f;
    const float y = ((1e8f + 1.0f) + -1e8f) / 3.0f;  // 1.0 is lost in float32
    EXPECT_EQ(d.kmeansCentroids(f, 1), (std::vector<Features>{{x, y}}));
    EXPECT_EQ(y, 0.0f);
}

// Lengths: distances and sums use the first vector's length and the
// positions both vectors have; a shorter member adds nothing at its missing
// positions but counts in the divisor.  Seeds [1, 1] and [4]; pass 1 sends
// [4] and [10, 10, 10] (36 over one position against 162) to centroid 1,
// which becomes ([4, 0] + [10, 10]) / 2 = [7, 5]; pass 2 ties [4] (9 and 9)
// to centroid 0: [2.5, 0.5] and [10, 10] from then on.
TEST(RegimeKmeans, VectorsOfOtherLengths) {
    const auto d = detector(2);
    const std::vector<Features> f{{1, 1}, {4}, {10, 10, 10}};
    EXPECT_EQ(d.kmeansCentroids(f, 2), (std::vector<Features>{{2.5f, 0.5f}, {10.0f, 10.0f}}));
}

// 2^16 centroids of the first vector's 2^20 floats (512 GB with the sums):
// refused before anything is allocated.
TEST(RegimeKmeans, AHugeCentroidTableIsRefused) {
    const auto d = detector(3);
    std::vector<Features> f(size_t{1} << 16);
    f[0].resize(size_t{1} << 20);
    EXPECT_THROW(d.kmeansCentroids(f, f.size()), std::bad_alloc);
    EXPECT_EQ(d.kmeansCentroids(f, 2).size(), 2u);
}

TEST(NearestCentre, TiesGoLowAndNaNIsFarthest) {
    const std::vector<std::vector<double>> centres{{0.0}, {2.0}, {std::numeric_limits<double>::quiet_NaN()}};
    const Features one{1.0f};
    EXPECT_EQ(nearestCentre(one, centres, SIZE_MAX).index, 0u);
    const std::vector<std::vector<double>> nanFirst{{std::numeric_limits<double>::quiet_NaN()}, {5.0}};
    const auto n = nearestCentre(one, nanFirst, SIZE_MAX);
    EXPECT_EQ(n.index, 1u);
    EXPECT_EQ(n.squared_distance, 16.0);
    EXPECT_EQ(nearestCentre(Features{}, centres, SIZE_MAX).index, 0u);
}

// The grouped walk gives what one vector at a time gives, bit for bit:
// vectors of mixed lengths (groups of one length and broken groups), NaN,
// centres of other lengths and a limit below some lengths.
TEST(NearestCentre, GroupedWalkMatchesOneAtATime) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> length(0, 6);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<Features> vectors(203);
    for (size_t i = 0; i < vectors.size(); ++i) {
        vectors[i].resize(i < 120 ? 5 : static_cast<size_t>(length(rng)));
        for (float& x : vectors[i]) x = value(rng);
    }
    vectors[7][2] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Features> centres{
        {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {1.0f, -1.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 9.0f}};
    for (const size_t limit : {size_t{4}, SIZE_MAX}) {
        size_t visited = 0;
        forEachNearest(std::span<const Features>(vectors), centres, limit, [&](size_t i, const Nearest& got) {
            const Nearest want = nearestCentre(vectors[i], centres, limit);
            ASSERT_EQ(i, visited++);
            EXPECT_EQ(got.index, want.index) << i;
            EXPECT_EQ(std::bit_cast<uint64_t>(got.squared_distance), std::bit_cast<uint64_t>(want.squared_distance))
                << i;
        });
        EXPECT_EQ(visited, vectors.size());
    }
}

TEST(RegimeChangeDetector, TooFewTimestampsAreRefusedAfterTheEarlyExits) {
    const auto d = detector(2, 1);
    const std::vector<Features> f{{0}, {1}, {1}};
    EXPECT_THROW(d.detectRegimes(f, {10, 11}), std::invalid_argument);
    EXPECT_THROW(d.detectRegimeChanges(f, {10, 11}), std::invalid_argument);
    EXPECT_TRUE(d.detectRegimes(f, {}).empty());
    EXPECT_TRUE(detector(1, 1).detectRegimes(f, {10}).empty());  // one centroid
    EXPECT_TRUE(detector(2, 4).detectRegimes(f, {10}).empty());  // too few vectors
    EXPECT_EQ(d.detectRegimes(f, {10, 11, 12, 13}).back().end_timestamp_ns, 13);
}

TEST(RegimeChangeDetector, UpdateKeepsBothHistoriesAndWaitsForTwoDurations) {
    auto d = detector(2, 2);
    RegimeChangeDetector::RegimeChange out;
    out.change_description = "untouched";
    const std::vector<Features> stream{{0}, {0}, {0}, {5}, {5}};
    std::vector<bool> detected;
    for (size_t i = 0; i < stream.size(); ++i) detected.push_back(d.updateAndDetect(stream[i], 100 + i, out));
    EXPECT_EQ(detected, (std::vector<bool>{false, false, false, false, true}));
    EXPECT_EQ(out.timestamp_ns, 103);
    EXPECT_EQ(out.change_description, "Regime 1 -> 0");  // point 0 forms a vanishing run of label 0
    EXPECT_EQ(d.featureHistory().size(), 5u);
    EXPECT_EQ(d.timestampHistory().back(), 104);
    // A duration whose double would wrap never reports.
    auto never = detector(2, SIZE_MAX);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(never.updateAndDetect({float(i)}, i, out));
}

TEST(RegimeHmm, TrainingRefusesNoRegimesAndHugeTables) {
    const std::vector<Features> f{{1.0f}};
    EXPECT_THROW(detector(0).trainHmm(f, {0}), std::invalid_argument);
    EXPECT_TRUE(detector(0).trainHmm({}, {}).emission_means.empty());
    EXPECT_TRUE(detector(0).trainHmm(f, {0, 1}).emission_means.empty());
    EXPECT_THROW(detector(size_t{1} << 31).trainHmm(f, {0}), std::bad_alloc);  // K x K
    EXPECT_THROW(detector(SIZE_MAX).trainHmm(f, {0}), std::bad_alloc);         // overflowing
    const std::vector<Features> wide{Features(size_t{1} << 20)};
    EXPECT_THROW(detector(size_t{1} << 20).trainHmm(wide, {0}), std::bad_alloc);  // K x dim
}

// A label is widened with its sign and read as unsigned: -1 is 2^64 - 1,
// which is 0 mod 3 and 1 mod 2; INT32_MIN is 2^64 - 2^31, 2 mod 3.
TEST(RegimeHmm, LabelsWrapModuloTheRegimeCount) {
    const std::vector<Features> f{{1}, {2}, {3}};
    const auto three = detector(3).trainHmm(f, {-1, 4, INT32_MIN});
    EXPECT_EQ(three.emission_means, (std::vector<std::vector<double>>{{1.0}, {2.0}, {3.0}}));
    const auto two = detector(2).trainHmm(f, {-1, 0, 0});
    EXPECT_EQ(two.emission_means, (std::vector<std::vector<double>>{{2.5}, {1.0}}));
    EXPECT_EQ(two.transition_matrix, (std::vector<std::vector<double>>{{1.0, 0.0}, {1.0, 0.0}}));
}
