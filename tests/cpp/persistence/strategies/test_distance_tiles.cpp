// Full distance matrices by tiles and chunks against the naive loop, and their radius lists.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kavil/persistence/strategies/distance_tiles.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;

namespace {

// Coordinates are uniform in [-scale, scale] in every dimension.
std::vector<double> cloud(uint64_t n, uint64_t dim, uint32_t seed, double scale = 1.0) {
    return kavil::persistence::testing::uniformCloud(n, dim, seed, -scale, scale);
}

// Every pair by the plain double loop.
std::vector<double> naiveMatrix(const std::vector<double>& p, uint64_t dim, uint64_t n) {
    // The diagonal stays 0 and each pair is computed once and mirrored. Computing p[j] - p[i] and
    // summing coordinates in ascending order fixes the rounding the builders are held to bit for
    // bit.
    std::vector<double> m(n * n, 0.0);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j) {
            double s = 0.0;
            for (uint64_t c = 0; c < dim; ++c) s += (p[j * dim + c] - p[i * dim + c]) * (p[j * dim + c] - p[i * dim + c]);
            m[i * n + j] = m[j * n + i] = std::sqrt(s);
        }
    return m;
}

bool bitwiseEqual(const std::vector<double>& a, const std::vector<double>& b) {
    // memcmp compares bytes, which is stricter than ==: 0.0 and -0.0 differ, and so would any NaN.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(DistanceTiles, TileSizeAndPlan) {
    EXPECT_EQ(distanceTileSize(), 512u);
    // 1024 points in 3 dimensions: 8*1024*3 + 8*1024^2 bytes, below 32 MiB.
    EXPECT_FALSE(distancePlan(1024, 3, 64).large);
    EXPECT_EQ(distancePlan(1024, 3, 64).chunks, 1);
    // 2048 points in 3 dimensions need 8*2048*3 + 8*2048^2 = 33603584 bytes, just over 2^25 =
    // 33554432, so the plan is large.
    EXPECT_TRUE(distancePlan(2048, 3, 8).large);
    EXPECT_EQ(distancePlan(2048, 3, 8).chunks, 1);
    EXPECT_EQ(distancePlan(2048, 3, 16).chunks, 1);
    EXPECT_EQ(distancePlan(2048, 3, 17).chunks, 2);
    // Exactly 2^25 bytes is large: 8 n^2 with n = 2048 and dim 0.
    EXPECT_TRUE(distancePlan(2048, 0, 1).large);
    EXPECT_FALSE(distancePlan(2047, 0, 1).large);
    // Overflowing estimates saturate instead of wrapping to something small.
    EXPECT_TRUE(distancePlan(uint64_t{1} << 32, 1, 1).large);
    EXPECT_TRUE(distancePlan(1, uint64_t{1} << 62, 1).large);
}

TEST(DistanceTiles, BuildersAreBitwiseEqualToTheNaiveLoop) {
    const uint64_t n = 1100, dim = 5;  // three row tiles, the last one short
    const auto p = cloud(n, dim, 3, 10.0);
    const auto naive = naiveMatrix(p, dim, n);
    // A zero tile, a one-point tile and a tile far beyond n all still reproduce the naive matrix.
    for (uint64_t tile : {0ull, 1ull, 7ull, 512ull, 100000ull})
        EXPECT_TRUE(bitwiseEqual(tiledDistanceMatrix(p, dim, n, tile), naive)) << "tile " << tile;
    // Negative, zero and oversized chunk counts all give the naive matrix.
    for (int32_t chunks : {-3, 0, 1, 2, 3, 2000})
        EXPECT_TRUE(bitwiseEqual(chunkedDistanceMatrix(p, dim, n, chunks), naive)) << "chunks " << chunks;
}

TEST(DistanceTiles, SameBitsOnOneAndFourThreads) {
    const uint64_t n = 700, dim = 3;
    const auto p = cloud(n, dim, 8);
    // The thread count is restored afterwards so later tests run with the setting they had.
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto one = tiledDistanceMatrix(p, dim, n, 64);
    omp_set_num_threads(4);
    const auto four = tiledDistanceMatrix(p, dim, n, 64);
    const auto chunked = chunkedDistanceMatrix(p, dim, n, 3);
    omp_set_num_threads(before);
    EXPECT_TRUE(bitwiseEqual(one, four));
    EXPECT_TRUE(bitwiseEqual(one, chunked));
}

TEST(DistanceTiles, RefusedInputsGiveNoMatrix) {
    const double big = 0.25 * std::sqrt(std::numeric_limits<double>::max() / 2.0);
    const std::vector<double> ok{0, 0, 3, 4};
    struct Case {
        std::vector<double> p;
        uint64_t dim, n;
    };
    // The refused cases are zero dimensions, zero points, too few values for 3 points, too many
    // values for dim 1 and 2 points, a NaN, an infinity, a coordinate just past big, and a
    // dimension of 2^63.
    for (const Case& c : {Case{ok, 0, 2}, Case{ok, 2, 0}, Case{ok, 2, 3}, Case{ok, 1, 2},
                          Case{{0, std::nan(""), 1, 1}, 2, 2}, Case{{0, INFINITY, 1, 1}, 2, 2},
                          Case{{0, big * 1.0000001, 1, 1}, 2, 2}, Case{ok, uint64_t{1} << 63, 2}}) {
        EXPECT_FALSE(checkDistanceInput(c.p, c.dim, c.n));
        EXPECT_TRUE(tiledDistanceMatrix(c.p, c.dim, c.n).empty());
        EXPECT_TRUE(chunkedDistanceMatrix(c.p, c.dim, c.n, 2).empty());
    }
    EXPECT_TRUE(checkDistanceInput(ok, 2, 2));
    // The points (0, 0) and (3, 4) are 5 apart.
    EXPECT_EQ(tiledDistanceMatrix(ok, 2, 2), (std::vector<double>{0, 5, 5, 0}));
    const std::vector<double> edge{0, big};
    // A coordinate of exactly big is accepted, so the bound is inclusive.
    EXPECT_TRUE(checkDistanceInput(edge, 2, 1));
}

TEST(DistanceTiles, RadiusAdjacency) {
    // Points 0, 1, 3, 3.5 on a line with radius 2.
    const std::vector<double> p{0.0, 1.0, 3.0, 3.5};
    const auto m = tiledDistanceMatrix(p, 1, 4);
    const auto lists = radiusAdjacency(m, 4, 2.0);
    // |1 - 3| = 2 is listed, so the radius is inclusive.
    EXPECT_EQ(lists, (std::vector<std::vector<int32_t>>{{1}, {0, 2}, {1, 3}, {2}}));
    // No two points coincide and a point is never its own neighbour, so radius 0 leaves every list
    // empty.
    EXPECT_EQ(radiusAdjacency(m, 4, 0.0), (std::vector<std::vector<int32_t>>(4)));
    EXPECT_EQ(radiusAdjacency(m, 4, INFINITY),
              (std::vector<std::vector<int32_t>>{{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}}));
}
