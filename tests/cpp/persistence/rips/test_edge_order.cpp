// The filtration order of edges against the stable merge sort by edgeLess,
// bit for bit, on inputs whose 1e-12 ties are not transitive; and the cut of
// the filtration at the enclosing radius.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/core/merge_sort.hpp"
#include "kavil/persistence/rips/binomial.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Edges as the old order saw them: `hi` holds the input position.
std::vector<H0Edge> mergeSorted(const std::vector<double>& length, const std::vector<uint64_t>& index) {
    std::vector<H0Edge> edges(length.size());
    for (size_t p = 0; p < length.size(); ++p) edges[p] = {static_cast<int32_t>(p), 0, index[p], length[p]};
    kavil::mergeSort(edges, edgeLess);
    return edges;
}

void expectSameOrder(const std::vector<double>& length, const std::vector<uint64_t>& index) {
    const std::vector<H0Edge> want = mergeSorted(length, index);
    std::vector<double> sorted = length;
    const std::vector<uint32_t> position = filtrationOrder(sorted, [&](uint32_t p) { return index[p]; });
    ASSERT_EQ(position.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
        ASSERT_EQ(position[r], static_cast<uint32_t>(want[r].hi)) << "rank " << r;
        ASSERT_EQ(sorted[r], want[r].length) << "rank " << r;
    }
}

struct OrderCase {
    std::string name;
    size_t m;
    // Length and index of position p.
    double (*length)(std::mt19937_64&, size_t p);
    uint64_t (*index)(std::mt19937_64&, size_t p);
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name << " x " << c.m; }

class FiltrationOrderAgainstMergeSort : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FiltrationOrderAgainstMergeSort, SameOrderBitForBit) {
    const OrderCase& c = GetParam();
    for (uint32_t seed = 0; seed < 6; ++seed) {
        std::mt19937_64 rng(seed * 1000 + c.m);
        std::vector<double> length(c.m);
        std::vector<uint64_t> index(c.m);
        for (size_t p = 0; p < c.m; ++p) {
            length[p] = c.length(rng, p);
            index[p] = c.index(rng, p);
        }
        SCOPED_TRACE("seed " + std::to_string(seed));
        expectSameOrder(length, index);
    }
}

uint64_t distinctIndex(std::mt19937_64& g, size_t p) { return (g() % 1000) * 100000 + p; }

INSTANTIATE_TEST_SUITE_P(
    Table, FiltrationOrderAgainstMergeSort,
    ::testing::Values(
        // No near ties at all.
        OrderCase{"spread", 3000, [](std::mt19937_64& g, size_t) { return std::uniform_real_distribution<double>(0, 2)(g); },
                  distinctIndex},
        // Exact ties only: larger index first.
        OrderCase{"exact ties", 3000, [](std::mt19937_64& g, size_t) { return 0.25 * static_cast<double>(g() % 9); },
                  distinctIndex},
        // 0.5 against 0.5 + 1e-13: they tie; 1e-11 apart they do not.
        OrderCase{"within tolerance", 500,
                  [](std::mt19937_64& g, size_t) { return 0.5 + 1e-13 * static_cast<double>(g() % 2); }, distinctIndex},
        OrderCase{"beyond tolerance", 500,
                  [](std::mt19937_64& g, size_t) { return 0.5 + 1e-11 * static_cast<double>(g() % 2); }, distinctIndex},
        // Chains: each value 0.6e-12 from the next, so ends of a run do not
        // tie; short runs, long runs, runs across many merge blocks.
        OrderCase{"short chains", 2000,
                  [](std::mt19937_64& g, size_t) {
                      return 1.0 + static_cast<double>(g() % 40) * 0.25 + 0.6e-12 * static_cast<double>(g() % 3);
                  },
                  distinctIndex},
        OrderCase{"one long chain", 4000,
                  [](std::mt19937_64& g, size_t) { return 1.0 + 0.6e-12 * static_cast<double>(g() % 50); },
                  distinctIndex},
        OrderCase{"chains and repeated indices", 3000,
                  [](std::mt19937_64& g, size_t) {
                      return 0.75 + 0.6e-12 * static_cast<double>(g() % 8) + static_cast<double>(g() % 3);
                  },
                  [](std::mt19937_64& g, size_t) { return static_cast<uint64_t>(g() % 60); }},
        // Lattice lengths disturbed by a few 1e-12: chains of every shape.
        OrderCase{"disturbed lattice", 5000,
                  [](std::mt19937_64& g, size_t) {
                      return std::sqrt(static_cast<double>(g() % 12)) +
                             std::uniform_real_distribution<double>(0, 3e-12)(g);
                  },
                  distinctIndex},
        OrderCase{"sizes below one block", 13,
                  [](std::mt19937_64& g, size_t) { return 1.0 + 0.6e-12 * static_cast<double>(g() % 5); },
                  distinctIndex},
        OrderCase{"one more than a block", 17,
                  [](std::mt19937_64& g, size_t) { return 1.0 + 0.6e-12 * static_cast<double>(g() % 5); },
                  distinctIndex}));

