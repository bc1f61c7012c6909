// The rule that decides whether the edge collapse runs: its sampled test
// against a brute-force walk over every edge, its answers on clouds whose
// outcome the benchmarks measured, and the same diagram whichever way it
// decides, on clouds of five to ten dimensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kavil/persistence/rips/rips.hpp"
#include "persistence/rips/rips_internal.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;
using kavil::persistence::testing::blobCloud;
using kavil::persistence::testing::pairLengthOfRank;
using kavil::persistence::testing::pointDistance;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Points on the unit circle (the first two coordinates), with a little noise in every coordinate.
std::vector<double> noisyCircle(uint64_t n, uint64_t dim, uint32_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<double> pts(n * dim);
    for (uint64_t i = 0; i < n; ++i) {
        const double t = angle(g);
        for (uint64_t j = 0; j < dim; ++j) pts[i * dim + j] = noise(g);
        pts[i * dim] += std::cos(t);
        pts[i * dim + 1] += std::sin(t);
    }
    return pts;
}

// The walk's test for one edge on the filtration as it is, straight from the
// distances: at the edge's length and at every longer length up to `last`
// (the radius or the enclosing radius), some common neighbour of its ends is
// within that length of every other common neighbour.
bool bruteDropped(const std::vector<double>& pts, uint64_t dim, int32_t n, int32_t a, int32_t b, double last) {
    std::vector<double> levels{pointDistance(pts, dim, a, b)};
    for (int32_t c = 0; c < n; ++c)
        if (c != a && c != b) {
            const double joins = std::max(pointDistance(pts, dim, a, c), pointDistance(pts, dim, b, c));
            if (joins <= last && joins > levels[0]) levels.push_back(joins);
        }
    for (const double level : levels) {
        std::vector<int32_t> common;
        for (int32_t c = 0; c < n; ++c)
            if (c != a && c != b && std::max(pointDistance(pts, dim, a, c), pointDistance(pts, dim, b, c)) <= level)
                common.push_back(c);
        const bool dominated = std::any_of(common.begin(), common.end(), [&](int32_t v) {
            return std::all_of(common.begin(), common.end(),
                               [&](int32_t w) { return w == v || pointDistance(pts, dim, v, w) <= level; });
        });
        if (!dominated) return false;
    }
    return true;
}

TEST(CollapseRule, SampledTestIsTheWalksTestOnEveryEdgeOfASmallGraph) {
    // At most 64 edges within the radius: the sample is every edge, so the
    // share is the brute-force share exactly.
    struct Cloud {
        std::vector<double> pts;
        uint64_t dim;
        double radius;
    };
    const std::vector<Cloud> clouds{{kavil::persistence::testing::uniformCloud(22, 2, 3), 2, 0.3},
                                    {kavil::persistence::testing::uniformCloud(20, 5, 4), 5, 0.7},
                                    {noisyCircle(22, 3, 5), 3, 0.6},
                                    {blobCloud(20, 6, 2, 6), 6, 1.4}};
    for (const Cloud& c : clouds) {
        const auto n = static_cast<int32_t>(c.pts.size() / c.dim);
        RadiusGraph g = radiusNeighbourGraph(c.pts.data(), c.dim, n, c.radius);
        dropEdgesAbove(g, c.radius);
        const double last = enclosingRadius(g);
        size_t dropped = 0, edges = 0;
        for (int32_t a = 0; a < n; ++a)
            for (uint64_t p = g.offsets[a]; p < g.offsets[a + 1]; ++p)
                if (g.lengths[p] <= last) {
                    ++edges;
                    dropped += bruteDropped(c.pts, c.dim, n, a, g.neighbours[p], std::min(last, c.radius));
                }
        ASSERT_GE(edges, 16u);
        ASSERT_LE(edges, 64u) << "dim " << c.dim;
        EXPECT_GT(dropped, 0u);
        EXPECT_LT(dropped, edges);
        EXPECT_EQ(detail::collapseDropShare(g, last, std::nan("")),
                  static_cast<double>(dropped) / static_cast<double>(edges))
            << "dim " << c.dim << ", radius " << c.radius;
    }
}

