// Index decoding, and the small dense path against the standard one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "kavil/persistence/rips/binomial.hpp"
#include "kavil/persistence/rips/rips.hpp"

using namespace kavil::persistence;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Each expected vertex set fits the index as a sum of binomials C(v_i, i + 1) over the ascending
// vertices. For example, {2, 5} gives C(5, 2) + C(2, 1) = 10 + 2 = 12, {1, 3, 4, 6} gives 15 + 4 +
// 3 + 1 = 23, and index 0 decodes to the first k vertices.
TEST(Decode, KnownValues) {
    // The table is built before any decode, and every case below stays within 10 vertices and
    // 5-vertex subsets.
    ensureBinomialTable(10, 5);
    // Four slots cover the largest k decoded here; only the first k entries are compared.
    int32_t v[4];
    decodeSimplexIndex(12, 2, 6, v);
    EXPECT_EQ(std::vector<int32_t>(v, v + 2), (std::vector<int32_t>{2, 5}));
    decodeSimplexIndex(3, 3, 5, v);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{1, 2, 3}));
    decodeSimplexIndex(23, 4, 8, v);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{1, 3, 4, 6}));
    decodeSimplexIndex(0, 3, 4, v);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{0, 1, 2}));
}

TEST(Decode, RoundTripsEverySubsetOfSmallN) {
    const int32_t n = 12;
    ensureBinomialTable(n, 6);
    // Masks 1 to 2^12 - 1 enumerate every nonempty subset of the 12 vertices; subsets above 6
    // vertices are skipped because the table was built for at most 6.
    for (uint32_t mask = 1; mask < (1u << n); ++mask) {
        const int32_t k = __builtin_popcount(mask);
        if (k > 6) continue;
        std::vector<int32_t> s;
        for (int32_t v = 0; v < n; ++v)
            if (mask & (1u << v)) s.push_back(v);
        std::vector<int32_t> back(k);
        // s is built in ascending vertex order, so decoding its index must give back exactly s.
        decodeSimplexIndex(simplexIndex(s), k, n, back.data());
        ASSERT_EQ(back, s);
    }
}

TEST(Decode, RoundTripsRandomSimplicesOfLargeN) {
    const int32_t n = 2000;
    ensureBinomialTable(n, 6);
    // The fixed seed makes the 20000 trials repeatable.
    std::mt19937 rng(42);
    for (int trial = 0; trial < 20000; ++trial) {
        const int32_t k = 1 + static_cast<int32_t>(rng() % 6);
        std::set<int32_t> pick;
        while (static_cast<int32_t>(pick.size()) < k) pick.insert(static_cast<int32_t>(rng() % n));
        std::vector<int32_t> s(pick.begin(), pick.end()), back(k);
        const uint64_t idx = simplexIndex(s);
        // C(n, k) counts the k-vertex subsets, so every valid index must lie below it.
        ASSERT_LT(idx, binomial(n, k));
        decodeSimplexIndex(idx, k, n, back.data());
        ASSERT_EQ(back, s);
    }
}

PersistenceComputeConfig cfg(double radius, uint64_t max_dim, ComputeStrategy s) {
    PersistenceComputeConfig c;
    c.max_radius = radius;
    c.max_dim = max_dim;
    c.strategy = static_cast<int32_t>(s);
    return c;
}

// Both vectors are taken by value, so sorting leaves the caller's results untouched. Births must
// agree within 1e-9 and finite deaths within 1.1e-6, and an infinite death in a needs an infinite
// death in b.
void expectSameMultiset(std::vector<PersistencePair> a, std::vector<PersistencePair> b) {
    ASSERT_EQ(a.size(), b.size());
    sortPairs(a);
    sortPairs(b);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].dimension, b[i].dimension) << i;
        EXPECT_NEAR(a[i].birth, b[i].birth, 1e-9) << i;
        if (std::isinf(a[i].death)) EXPECT_TRUE(std::isinf(b[i].death)) << i;
        else EXPECT_NEAR(a[i].death, b[i].death, 1.1e-6) << i;
    }
}

// lattice selects integer coordinates 0 to 4, which produce many coincident points and equal
// distances. Otherwise coordinates are uniform in [0, 1).
struct PathCase {
    int32_t n;
    uint64_t dim;
    double radius;
    uint64_t max_dim;
    bool lattice;
};

class SmallDenseAgainstStandard : public ::testing::TestWithParam<PathCase> {};

TEST_P(SmallDenseAgainstStandard, SameMultiset) {
    const auto& c = GetParam();
    // Each case seeds from its own size, so case {100, 2} uses 702, and its cloud is the same on
    // every run.
    std::mt19937 rng(static_cast<uint32_t>(c.n * 7 + c.dim));
    std::vector<double> pts(static_cast<size_t>(c.n) * c.dim);
    for (double& x : pts) x = c.lattice ? static_cast<double>(rng() % 5) : std::uniform_real_distribution<>(0, 1)(rng);
    // The same points go through the dispatcher twice, once forced onto each strategy.
    const auto dense = selectPersistenceStrategy(pts, c.dim, cfg(c.radius, c.max_dim, ComputeStrategy::SMALL_DENSE));
    const auto standard = selectPersistenceStrategy(pts, c.dim, cfg(c.radius, c.max_dim, ComputeStrategy::STANDARD));
    expectSameMultiset(dense, standard);
    // Both return their pairs sorted by (dimension, birth, death).
    auto sorted = dense;
    // The order of dense is checked on its own, against a sorted copy, because expectSameMultiset
    // sorts its copies before comparing.
    sortPairs(sorted);
    for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i].birth, dense[i].birth);
}

