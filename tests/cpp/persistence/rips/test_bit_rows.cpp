// Neighbour rows as bits: each edge's entry against a plain map, when they
// suit a graph, and the same diagrams as the sorted rows, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kavil/persistence/rips/rips.hpp"
#include "persistence/rips/bit_rows.hpp"
#include "persistence/rips/reduced_pairs.hpp"
#include "persistence/rips/rips_internal.hpp"
#include "persistence/rips/working_column.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;
using detail::BitRows;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A row of 150 vertices needs three 64-bit words, so some edges cross word boundaries.
TEST(BitRows, EveryEdgeFindsItsRankAndRoundedLength) {
    // 150 vertices: rows of three words, edges across and at word boundaries.
    const int32_t n = 150;
    std::mt19937 rng(7);
    EdgeOrder edges;
    std::map<std::pair<int32_t, int32_t>, size_t> rank_of;
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b)
            if (rng() % 3 == 0 || b == a + 1 || (a == 63 && b == 64) || (a == 0 && b == 149)) {
                rank_of[{a, b}] = edges.size();
                edges.ends.push_back({a, b});
                // Lengths strictly increase with insertion, so each edge's rank equals its
                // insertion index.
                edges.length.push_back(1e-3 * static_cast<double>(edges.size()) + 1e-9);
            }
    const BitRows rows(n, edges);
    ASSERT_EQ(rows.words(), 3u);
    for (const auto& [ends, r] : rank_of) {
        const auto [a, b] = ends;
        // Each edge is looked up from both ends, and both entries must give the same rank and
        // rounded length.
        for (const auto& [v, w] : {std::pair{a, b}, std::pair{b, a}}) {
            const uint64_t at = rows.entry(v, w);
            EXPECT_EQ(rows.rank(at), r) << v << " " << w;
            EXPECT_EQ(rows.rounded(at), detail::roundedFiltration(edges.length[r])) << v << " " << w;
            // Neighbour w of v is bit w % 64 of word w / 64 in v's row.
            EXPECT_TRUE((rows.row(v)[w / 64] >> (w % 64)) & 1);
        }
    }
    // No other bit is set: each row holds exactly its vertex's edges.
    for (int32_t v = 0; v < n; ++v) {
        size_t bits = 0;
        for (size_t x = 0; x < rows.words(); ++x) bits += detail::bitCount(rows.row(v)[x]);
        size_t degree = 0;
        for (const auto& [ends, r] : rank_of) degree += ends.first == v || ends.second == v;
        EXPECT_EQ(bits, degree) << v;
    }
}

TEST(BitRows, SuitGraphsWithOnePairInThirtyTwoAnEdgeOrFromDimensionTwoInTwoHundredAndFiftySix) {
    // For top 1 the rows suit when 64 × edges ≥ n²: 64 × 64 = 4096 passes and 63 edges fall short.
    // For 2000 points, 4e6 / 64 = 62500.
    EXPECT_TRUE(BitRows::suit(64, 64, 1));  // 4096 pairs (ordered) against 64 edges x 64
    EXPECT_FALSE(BitRows::suit(64, 63, 1));
    EXPECT_TRUE(BitRows::suit(2000, 62500, 1));
    EXPECT_FALSE(BitRows::suit(2000, 62499, 1));
    // At top 2, 7813 edges suit 2000 points; at top 3, 7812 do not.
    EXPECT_TRUE(BitRows::suit(2000, 7813, 2));  // 4e6 pairs against 7813 edges x 512
    EXPECT_FALSE(BitRows::suit(2000, 7812, 3));
    // Above kMaxPoints the rows never suit, however many edges there are.
    EXPECT_FALSE(BitRows::suit(BitRows::kMaxPoints + 1, uint64_t{1} << 40, 3));
}