TEST(FiltrationOrder, EveryShapeOfChainAgainstMergeSort) {
    // Many small inputs, each a random mix of chain runs and lone values,
    // at random sizes, so that runs start and end at every block position.
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 400; ++trial) {
        const size_t m = 1 + rng() % 300;
        std::vector<double> length(m);
        std::vector<uint64_t> index(m);
        const double step = (rng() % 2 == 0 ? 0.6e-12 : 0.9e-12);
        for (size_t p = 0; p < m; ++p) {
            length[p] = 0.5 + static_cast<double>(rng() % 4) + step * static_cast<double>(rng() % 6);
            index[p] = rng() % (2 * m);
        }
        SCOPED_TRACE("trial " + std::to_string(trial));
        expectSameOrder(length, index);
    }
}

TEST(FiltrationOrder, RefusesLengthsThatAreNotFinite) {
    for (const double bad : {kInf, std::nan("")}) {
        std::vector<double> length{1.0, bad, 2.0};
        EXPECT_THROW(filtrationOrder(length, [](uint32_t p) { return uint64_t{p}; }), std::invalid_argument);
    }
}

RadiusGraph graphOf(const std::vector<double>& pts, uint64_t dim, double radius) {
    return radiusNeighbourGraph(pts.data(), dim, static_cast<int32_t>(pts.size() / dim), radius);
}

struct EnclosingCase {
    std::vector<double> line;  // points on a line
    double radius;
    double enclosing;
};

void PrintTo(const EnclosingCase& c, std::ostream* os) { *os << c.line.size() << " points, radius " << c.radius; }

class EnclosingRadius : public ::testing::TestWithParam<EnclosingCase> {};

TEST_P(EnclosingRadius, LongestEdgeOfTheMostCentralVertex) {
    const EnclosingCase& c = GetParam();
    EXPECT_EQ(enclosingRadius(graphOf(c.line, 1, c.radius)), c.enclosing);
}

INSTANTIATE_TEST_SUITE_P(Table, EnclosingRadius,
                         ::testing::Values(
                             // 0, 1, 3: the middle point reaches both others within 2.
                             EnclosingCase{{0.0, 1.0, 3.0}, kInf, 2.0}, EnclosingCase{{3.0, 0.0, 1.0}, 5.0, 2.0},
                             // Below 2 no point reaches all others.
                             EnclosingCase{{0.0, 1.0, 3.0}, 1.5, kInf},
                             // Symmetric: the two middle points tie.
                             EnclosingCase{{0.0, 1.0, 2.0, 3.0}, kInf, 2.0},
                             EnclosingCase{{7.0}, kInf, kInf}, EnclosingCase{{0.0, 0.0}, kInf, 0.0}));

TEST(SortedEdges, StopAfterTheLastEdgeThatTiesWithTheCut) {
    // Among the lengths: 2, and 2 + 1e-13 that ties with it and comes first.
    const std::vector<double> line{0.0, 1.0, 3.0, 3.0 + 1e-13 + 2.0, 8.0};
    RadiusGraph g = graphOf(line, 1, kInf);
    const EdgeOrder all = sortedEdges(g);
    const EdgeOrder cut = sortedEdges(g, 2.0);
    ASSERT_LT(cut.size(), all.size());
    for (size_t r = 0; r < cut.size(); ++r) {
        EXPECT_EQ(cut.length[r], all.length[r]);
        EXPECT_EQ(cut.ends[r].lo, all.ends[r].lo);
        EXPECT_EQ(cut.ends[r].hi, all.ends[r].hi);
        EXPECT_FALSE(cut.length[r] - 2.0 > kTieTolerance);
    }
    EXPECT_TRUE(all.length[cut.size()] - 2.0 > kTieTolerance);
    EXPECT_GT(*std::max_element(cut.length.begin(), cut.length.end()), 2.0);
}

// Pairs sorted in full, without the essential pairs of dimension 0.
std::vector<PersistencePair> finitePairs(std::vector<PersistencePair> pairs) {
    std::erase_if(pairs, [](const PersistencePair& p) { return p.dimension == 0 && std::isinf(p.death); });
    sortPairs(pairs);
    return pairs;
}

TEST(EnclosingRadius, CuttingThereLeavesTheDiagramsAsTheyAre) {
    // A far point leaves no vertex joined to all others, so the graph is not
    // cut; the other points' edges keep their positions and indices, and
    // their diagram must come out bit for bit as with the cut.
    const double radius = 50.0;
    for (uint32_t seed = 0; seed < 8; ++seed) {
        for (const bool lattice : {false, true}) {
            std::vector<double> pts = kavil::persistence::testing::uniformCloud(60, 2, seed);
            if (lattice)
                for (double& x : pts) x = std::floor(x * 5.0);
            const RadiusGraph cut = graphOf(pts, 2, radius);
            ASSERT_LT(enclosingRadius(cut), radius);
            std::vector<double> far = pts;
            far.insert(far.end(), {1000.0, 1000.0});
            const RadiusGraph whole = graphOf(far, 2, radius);
            ASSERT_EQ(enclosingRadius(whole), kInf);
            for (const EdgeCollapse mode : {EdgeCollapse::NEVER, EdgeCollapse::ALWAYS}) {
                const auto want = finitePairs(ripsReduction(whole, 2, radius, mode).pairs);
                const auto got = finitePairs(ripsReduction(cut, 2, radius, mode).pairs);
                ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
                for (size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].dimension, want[i].dimension);
                    EXPECT_EQ(got[i].birth, want[i].birth);
                    EXPECT_EQ(got[i].death, want[i].death);
                }
            }
        }
    }
}

}  // namespace