// The last case has 40 points in 16 coordinates with an infinite radius, so every pair of points
// is an edge.
INSTANTIATE_TEST_SUITE_P(Table, SmallDenseAgainstStandard,
                         ::testing::Values(PathCase{100, 2, 2.0, 2, true}, PathCase{60, 3, 1.5, 3, true},
                                           PathCase{150, 2, 0.2, 2, false}, PathCase{80, 4, 0.6, 2, false},
                                           PathCase{40, 16, kInf, 1, false}));

// n points on a line within 0.01 of each other: every vertex has n - 1 neighbours.
std::vector<double> cluster(int32_t n) {
    std::vector<double> pts(n);
    for (int32_t i = 0; i < n; ++i) pts[i] = 1e-4 * i;
    return pts;
}

// With 65 points each vertex has 64 neighbours and smallDenseGraph builds a graph; with 66 it
// returns nothing. The persistence results must match the standard path on both sides.
TEST(SmallDense, SixtyFourNeighboursStaySixtyFiveFallBack) {
    const auto stay = cluster(65), fall = cluster(66);
    EXPECT_TRUE(smallDenseGraph(stay.data(), 1, 65, 1.0).has_value());
    EXPECT_FALSE(smallDenseGraph(fall.data(), 1, 66, 1.0).has_value());
    for (const auto* pts : {&stay, &fall}) {
        const uint64_t n = pts->size();
        auto dense = smallDenseRipsPersistence(*pts, 1, cfg(1.0, 1, ComputeStrategy::SMALL_DENSE));
        auto standard = standardRipsPersistence(*pts, 1, cfg(1.0, 1, ComputeStrategy::STANDARD));
        expectSameMultiset(dense, standard);
        // n - 1 merges at 1e-4 and one component: nothing else survives.
        ASSERT_EQ(dense.size(), n);
        // All pairs share dimension 0 and birth 0, so the infinite death sorts last.
        EXPECT_TRUE(std::isinf(dense.back().death));
    }
}

TEST(SmallDense, LimitsRouteToTheStandardPath) {
    std::mt19937 rng(9);
    std::vector<double> wide(30 * 17);
    for (double& x : wide) x = std::uniform_real_distribution<>(0, 1)(rng);
    // With 30 points in 17 coordinates, smallDenseGraph declines, yet smallDenseRipsPersistence
    // still yields the standard diagram.
    EXPECT_FALSE(smallDenseGraph(wide.data(), 17, 30, 1.0).has_value());
    expectSameMultiset(smallDenseRipsPersistence(wide, 17, cfg(1.0, 1, ComputeStrategy::SMALL_DENSE)),
                       standardRipsPersistence(wide, 17, cfg(1.0, 1, ComputeStrategy::STANDARD)));
    const std::vector<double> far{0.0, 4e153};
    // A coordinate of 4e153 is refused with RipsInputRefused rather than answered.
    EXPECT_THROW(smallDenseRipsPersistence(far, 1, cfg(1.0, 1, ComputeStrategy::SMALL_DENSE)), RipsInputRefused);
}

TEST(SmallDense, EqualBirthsAreOrderedByDeathEssentialLast) {
    // A unit square and, far away, the ring of eight lattice points around a
    // 3 x 3 block: two H1 classes born at 1; the square's dies at its diagonal,
    // the ring's never does (the inner diamond's diagonals are 2 long).
    const std::vector<double> pts{0,  0, 1,  0, 1,  1, 0,  1, 10, 0, 11, 0, 12, 0,
                                  12, 1, 12, 2, 11, 2, 10, 2, 10, 1, 50, 50};
    // Radius 1.45 exceeds sqrt(2), which is about 1.414, so the square's diagonal enters and kills
    // its class. It stays below 2, so the ring's class never dies, and the point at (50, 50) stays
    // isolated.
    auto p = selectPersistenceStrategy(pts, 2, cfg(1.45, 1, ComputeStrategy::AUTO));
    std::vector<PersistencePair> h1;
    // h1 keeps the order of p, so the checks below depend on the returned pairs already being
    // sorted.
    for (auto& x : p)
        if (x.dimension == 1) h1.push_back(x);
    ASSERT_EQ(h1.size(), 2u);
    EXPECT_EQ(h1[0].birth, 1.0);
    EXPECT_NEAR(h1[0].death, std::sqrt(2.0), 1e-6);
    EXPECT_EQ(h1[1].birth, 1.0);
    EXPECT_TRUE(std::isinf(h1[1].death));
}

}  // namespace
