// The driver's input guard, its refusals, sorted pairs and the point-cloud entry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kavil/persistence/api.hpp"
#include "kavil/core/merge_sort.hpp"
#include "kavil/persistence/rips/rips.hpp"

using namespace kavil::persistence;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a driver config from a radius, a top dimension (default 0) and a strategy, which is
// stored as the enum's int32_t value.
PersistenceComputeConfig config(double radius, uint64_t max_dim = 0, ComputeStrategy s = ComputeStrategy::AUTO) {
    PersistenceComputeConfig c;
    c.max_radius = radius;
    c.max_dim = max_dim;
    c.strategy = static_cast<int32_t>(s);
    return c;
}

// One row of the input guard table: the cause is the exact text expected from the guard's failure
// message and from the thrown exception alike.
struct GuardCase {
    std::vector<double> points;
    uint64_t dim;
    double radius;
    uint64_t max_dim;
    const char* cause;  // nullptr: accepted
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

// Accepted rows must pass the guard and run without throwing. Refused rows must give the same
// cause three ways: the guard's false result, the text from inputGuardFailure, and what() of the
// RipsInputRefused thrown by selectPersistenceStrategy.
TEST_P(Guard, RefusesWithTheCause) {
    const auto& c = GetParam();
    auto cfg = config(c.radius, c.max_dim);
    if (c.cause == nullptr) {
        EXPECT_TRUE(inputGuard(c.points, c.dim, cfg));
        EXPECT_NO_THROW(selectPersistenceStrategy(c.points, c.dim, cfg));
        return;
    }
    EXPECT_FALSE(inputGuard(c.points, c.dim, cfg));
    EXPECT_STREQ(inputGuardFailure(c.points, c.dim, cfg), c.cause);
    try {
        selectPersistenceStrategy(c.points, c.dim, cfg);
        // Reached only if no exception was thrown. Only RipsInputRefused is caught, so any other
        // exception type escapes and fails the test.
        FAIL() << "not refused";
    } catch (const RipsInputRefused& e) {
        EXPECT_STREQ(e.what(), c.cause);
    }
}

// The coordinate bound in one dimension is 0.25 * sqrt(DBL_MAX), about 3.35e153, so 3e153 passes
// and 4e153 is refused. Negative zero and infinity are accepted radii, and max_dim is accepted up
// to 2147483647 inclusive.
INSTANTIATE_TEST_SUITE_P(
    Table, Guard,
    ::testing::Values(
        GuardCase{{0.0, 1.0}, 0, 1.0, 0, "point dimension must be positive"},
        GuardCase{{}, 2, 1.0, 0, "point buffer must not be empty"},
        GuardCase{{0.0, 1.0, 2.0}, 2, 1.0, 0, "point buffer size must be divisible by point dimension"},
        GuardCase{{0.0, 1.0}, 1, kNaN, 0, "max_radius must not be NaN or negative"},
        GuardCase{{0.0, 1.0}, 1, -0.5, 0, "max_radius must not be NaN or negative"},
        GuardCase{{0.0, 1.0}, 1, kInf, 0, nullptr}, GuardCase{{0.0, 1.0}, 1, -0.0, 0, nullptr},
        GuardCase{{0.0, 1.0}, 1, 1.0, 2147483648ull, "max_dim must not exceed 2147483647"},
        GuardCase{{0.0, 1.0}, 1, 1.0, 2147483647ull, nullptr},
        GuardCase{{0.0, kNaN}, 1, 1.0, 0, "point coordinates must be finite"},
        GuardCase{{0.0, -kInf}, 1, 1.0, 0, "point coordinates must be finite"},
        GuardCase{{0.0, 4e153}, 1, 1.0, 0, "point coordinates are too large for safe distance arithmetic"},
        GuardCase{{0.0, 3e153}, 1, 1.0, 0, nullptr},
        // The bound shrinks with the dimension: 0.25 * sqrt(DBL_MAX / 3) is about 1.935e153.
        GuardCase{{0.0, 0.0, 1.9e153}, 3, 1.0, 0, nullptr},
        GuardCase{{0.0, 0.0, -2.0e153}, 3, 1.0, 0, "point coordinates are too large for safe distance arithmetic"}));

TEST(Driver, LargeEdgeLengthsAreRefusedOnlyWhereTheKeyIsNeeded) {
    // Two far points give an edge of 1e13: dimension 0 alone is exact, the
    // higher dimensions would need it in the rounded filtration key.
    const std::vector<double> pts{0.0, 1e13, 2e13};
    // With max_dim 0 the three points give deaths 1e13, 1e13 and +inf, so the first pair after
    // sorting dies at 1e13.
    auto h0 = selectPersistenceStrategy(pts, 1, config(kInf, 0));
    ASSERT_EQ(h0.size(), 3u);
    EXPECT_EQ(h0[0].death, 1e13);
    EXPECT_THROW(selectPersistenceStrategy(pts, 1, config(kInf, 1)), RipsInputRefused);
    // Below the limit the same shape is computed.
    const std::vector<double> ok{0.0, 1e12, 2e12};
    EXPECT_NO_THROW(selectPersistenceStrategy(ok, 1, config(kInf, 1)));
}

// computePersistence turns the driver's refusal into PH_INVALID_INPUT and keeps the guard's
// message word for word. The default options pass their own check here, so the point check is what
// fails.
TEST(Driver, RefusalReachesTheApiAsInvalidInput) {
    const std::vector<double> pts{0.0, 4e153};
    PersistenceOptions o;
    auto r = computePersistence(pts, 1, o);
    EXPECT_EQ(r.code(), PH_INVALID_INPUT);
    EXPECT_EQ(r.error().message, "point coordinates are too large for safe distance arithmetic");
}

// Expected dimension-0 deaths for points on a line. Births are all zero, so only the deaths need
// listing.
struct H0Case {
    std::vector<double> line;  // one-dimensional points
    double radius;
    std::vector<double> deaths;  // sorted, +inf last
};

class LineH0 : public ::testing::TestWithParam<H0Case> {};

// Each strategy must produce the same dimension-0 pairs. Every pair has birth 0 and simplex ids of
// -1.
TEST_P(LineH0, PairsAreSortedAndComplete) {
    const auto& c = GetParam();
    for (auto s : {ComputeStrategy::AUTO, ComputeStrategy::STANDARD, ComputeStrategy::SMALL_DENSE,
                   ComputeStrategy::PARALLEL_BLOCKED, ComputeStrategy::WITNESS, ComputeStrategy::SPARSIFIED}) {
        auto pairs = selectPersistenceStrategy(c.line, 1, config(c.radius, 0, s));
        ASSERT_EQ(pairs.size(), c.deaths.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(pairs[i].dimension, 0);
            EXPECT_EQ(pairs[i].birth, 0.0);
            EXPECT_EQ(pairs[i].death, c.deaths[i]);
            EXPECT_EQ(pairs[i].birth_simplex, -1);
            EXPECT_EQ(pairs[i].death_simplex, -1);
        }
    }
}

// For example, points 0, 1 and 3 with radius 1.5 keep only the edge of length 1, because the gap
// of 2 exceeds the radius. That gives deaths {1, inf, inf}. With radius 0.5 there is no edge at
// all, so all three deaths are infinite.
INSTANTIATE_TEST_SUITE_P(
    Table, LineH0,
    ::testing::Values(H0Case{{0.0, 1.0, 3.0}, 5.0, {1.0, 2.0, kInf}}, H0Case{{0.0, 1.0, 3.0}, 1.5, {1.0, kInf, kInf}},
                      H0Case{{0.0, 1.0, 3.0}, 0.5, {kInf, kInf, kInf}},
                      H0Case{{0.0, 1.0, 3.0}, kInf, {1.0, 2.0, kInf}},
                      // Coincident points merge at 0 without a pair.
                      H0Case{{0.0, 0.0, 2.0}, 5.0, {2.0, kInf}},
                      // A merge at 5e-6 is below the end filter, one at 2e-5 is not.
                      H0Case{{0.0, 5e-6, 1.0}, 5.0, {1.0 - 5e-6, kInf}},
                      H0Case{{0.0, 2e-5, 1.0}, 5.0, {2e-5, 1.0 - 2e-5, kInf}},
                      H0Case{{4.0}, 1.0, {kInf}}, H0Case{{0.0, 1.0}, 1.0, {1.0, kInf}}));

TEST(EdgeLess, ToleranceTiesGoToTheLargerIndex) {
    // Lengths closer than the tolerance count as equal and the larger index sorts first, so b
    // (index 7) goes before a (index 5). c differs by 1e-11, which is beyond the tolerance, so its
    // larger length puts it after a.
    const H0Edge a{1, 0, 5, 0.5}, b{2, 0, 7, 0.5 + 1e-13}, c{2, 0, 7, 0.5 + 1e-11};
    EXPECT_TRUE(edgeLess(b, a));
    EXPECT_FALSE(edgeLess(a, b));
    EXPECT_TRUE(edgeLess(a, c));
    EXPECT_FALSE(edgeLess(c, a));
}

// Sorting must not go out of bounds and must return a permutation even when edgeLess is not
// transitive. Only the multisets of (length, index) are compared, not the order.
TEST(MergeSort, StaysInBoundsAndPermutesUnderAnIntransitiveOrder) {
    // Chains of values each 0.6e-12 apart: the tolerance order is not transitive.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        const size_t n = 1 + rng() % 400;
        std::vector<H0Edge> edges(n);
        for (size_t i = 0; i < n; ++i)
            edges[i] = {0, 0, static_cast<uint64_t>(rng() % 50), 1.0 + 0.6e-12 * static_cast<double>(rng() % 8)};
        auto sorted = edges;
        kavil::mergeSort(sorted, edgeLess);
        auto key = [](const H0Edge& e) { return std::make_pair(e.length, e.index); };
        std::vector<std::pair<double, uint64_t>> x, y;
        for (auto& e : edges) x.push_back(key(e));
        for (auto& e : sorted) y.push_back(key(e));
        std::sort(x.begin(), x.end());
        std::sort(y.begin(), y.end());
        EXPECT_EQ(x, y);
    }
}

