// The filtered edge collapse leaves the persistence of dimensions 1 and up as
// it is: diagrams with and without it, on clouds with many ties and without.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kavil/persistence/bounds.hpp"
#include "kavil/persistence/rips/binomial.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "persistence/rips/reduced_pairs.hpp"
#include "persistence/rips/rips_internal.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Cloud { INTEGER, LATTICE, DUPLICATED_LATTICE, RANDOM };

struct CollapseCase {
    Cloud cloud;
    uint64_t n;  // points drawn (INTEGER, RANDOM) or lattice side (LATTICE, DUPLICATED_LATTICE)
    uint64_t dim;
    double radius;
    int32_t max_dim;
    uint32_t seed;
};

void PrintTo(const CollapseCase& c, std::ostream* os) {
    *os << "cloud " << static_cast<int>(c.cloud) << ", n " << c.n << ", dim " << c.dim << ", radius " << c.radius
        << ", max_dim " << c.max_dim << ", seed " << c.seed;
}

// Every point of {0, ..., side - 1}^dim.
std::vector<double> lattice(uint64_t side, uint64_t dim) {
    std::vector<double> pts;
    std::vector<uint64_t> at(dim, 0);
    for (;;) {
        for (const uint64_t x : at) pts.push_back(static_cast<double>(x));
        uint64_t c = 0;
        while (c < dim && ++at[c] == side) at[c++] = 0;
        if (c == dim) return pts;
    }
}

std::vector<double> cloudOf(const CollapseCase& c) {
    std::mt19937 rng(c.seed);
    switch (c.cloud) {
        case Cloud::INTEGER: {
            std::vector<double> pts(c.n * c.dim);
            for (double& x : pts) x = static_cast<double>(rng() % 5);
            return pts;
        }
        case Cloud::LATTICE: return lattice(c.n, c.dim);
        case Cloud::DUPLICATED_LATTICE: {
            // Every lattice point once more, and a third of them a third time.
            const std::vector<double> base = lattice(c.n, c.dim);
            std::vector<double> pts = base;
            const uint64_t count = base.size() / c.dim;
            for (uint64_t i = 0; i < count; ++i)
                for (uint64_t copy = 0; copy < (i % 3 == 0 ? 2u : 1u); ++copy)
                    pts.insert(pts.end(), base.begin() + i * c.dim, base.begin() + (i + 1) * c.dim);
            return pts;
        }
        case Cloud::RANDOM: return kavil::persistence::testing::uniformCloud(c.n, c.dim, c.seed);
    }
    return {};
}

std::vector<PersistencePair> diagram(const std::vector<double>& pts, uint64_t dim, double radius, int32_t max_dim,
                                     EdgeCollapse collapse) {
    const auto n = static_cast<int32_t>(pts.size() / dim);
    const RadiusGraph g = radiusNeighbourGraph(pts.data(), dim, n, radius);
    std::vector<PersistencePair> pairs = ripsReduction(g, max_dim, radius, collapse).pairs;
    sortPairs(pairs);
    return pairs;
}

std::string show(const PersistencePair& p) {
    return "(" + std::to_string(p.birth) + ", " + std::to_string(p.death) + ", " + std::to_string(p.dimension) + ")";
}

// Deaths are equal; births within `birth_tol`.  With a tolerance, a pair may
// cross the end filter (kShortPairLifetime) on one side only.
void expectSameDiagram(const std::vector<PersistencePair>& full, const std::vector<PersistencePair>& collapsed,
                       double birth_tol) {
    std::vector<bool> used(collapsed.size(), false);
    auto unmatched = [&](const PersistencePair& p) {
        return birth_tol > 0.0 && p.death - p.birth < kShortPairLifetime + birth_tol;
    };
    for (const PersistencePair& p : full) {
        bool found = false;
        for (size_t i = 0; i < collapsed.size() && !found; ++i) {
            const PersistencePair& q = collapsed[i];
            if (used[i] || q.dimension != p.dimension || q.death != p.death) continue;
            if (birth_tol == 0.0 ? q.birth == p.birth : std::fabs(q.birth - p.birth) <= birth_tol)
                used[i] = found = true;
        }
        if (!found) {
            EXPECT_TRUE(unmatched(p)) << "only without the collapse: " << show(p);
        }
    }
    for (size_t i = 0; i < collapsed.size(); ++i)
        if (!used[i]) {
            EXPECT_TRUE(unmatched(collapsed[i])) << "only with the collapse: " << show(collapsed[i]);
        }
}

