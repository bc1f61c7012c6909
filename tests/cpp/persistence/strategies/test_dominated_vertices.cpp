// Collapse of dominated vertices: survivors of known graphs and of a literal reference loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "kavil/persistence/strategies/dominated_vertices.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;
using kavil::persistence::testing::uniformCloud;

namespace {

// Each edge is entered in both directions and every list is sorted; duplicate edges are kept as
// given.
EdgeLists graphOf(int32_t n, const std::vector<std::pair<int32_t, int32_t>>& edges) {
    EdgeLists l(n);
    for (auto [a, b] : edges) {
        l[a].push_back(b);
        l[b].push_back(a);
    }
    for (auto& x : l) std::sort(x.begin(), x.end());
    return l;
}

std::vector<int32_t> survivors(const GraphCollapse& g) {
    std::vector<int32_t> s;
    for (size_t i = 0; i < g.alive.size(); ++i)
        if (g.alive[i]) s.push_back(static_cast<int32_t>(i));
    return s;
}

// Each undirected edge appears in two lists, so half the entry count is the number of edges, each
// given length 1.
std::vector<double> unitLengths(const EdgeLists& l) {
    size_t e = 0;
    for (const auto& x : l) e += x.size();
    return std::vector<double>(e / 2, 1.0);
}

// The collapse as first described: dead vertices are not skipped when pairs are
// found, and at most n passes run.
std::vector<int32_t> literalCollapse(const EdgeLists& lists) {
    const auto n = static_cast<int32_t>(lists.size());
    EdgeLists work = lists;
    std::vector<std::unordered_set<int32_t>> sets(n);
    for (int32_t i = 0; i < n; ++i) sets[i].insert(work[i].begin(), work[i].end());
    std::vector<bool> alive(n, true);
    // v counts as dominated by w when every neighbour of v other than w is also a neighbour of w.
    auto dominated = [&](int32_t v, int32_t w) {
        for (int32_t u : work[v])
            if (u != w && !sets[w].count(u)) return false;
        return true;
    };
    for (int32_t pass = 0; pass < n; ++pass) {
        std::vector<std::pair<int32_t, int32_t>> pairs;
        // Each edge is examined once, from its smaller end. Domination of j by k is tried first,
        // and k by j only when that fails.
        for (int32_t j = 0; j < n; ++j)
            for (int32_t k : work[j]) {
                // After a vertex dies, it stays in live lists with an empty work entry, so
                // dominated(k, j) holds trivially and pairs never empties. The n-pass cap ends the
                // loop, and the alive check skips these pairs.
                if (k < j) continue;
                if (dominated(j, k)) pairs.emplace_back(j, k);
                else if (dominated(k, j)) pairs.emplace_back(k, j);
            }
        if (pairs.empty()) break;
        for (auto [v, w] : pairs) {
            // A pair found this pass is dropped if an earlier pair in the same pass already killed
            // either member.
            if (!alive[v] || !alive[w]) continue;
            alive[v] = false;
            for (size_t e = 0; e < work[v].size(); ++e) {
                const int32_t u = work[v][e];
                // Only live neighbours that w lacks are handed to w, in both directions, so no
                // list gains a duplicate.
                if (!alive[u] || u == w || sets[w].count(u)) continue;
                work[w].push_back(u);
                sets[w].insert(u);
                work[u].push_back(w);
                sets[u].insert(w);
            }
            work[v].clear();
            sets[v].clear();
        }
    }
    std::vector<int32_t> s;
    for (int32_t i = 0; i < n; ++i)
        if (alive[i]) s.push_back(i);
    return s;
}

// Returns the invalid_argument message, or an empty string when collapseGraph accepts the input.
std::string errorOf(const EdgeLists& l, std::vector<double> lengths, double r) {
    try {
        collapseGraph(l, lengths, r);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

struct ShapeCase {
    const char* name;
    int32_t n;
    std::vector<std::pair<int32_t, int32_t>> edges;
    std::vector<int32_t> kept;
};

class CollapseShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(CollapseShape, Survivors) {
    const auto& c = GetParam();
    const EdgeLists l = graphOf(c.n, c.edges);
    // Radius 1.5 is above the unit lengths, so every edge takes part in the collapse.
    const GraphCollapse g = collapseGraph(l, unitLengths(l), 1.5);
    EXPECT_EQ(survivors(g), c.kept);
    EXPECT_EQ(g.vertex_count, c.n);
    EXPECT_EQ(g.kept_vertices, static_cast<int32_t>(c.kept.size()));
    EXPECT_EQ(survivors(g), literalCollapse(l));
}

// In the complete graph each vertex is dominated by every later one, so pairs applied in order
// kill 0, 1, 2 and 3 and leave 4. In the path both ends are dominated by 1. In the four-cycle no
// vertex's other neighbour is adjacent to it, so nothing goes.
INSTANTIATE_TEST_SUITE_P(
    Table, CollapseShape,
    ::testing::Values(ShapeCase{"path", 3, {{0, 1}, {1, 2}}, {1}},
                      ShapeCase{"star", 6, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}, {0}},
                      ShapeCase{"complete", 5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}, {4}},
                      ShapeCase{"four_cycle", 4, {{0, 1}, {1, 2}, {2, 3}, {0, 3}}, {0, 1, 2, 3}},
                      ShapeCase{"isolated", 3, {}, {0, 1, 2}},
                      // A 4-cycle with a pendant vertex: the pendant goes, the cycle stays.
                      ShapeCase{"cycle_and_tail", 5, {{0, 1}, {1, 2}, {2, 3}, {0, 3}, {3, 4}}, {0, 1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Collapse, PassesEndWhenNothingContracts) {
    const EdgeLists l = graphOf(4, {{0, 1}, {1, 2}, {2, 3}, {0, 3}});
    // Nothing in the cycle contracts, so passes is 0. The path contracts with radius equal to its
    // edge lengths, so those edges are kept.
    EXPECT_EQ(collapseGraph(l, unitLengths(l), 1.0).passes, 0u);
    const EdgeLists path = graphOf(3, {{0, 1}, {1, 2}});
    EXPECT_EQ(collapseGraph(path, unitLengths(path), 1.0).passes, 1u);
}

TEST(Collapse, SameSurvivorsAsTheLiteralLoopOnRandomGraphs) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        const uint64_t n = 70;
        const auto p = uniformCloud(n, 2, seed);
        // The radii run from 0.16 to 0.36, giving graphs of rising density.
        const double r = 0.12 + 0.04 * seed;
        const EdgeLists l = radiusEdgeLists(p, n, 2, r);
        const GraphCollapse g = collapseGraph(l, edgeLengths(p, n, 2, l), r);
        EXPECT_EQ(survivors(g), literalCollapse(l)) << "seed " << seed;
    }
}

TEST(Collapse, FewPassesOnADenseGraph) {
    // Pairs with a dead member are not found again, so the loop stops after the
    // first pass that contracts nothing instead of running n passes.
    const uint64_t n = 320;
    const auto p = uniformCloud(n, 2, 77);
    for (double r : {0.35, 0.8}) {
        const EdgeLists l = radiusEdgeLists(p, n, 2, r);
        const GraphCollapse g = collapseGraph(l, edgeLengths(p, n, 2, l), r);
        EXPECT_GE(g.kept_vertices, 1);
        EXPECT_LT(g.kept_vertices, static_cast<int32_t>(n));
        EXPECT_LE(g.passes, 3u) << r;
        if (r > 0.5) {
            EXPECT_EQ(g.kept_vertices, 1);  // a cone-like graph collapses to a point
        }
    }
}

TEST(Collapse, ArgumentErrors) {
    const EdgeLists l = graphOf(2, {{0, 1}});
    const std::string radius = "Maximum radius must be finite and greater than 0";
    const std::string weights = "Edge weights must be finite and non-negative";
    EXPECT_EQ(errorOf(l, {1.0}, std::nan("")), radius);
    EXPECT_EQ(errorOf(l, {1.0}, 0.0), radius);
    EXPECT_EQ(errorOf(l, {1.0}, -2.0), radius);
    EXPECT_EQ(errorOf(l, {1.0}, -INFINITY), radius);
    // An infinite radius is accepted, and so is a zero edge weight.
    EXPECT_EQ(errorOf(l, {1.0}, INFINITY), "");  // the untruncated graph
    EXPECT_EQ(errorOf(l, {std::nan("")}, 1.0), weights);
    EXPECT_EQ(errorOf(l, {INFINITY}, 1.0), weights);
    EXPECT_EQ(errorOf(l, {-0.5}, 1.0), weights);
    EXPECT_EQ(errorOf(l, {0.0}, 1.0), "");
    // A neighbour index of 5 with two vertices, and a list of 0 with no lengths, both give this
    // message.
    EXPECT_EQ(errorOf(EdgeLists{{1}, {5}}, {1.0}, 1.0), "Edge list vertex out of range");
    EXPECT_EQ(errorOf(EdgeLists{{0}}, {}, 1.0), "Edge list vertex out of range");
}

TEST(Collapse, RadiusEdgeListsAndLengths) {
    // 0, 1, 3 and 3.5 on a line; radius 2 (the boundary 2 = |1 - 3| is inside).
    const std::vector<double> p{0.0, 1.0, 3.0, 3.5};
    const EdgeLists l = radiusEdgeLists(p, 4, 1, 2.0);
    EXPECT_EQ(l, (EdgeLists{{1}, {0, 2}, {1, 3}, {2}}));
    // Lengths follow each edge once, from its smaller end in list order: (0,1), (1,2) and (2,3).
    EXPECT_EQ(edgeLengths(p, 4, 1, l), (std::vector<double>{1.0, 2.0, 0.5}));
    EXPECT_EQ(radiusEdgeLists(p, 4, 1, INFINITY), (EdgeLists{{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}}));
    // A point count that does not match the coordinates, or lists for the wrong number of
    // vertices, throws invalid_argument.
    EXPECT_THROW(radiusEdgeLists(p, 5, 1, 1.0), std::invalid_argument);
    EXPECT_THROW(edgeLengths(p, 4, 1, EdgeLists(3)), std::invalid_argument);
}