// The length below which `share` of the pairs lie.
double shareRadius(const std::vector<double>& pts, uint64_t dim, double share) {
    const uint64_t n = pts.size() / dim;
    return pairLengthOfRank(pts, dim, static_cast<uint64_t>(share * static_cast<double>(n * (n - 1) / 2 - 1)));
}

struct RuleCase {
    std::string name;
    std::vector<double> pts;
    uint64_t dim;
    double radius;
    int32_t top;
    bool pays;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// A case at the length below which `share` of the pairs lie.
RuleCase atShare(std::string name, std::vector<double> pts, uint64_t dim, double share, int32_t top, bool pays) {
    const double radius = shareRadius(pts, dim, share);
    return {std::move(name), std::move(pts), dim, radius, top, pays};
}

class CollapseRuleCase : public ::testing::TestWithParam<RuleCase> {};

// The answers the benchmarks back: in five dimensions and more, dimension 1
// reduces faster than the collapse walks; a dense circle or surface collapses
// to a few percent of its edges, which pays; at max_dim 3 the tetrahedra the
// dropped edges take with them pay for the walk even in ten dimensions, where
// at max_dim 2 their triangles do not.
TEST_P(CollapseRuleCase, DecidesAsMeasured) {
    const RuleCase& c = GetParam();
    const auto n = static_cast<int32_t>(c.pts.size() / c.dim);
    RadiusGraph g = radiusNeighbourGraph(c.pts.data(), c.dim, n, c.radius);
    dropEdgesAbove(g, c.radius);
    const double last = enclosingRadius(g);
    EXPECT_EQ(collapsePays(g, last, c.top), c.pays) << "share " << detail::collapseDropShare(g, last, std::nan(""));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CollapseRuleCase,
    ::testing::Values(
        // Mean degree about 40 in R^5 (rows kept as bits), about 30 in an 8-D cube: the collapse keeps most edges.
        RuleCase{"blobs 1500 R^5 top 1", blobCloud(1500, 5, 6, 21), 5, 1.0, 1, false},
        RuleCase{"cube 1500 R^8 top 1", kavil::persistence::testing::uniformCloud(1500, 8, 22), 8, 0.62, 1, false},
        // Every pair within the radius in eight dimensions: still not.
        RuleCase{"cube 300 R^8 full radius top 1", kavil::persistence::testing::uniformCloud(300, 8, 23), 8, kInf, 1,
                 false},
        // Sparse graphs are never collapsed for dimension 1 alone.
        RuleCase{"square 1500 R^2 degree 12 top 1", kavil::persistence::testing::uniformCloud(1500, 2, 24), 2, 0.05, 1,
                 false},
        // Rows kept as bits: from a mean degree of about 24 where most edges drop.
        RuleCase{"square 800 R^2 degree 32 top 1", kavil::persistence::testing::uniformCloud(800, 2, 30), 2, 0.12, 1,
                 true},
        // Rows sorted, not bits (6000 points at mean degree about 43): not even a circle.
        RuleCase{"circle 6000 R^2 top 1", noisyCircle(6000, 2, 31), 2, 0.034, 1, false},
        // A circle at mean degree about 100, and at full radius.
        RuleCase{"circle 600 R^3 top 1", noisyCircle(600, 3, 25), 3, 0.55, 1, true},
        RuleCase{"circle 300 R^2 full radius top 1", noisyCircle(300, 2, 26), 2, kInf, 1, true},
        // A dense square.
        RuleCase{"square 1500 R^2 degree 90 top 1", kavil::persistence::testing::uniformCloud(1500, 2, 27), 2, 0.14, 1,
                 true},
        // Dimension 2: a cube of three dimensions pays, a 10-D one does not.
        RuleCase{"cube 1500 R^3 top 2", kavil::persistence::testing::uniformCloud(1500, 3, 28), 3, 0.15, 2, true},
        RuleCase{"cube 800 R^10 top 2", kavil::persistence::testing::uniformCloud(800, 10, 29), 10, 0.95, 2, false},
        // Dense Gaussians at max_dim 2: about 1.1 times the time without the
        // collapse in eight dimensions at a fifth of the pairs (mean degree
        // 300); half of it at max_dim 3, in ten dimensions too, and at radius
        // 3.5 with 1000 points, where the first round of the sample may see
        // no edge dropped.
        RuleCase{"gauss 1500 R^8 radius 3 top 2", kavil::persistence::testing::gaussianCloud(1500, 8, 40), 8, 3.0, 2,
                 false},
        atShare("gauss 700 R^10 a fifth top 3", kavil::persistence::testing::gaussianCloud(700, 10, 41), 10, 0.2, 3,
                true),
        RuleCase{"gauss 1000 R^10 radius 3.5 top 3", kavil::persistence::testing::gaussianCloud(1000, 10, 42), 10, 3.5,
                 3, true},
        atShare("gauss 600 R^9 a quarter top 3", kavil::persistence::testing::gaussianCloud(600, 9, 43), 9, 0.25, 3,
                true),
        // Sparser ones: 1.18 times the time at max_dim 2, 0.76 at max_dim 3.
        atShare("gauss 1000 R^10 a twentieth top 2", kavil::persistence::testing::gaussianCloud(1000, 10, 44), 10, 0.05,
                2, false),
        atShare("gauss 700 R^10 a twentieth top 3", kavil::persistence::testing::gaussianCloud(700, 10, 45), 10, 0.05,
                3, true)));

// The diagrams whichever way the rule decides: bit for bit, on clouds of
// five to ten dimensions (the rule's own answer among them).
struct SameCase {
    std::string name;
    std::vector<double> pts;
    uint64_t dim;
    double radius;
    int32_t max_dim;
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class CollapseEitherWay : public ::testing::TestWithParam<SameCase> {};

std::vector<PersistencePair> diagramOf(const SameCase& c, EdgeCollapse collapse) {
    const auto n = static_cast<int32_t>(c.pts.size() / c.dim);
    return finishPairs(
        ripsReduction(radiusNeighbourGraph(c.pts.data(), c.dim, n, c.radius), c.max_dim, c.radius, collapse).pairs,
        static_cast<uint64_t>(c.max_dim));
}

void expectSame(const std::vector<PersistencePair>& x, const std::vector<PersistencePair>& y, const char* what) {
    ASSERT_EQ(x.size(), y.size()) << what;
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].dimension, y[i].dimension) << what << " pair " << i;
        EXPECT_EQ(x[i].birth, y[i].birth) << what << " pair " << i;
        EXPECT_EQ(x[i].death, y[i].death) << what << " pair " << i;
    }
}