TEST(SortPairs, DimensionThenBirthThenDeath) {
    // Each pair is written as birth, death, dimension. The expected order puts the infinite death
    // last among equal births.
    std::vector<PersistencePair> p{{0.5, kInf, 1}, {0.5, 0.7, 1}, {0.0, 2.0, 0}, {0.2, 0.9, 1}, {0.0, 1.0, 0}};
    sortPairs(p);
    const std::vector<std::tuple<int, double, double>> want{
        {0, 0.0, 1.0}, {0, 0.0, 2.0}, {1, 0.2, 0.9}, {1, 0.5, 0.7}, {1, 0.5, kInf}};
    for (size_t i = 0; i < p.size(); ++i)
        EXPECT_EQ(std::make_tuple(p[i].dimension, p[i].birth, p[i].death), want[i]);
}

// In exact mode all three merges are kept. In APPROX mode with tolerance 1e-3, the merge at 1e-4
// is dropped, which leaves the deaths 1.0 and +inf. That is two pairs and one component, and mode
// reports 1.
TEST(ComputePersistence, FiltersCountsAndDiagnostics) {
    // Three points: merges at 1e-4 and 1.0.
    const std::vector<double> pts{0.0, 1e-4, 1.0};
    PersistenceOptions o;
    o.max_radius = 5.0;
    o.max_dim = 0;
    o.error_tolerance = 1e-3;
    auto exact = computePersistence(pts, 1, o);
    ASSERT_TRUE(exact.isOk());
    EXPECT_EQ(exact.value().pairs.size(), 3u);
    EXPECT_FALSE(exact.value().approximation_applied);
    o.mode = PersistenceMode::APPROX;
    auto approx = computePersistence(pts, 1, o);
    ASSERT_TRUE(approx.isOk());
    const auto& r = approx.value();
    EXPECT_EQ(r.pairs.size(), 2u);
    EXPECT_TRUE(r.approximation_applied);
    EXPECT_EQ(r.approximation_tolerance, 1e-3);
    EXPECT_EQ(r.pair_count, 2u);
    EXPECT_EQ(r.operations, 2u);
    EXPECT_EQ(r.betti_numbers, (std::vector<uint64_t>{1}));
    EXPECT_EQ(r.memory_bytes, 8u * (3 + 4 * 2));
    EXPECT_EQ(r.mode, 1);
    EXPECT_GE(r.elapsed_ms, 0.0);

    // The cohomology entry runs with the same options, reports backend 1 and must return as many
    // pairs as the approximate run.
    auto coh = computePersistenceCohomology(pts, 1, o);
    EXPECT_EQ(coh.value().backend, 1);
    EXPECT_EQ(coh.value().pairs.size(), r.pairs.size());
}

// Seven values with dimension 2 are not divisible, yet the negative radius is reported first, in
// the options' own wording. Only once the radius is fixed does the buffer message appear.
TEST(ComputePersistence, OptionsAreCheckedBeforePoints) {
    PersistenceOptions o;
    o.max_radius = -1.0;
    const std::vector<double> bad(7, 0.0);
    auto r = computePersistence(bad, 2, o);
    EXPECT_EQ(r.code(), PH_INVALID_INPUT);
    EXPECT_EQ(r.error().message, "persistence max_radius must be non-negative");
    o.max_radius = 1.0;
    EXPECT_EQ(computePersistence(bad, 2, o).error().message,
              "point buffer size must be divisible by point dimension");
}

}  // namespace