class CollapseKeepsTheDiagram : public ::testing::TestWithParam<CollapseCase> {};

TEST_P(CollapseKeepsTheDiagram, WithAndWithoutTheCollapse) {
    const CollapseCase& c = GetParam();
    const std::vector<double> pts = cloudOf(c);
    const auto full = diagram(pts, c.dim, c.radius, c.max_dim, EdgeCollapse::NEVER);
    const auto collapsed = diagram(pts, c.dim, c.radius, c.max_dim, EdgeCollapse::ALWAYS);
    // Equal rounded values are equal lengths on integer coordinates, so even
    // the births are exact there.
    expectSameDiagram(full, collapsed, c.cloud == Cloud::RANDOM ? 1e-6 : 0.0);
    // Higher dimensions have something to lose in every case.
    EXPECT_TRUE(std::any_of(full.begin(), full.end(), [](const PersistencePair& p) { return p.dimension > 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CollapseKeepsTheDiagram,
    ::testing::Values(
        // Integer coordinates, many ties.
        CollapseCase{Cloud::INTEGER, 120, 3, 2.0, 1, 1}, CollapseCase{Cloud::INTEGER, 80, 3, 3.0, 2, 2},
        CollapseCase{Cloud::INTEGER, 40, 4, kInf, 2, 3}, CollapseCase{Cloud::INTEGER, 22, 3, kInf, 3, 4},
        CollapseCase{Cloud::INTEGER, 300, 2, 1.5, 1, 5},
        // Whole lattices: every length comes in large ties.
        CollapseCase{Cloud::LATTICE, 8, 2, 2.5, 1, 0}, CollapseCase{Cloud::LATTICE, 4, 3, 2.0, 2, 0},
        CollapseCase{Cloud::LATTICE, 3, 3, kInf, 3, 0}, CollapseCase{Cloud::LATTICE, 2, 5, 1.5, 3, 0},
        CollapseCase{Cloud::LATTICE, 2, 4, kInf, 3, 0},
        // Lattices with coincident points: edges of length 0.
        CollapseCase{Cloud::DUPLICATED_LATTICE, 5, 2, 1.5, 1, 0},
        CollapseCase{Cloud::DUPLICATED_LATTICE, 3, 3, 1.5, 2, 0},
        CollapseCase{Cloud::DUPLICATED_LATTICE, 2, 3, kInf, 3, 0},
        // No ties; sparse graphs take the row view, dense ones the bit rows.
        CollapseCase{Cloud::RANDOM, 150, 2, 0.3, 1, 11}, CollapseCase{Cloud::RANDOM, 60, 3, kInf, 2, 12},
        CollapseCase{Cloud::RANDOM, 25, 4, kInf, 3, 13}, CollapseCase{Cloud::RANDOM, 1500, 2, 0.05, 1, 14},
        CollapseCase{Cloud::RANDOM, 1500, 3, 0.12, 2, 15}, CollapseCase{Cloud::RANDOM, 400, 5, 0.55, 3, 16}));

TEST(Collapse, SeededCloudsOfEveryKind) {
    // Many clouds, each of a drawn kind, size, radius and max_dim: small dense
    // ones (bit rows) and larger sparse ones (row view, about 8 neighbours a point).
    std::mt19937 rng(2024);
    const double radii[] = {0.5, 1.0, 1.5, 2.0, kInf};
    for (int trial = 0; trial < 240; ++trial) {
        const Cloud cloud = trial % 3 == 0 ? Cloud::INTEGER : Cloud::RANDOM;
        const bool sparse = trial % 3 == 2;
        CollapseCase c{cloud,
                       8 + rng() % 40,
                       1 + rng() % 4,
                       radii[rng() % 5],
                       static_cast<int32_t>(1 + rng() % 3),
                       static_cast<uint32_t>(rng())};
        if (cloud == Cloud::INTEGER) c.radius *= 2.0;
        if (sparse) {
            c.n = 700 + rng() % 500;
            c.dim = 2 + rng() % 2;
            c.radius = c.dim == 2 ? std::sqrt(8.0 / (static_cast<double>(c.n) * M_PI))
                                  : std::cbrt(6.0 / (static_cast<double>(c.n) * M_PI));
            c.max_dim = std::min(c.max_dim, 2);
        }
        const std::vector<double> pts = cloudOf(c);
        SCOPED_TRACE("trial " + std::to_string(trial));
        expectSameDiagram(diagram(pts, c.dim, c.radius, c.max_dim, EdgeCollapse::NEVER),
                          diagram(pts, c.dim, c.radius, c.max_dim, EdgeCollapse::ALWAYS),
                          cloud == Cloud::RANDOM ? 1e-6 : 0.0);
    }
}

// Length of every edge of the graph, by its ends.
std::map<std::pair<int32_t, int32_t>, double> lengthsOf(const RadiusGraph& g) {
    std::map<std::pair<int32_t, int32_t>, double> lengths;
    for (int32_t i = 0; i < g.n; ++i)
        for (uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) lengths[{i, g.neighbours[p]}] = g.lengths[p];
    return lengths;
}

std::map<std::pair<int32_t, int32_t>, double> lengthsOf(const EdgeOrder& edges) {
    std::map<std::pair<int32_t, int32_t>, double> lengths;
    for (size_t r = 0; r < edges.size(); ++r) lengths[{edges.ends[r].lo, edges.ends[r].hi}] = edges.length[r];
    return lengths;
}

TEST(Collapse, AnEdgeDominatedWhenItEntersIsNotDroppedForThat) {
    // The edge of length 2 between (-1, 0) and (1, 0) is dominated by (0, 0.5)
    // when it enters; without it, the cycle through (0, -2) would live from
    // sqrt(5) to 2.5.  The full filtration has no class of dimension 1.
    const std::vector<double> pts{-1, 0, 1, 0, 0, 0.5, 0, -2};
    for (const EdgeCollapse mode : {EdgeCollapse::NEVER, EdgeCollapse::ALWAYS}) {
        const auto pairs = diagram(pts, 2, kInf, 1, mode);
        EXPECT_TRUE(
            std::none_of(pairs.begin(), pairs.end(), [](const PersistencePair& p) { return p.dimension == 1; }));
        EXPECT_EQ(pairs.size(), 4u);  // three merges and one component
    }
}

TEST(Collapse, TheEdgeAVertexDominatesGoesAndNoOther) {
    // Radius 2.5 keeps the square's sides (2) and E's edges (sqrt 1.25), not
    // the diagonals (2.83) nor EC and ED (2.69):
    //
    //     3 D ----------- C 2
    //       |             |
    //       |             |
    //     0 A =========== B 1      AB = 2, the edge that goes
    //         \         /
    //           \     /
    //              E 4             EA = EB = sqrt 1.25
    //
    // When AB enters, E is joined to both its ends and is their only common
    // neighbour: E dominates AB, and no later value ends that, so AB goes.
    // Without AB no other edge has a common neighbour of its ends: they all
    // stay at their own lengths.
    const std::vector<double> pts{0, 0, 2, 0, 2, 2, 0, 2, 1, -0.5};
    const RadiusGraph g = radiusNeighbourGraph(pts.data(), 2, 5, 2.5);
    const EdgeOrder edges = sortedEdges(g);
    ASSERT_EQ(lengthsOf(edges).size(), 6u);
    ASSERT_TRUE(lengthsOf(edges).count({0, 1}));
    const std::map<std::pair<int32_t, int32_t>, double> kept{
        {{0, 3}, 2.0}, {{1, 2}, 2.0}, {{2, 3}, 2.0}, {{0, 4}, std::sqrt(1.25)}, {{1, 4}, std::sqrt(1.25)}};
    EXPECT_EQ(lengthsOf(collapseEdges(g.n, edges)), kept);

    // The diagram by hand: E joins A and B at sqrt 1.25, C and D join at 2;
    // the triangle ABE is born and filled at 2, the square ABCD stays open.
    using Pair = std::tuple<int32_t, double, double>;
    const std::vector<Pair> expected{{0, 0.0, std::sqrt(1.25)},
                                     {0, 0.0, std::sqrt(1.25)},
                                     {0, 0.0, 2.0},
                                     {0, 0.0, 2.0},
                                     {0, 0.0, kInf},
                                     {1, 2.0, kInf}};
    for (const EdgeCollapse mode : {EdgeCollapse::NEVER, EdgeCollapse::ALWAYS}) {
        std::vector<Pair> got;
        for (const PersistencePair& p : diagram(pts, 2, 2.5, 1, mode)) got.emplace_back(p.dimension, p.birth, p.death);
        EXPECT_EQ(got, expected) << "collapse " << static_cast<int>(mode);
    }
}

TEST(Collapse, KeptEdgesEnterAtTheValueOfAnEdgeNoEarlierThanTheirOwn) {
    const std::vector<double> pts = kavil::persistence::testing::uniformCloud(80, 3, 77);
    const RadiusGraph g = radiusNeighbourGraph(pts.data(), 3, 80, kInf);
    const EdgeOrder edges = sortedEdges(g);
    const EdgeOrder c = collapseEdges(g.n, edges);
    // Full radius: the last edges close a cone and go, and most others with them.
    ASSERT_GT(c.size(), 0u);
    EXPECT_LT(c.size(), edges.size() / 4);
    const auto own = lengthsOf(g);
    const std::set<double> values(edges.length.begin(), edges.length.end());
    size_t postponed = 0;
    for (size_t r = 0; r < c.size(); ++r) {
        const EdgeEnds e = c.ends[r];
        ASSERT_LT(e.lo, e.hi);
        const double length = own.at({e.lo, e.hi});
        EXPECT_GE(c.length[r], length);
        EXPECT_TRUE(values.count(c.length[r]));
        postponed += c.length[r] > length;
        if (r > 0) {
            const EdgeEnds f = c.ends[r - 1];
            const H0Edge here{e.hi, e.lo, edgeIndex(e.lo, e.hi), c.length[r]};
            const H0Edge before{f.hi, f.lo, edgeIndex(f.lo, f.hi), c.length[r - 1]};
            EXPECT_FALSE(edgeLess(here, before));
        }
    }
    EXPECT_GT(postponed, 0u);
    EXPECT_EQ(lengthsOf(c).size(), c.size());  // each edge once
}

TEST(Collapse, AWalkThatStopsEarlyLeavesTheRestAtTheirOwnValues) {
    // In 8 dimensions most edges stay; with stop_early the walk gives up and
    // the edges it did not reach keep their own lengths.
    const std::vector<double> pts = kavil::persistence::testing::uniformCloud(200, 8, 81);
    const RadiusGraph g = radiusNeighbourGraph(pts.data(), 8, 200, 0.95);
    const EdgeOrder edges = sortedEdges(g);
    const EdgeOrder stopped = collapseEdges(g.n, edges, true);
    EXPECT_GT(stopped.size(), collapseEdges(g.n, edges).size());
    const auto kept = lengthsOf(stopped);
    for (size_t r = 0; r < edges.size() / 4; ++r)
        EXPECT_EQ(kept.at({edges.ends[r].lo, edges.ends[r].hi}), edges.length[r]) << r;
    // Dimension 1 reduced on what the stopped walk keeps, with its own merging edges.
    std::vector<PersistencePair> reduced = kavil::persistence::testing::reducedPairs(200, stopped, 1);
    std::erase_if(reduced, [](const PersistencePair& p) { return isShortPair(p.birth, p.death); });
    sortPairs(reduced);
    std::vector<PersistencePair> full = diagram(pts, 8, 0.95, 1, EdgeCollapse::NEVER);
    std::erase_if(full, [](const PersistencePair& p) { return p.dimension == 0; });
    ASSERT_FALSE(full.empty());
    expectSameDiagram(full, reduced, 1e-6);
}

TEST(Collapse, NoEdgesAndNoTrianglesStayAsTheyAre) {
    // A path has no dominated edge: nothing moves.
    const std::vector<double> path{0, 1, 2, 3, 4};
    const RadiusGraph g = radiusNeighbourGraph(path.data(), 1, 5, 1.5);
    const EdgeOrder c = collapseEdges(g.n, sortedEdges(g));
    ASSERT_EQ(c.size(), 4u);
    for (const double length : c.length) EXPECT_EQ(length, 1.0);
    const std::vector<double> apart{0, 10, 20};
    const RadiusGraph empty = radiusNeighbourGraph(apart.data(), 1, 3, 1.0);
    EXPECT_EQ(collapseEdges(empty.n, sortedEdges(empty)).size(), 0u);
}

}  // namespace