TEST(BitRows, BitCountCountsEveryBit) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 1000; ++i) {
        // ANDing two draws sets about a quarter of the bits, which varies the counts.
        const uint64_t x = rng() & rng();
        uint64_t count = 0;
        for (int b = 0; b < 64; ++b) count += (x >> b) & 1;
        EXPECT_EQ(detail::bitCount(x), count);
    }
    // The all-ones and zero words check the extremes.
    EXPECT_EQ(detail::bitCount(~uint64_t{0}), 64u);
    EXPECT_EQ(detail::bitCount(0), 0u);
}

struct RowCase {
    std::string name;
    std::vector<double> pts;
    uint64_t dim;
    double radius;
    int32_t top;
};

// Names each case in test output, in place of its point data.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class BitAndSortedRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(BitAndSortedRows, SameDiagramBitForBit) {
    const RowCase& c = GetParam();
    const auto n = static_cast<int32_t>(c.pts.size() / c.dim);
    RadiusGraph g = radiusNeighbourGraph(c.pts.data(), c.dim, n, c.radius);
    dropEdgesAbove(g, c.radius);
    // Both forms reduce the same edge order, so any difference comes from the row form alone.
    const EdgeOrder edges = sortedEdges(std::move(g), kInf);
    const auto bits = kavil::persistence::testing::reducedPairs(n, edges, c.top, RowForm::BITS);
    const auto sorted = kavil::persistence::testing::reducedPairs(n, edges, c.top, RowForm::SORTED);
    ASSERT_EQ(bits.size(), sorted.size());
    // Counts the pairs in each dimension so the check below can see which phases produced pairs.
    std::vector<size_t> per_dimension(static_cast<size_t>(c.top) + 1, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        EXPECT_EQ(bits[i].dimension, sorted[i].dimension) << i;
        EXPECT_EQ(bits[i].birth, sorted[i].birth) << i;
        EXPECT_EQ(bits[i].death, sorted[i].death) << i;
        ++per_dimension[static_cast<size_t>(bits[i].dimension)];
    }
    // Every dimension asked for has pairs, so each phase was compared.
    for (int32_t d = 1; d <= c.top; ++d) EXPECT_GT(per_dimension[static_cast<size_t>(d)], 0u) << "dimension " << d;
}

// Points on the unit sphere of R^3.
std::vector<double> sphere(uint64_t n, uint32_t seed) {
    std::vector<double> pts = kavil::persistence::testing::gaussianCloud(n, 3, seed);
    for (uint64_t i = 0; i < n; ++i) {
        // Dividing each point by its length puts it on the unit sphere.
        const double r = std::hypot(pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]);
        for (uint64_t j = 0; j < 3; ++j) pts[3 * i + j] /= r;
    }
    return pts;
}

// Integer points in [0, side)^dim: ties everywhere and coincident points.
std::vector<double> integers(uint64_t n, uint64_t dim, uint32_t side, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<double> pts(n * dim);
    // Small `side` values give many coincident points and tied lengths, which test how ties are
    // broken.
    for (double& v : pts) v = static_cast<double>(g() % side);
    return pts;
}

// The last case uses an infinite radius, so every pair is an edge.
INSTANTIATE_TEST_SUITE_P(
    Table, BitAndSortedRows,
    ::testing::Values(
        RowCase{"gauss 140 R^8 top 3", kavil::persistence::testing::gaussianCloud(140, 8, 1), 8, 3.2, 3},
        RowCase{"gauss 200 R^10 top 2", kavil::persistence::testing::gaussianCloud(200, 10, 2), 10, 3.4, 2},
        RowCase{"cube 300 R^3 top 2", kavil::persistence::testing::uniformCloud(300, 3, 3), 3, 0.22, 2},
        RowCase{"sphere 800 sparse top 2", sphere(800, 4), 3, 0.3, 2},
        RowCase{"integers 150 R^3 top 3", integers(150, 3, 5, 5), 3, 2.0, 3},
        RowCase{"integers 90 R^4 top 3", integers(90, 4, 3, 6), 4, 1.5, 3},
        RowCase{"cube 70 R^5 full radius top 3", kavil::persistence::testing::uniformCloud(70, 5, 7), 5, kInf, 3}));

}  // namespace