TEST_P(CollapseEitherWay, SameDiagram) {
    const SameCase& c = GetParam();
    const auto never = diagramOf(c, EdgeCollapse::NEVER);
    EXPECT_TRUE(std::any_of(never.begin(), never.end(), [](const PersistencePair& p) { return p.dimension >= 1; }));
    expectSame(never, diagramOf(c, EdgeCollapse::ALWAYS), "always");
    expectSame(never, diagramOf(c, EdgeCollapse::AUTO), "auto");
}

INSTANTIATE_TEST_SUITE_P(Table, CollapseEitherWay,
                         ::testing::Values(SameCase{"blobs 1200 R^5 dim 1", blobCloud(1200, 5, 6, 31), 5, 1.0, 1},
                                           SameCase{"blobs 500 R^5 dim 2", blobCloud(500, 5, 6, 32), 5, 1.0, 2},
                                           SameCase{"cube 1000 R^8 dim 1",
                                                    kavil::persistence::testing::uniformCloud(1000, 8, 33), 8, 0.75, 1},
                                           SameCase{"cube 300 R^8 full radius dim 1",
                                                    kavil::persistence::testing::uniformCloud(300, 8, 34), 8, kInf, 1},
                                           SameCase{"gauss 600 R^10 dim 2", blobCloud(600, 10, 1, 35), 10, 1.4, 2},
                                           SameCase{"circle 600 R^6 dim 1", noisyCircle(600, 6, 36), 6, 0.55, 1}));

}  // namespace
