// Routing and results of the blocked, landmark and sparsified strategies.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/persistence/api.hpp"
#include "kavil/persistence/events/exact_persistence.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "kavil/persistence/strategies/distance_tiles.hpp"
#include "kavil/persistence/strategies/dominated_vertices.hpp"
#include "kavil/persistence/strategies/landmarks.hpp"
#include "kavil/persistence/strategies/strategies.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;
using kavil::persistence::testing::uniformCloud;

namespace {

// Infinite death of an essential class, and the untruncated radius.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only radius, top dimension and strategy code are set; every other field keeps its default.
PersistenceComputeConfig config(double radius, uint64_t max_dim, ComputeStrategy s) {
    PersistenceComputeConfig c;
    c.max_radius = radius;
    c.max_dim = max_dim;
    c.strategy = static_cast<int32_t>(s);
    return c;
}

// Pairs with a lifetime above the end filters of both engines, by dimension.
std::vector<PersistencePair> lasting(std::vector<PersistencePair> pairs) {
    // Pairs living less than 1.2e-5 are dropped, zero-length ones included. The rest are sorted by
    // dimension, birth, death so expectSameDiagram can sweep both sides together.
    std::erase_if(pairs, [](const PersistencePair& p) { return p.death - p.birth < 1.2e-5; });
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (a.dimension != b.dimension) return a.dimension < b.dimension;
        if (a.birth != b.birth) return a.birth < b.birth;
        return a.death < b.death;
    });
    return pairs;
}

// Exact equality comes first because two infinite deaths give NaN when subtracted, and NaN fails
// the tolerance test.
bool near(double a, double b, double tol) { return a == b || std::fabs(a - b) <= tol; }

// Multisets equal up to tol (the standard path rounds deaths to millionths):
// every pair of one side is matched with an unused pair of the other.
void expectSameDiagram(const std::vector<PersistencePair>& got, const std::vector<PersistencePair>& want,
                       double tol = 1.1e-6) {
    // Sizes must match after filtering. Each pair of got then takes the first unused pair of want
    // with the same dimension, a birth within tol and a death within tol.
    const auto a = lasting(got), b = lasting(want);
    ASSERT_EQ(a.size(), b.size());
    std::vector<char> used(b.size(), 0);
    size_t start = 0;
    for (const auto& p : a) {
        // a is sorted on the same keys, so the lower bound only moves forward and want entries
        // below it can be skipped for good.
        while (start < b.size() &&
               (b[start].dimension < p.dimension || (b[start].dimension == p.dimension && b[start].birth < p.birth - tol)))
            ++start;
        bool found = false;
        for (size_t k = start; k < b.size() && b[k].dimension == p.dimension && b[k].birth <= p.birth + tol; ++k)
            if (!used[k] && near(b[k].death, p.death, tol)) {
                used[k] = 1;
                found = true;
                break;
            }
        ASSERT_TRUE(found) << "unmatched (" << p.birth << ", " << p.death << ") in dimension " << p.dimension;
    }
}

// The standard and small dense paths round deaths above dimension 0 to
// millionths; the explicit complexes report the distances themselves.
bool deathsRounded(const std::vector<PersistencePair>& pairs) {
    // A death is rounded when its value times 1e6 is within 1e-3 of an integer. 0.0412345 gives
    // 41234.5, off by 0.5, so the function returns false. If no finite pair above dimension 0
    // exists, it still returns true but records a failure, so a vacuous answer cannot pass.
    int seen = 0;
    for (const auto& p : pairs)
        if (p.dimension > 0 && std::isfinite(p.death)) {
            ++seen;
            if (std::fabs(p.death * 1e6 - std::round(p.death * 1e6)) > 1e-3) return false;
        }
    EXPECT_GT(seen, 0) << "no finite pair above dimension 0 to tell the paths apart";
    return true;
}

// Copies the listed rows in list order, so row r of the result is point rows[r].
std::vector<double> rowsOf(const std::vector<double>& p, uint64_t dim, const std::vector<uint64_t>& rows) {
    std::vector<double> out;
    for (uint64_t r : rows) out.insert(out.end(), p.begin() + r * dim, p.begin() + (r + 1) * dim);
    return out;
}

}  // namespace

// ---- routing -------------------------------------------------------------

TEST(StrategyRoutes, DriverThresholds) {
    // The blocked strategy applies from 512 to 10000 points inclusive, the witness strategy from
    // 5000 points up, and the sparsified one at any size. Other codes, negative or unknown ones
    // included, never apply.
    const auto applies = [](ComputeStrategy s, uint64_t n) { return largeInputStrategyApplies(static_cast<int32_t>(s), n); };
    EXPECT_FALSE(applies(ComputeStrategy::PARALLEL_BLOCKED, 511));
    EXPECT_TRUE(applies(ComputeStrategy::PARALLEL_BLOCKED, 512));
    EXPECT_TRUE(applies(ComputeStrategy::PARALLEL_BLOCKED, 10000));
    EXPECT_FALSE(applies(ComputeStrategy::PARALLEL_BLOCKED, 10001));
    EXPECT_FALSE(applies(ComputeStrategy::WITNESS, 4999));
    EXPECT_TRUE(applies(ComputeStrategy::WITNESS, 5000));
    EXPECT_TRUE(applies(ComputeStrategy::WITNESS, 10001));
    EXPECT_TRUE(applies(ComputeStrategy::SPARSIFIED, 1));
    for (int32_t other : {0, 1, 4, 6, -1, 99}) EXPECT_FALSE(largeInputStrategyApplies(other, 5000)) << other;
}

TEST(StrategyRoutes, BlockedAndWitnessThresholds) {
    // Below 512 points the dimension does not matter. From 512 to 1023 points, 16 coordinates
    // still go small-dense and 17 go standard. From 1024 to 10000 points the blocked strategy uses
    // its own complex, and above 10000 it goes back to the driver. Witness landmarks start only
    // above 10000 points.
    EXPECT_EQ(blockedRoute(511, 3), BlockedRoute::SMALL_DENSE);
    EXPECT_EQ(blockedRoute(512, 16), BlockedRoute::SMALL_DENSE);
    EXPECT_EQ(blockedRoute(1023, 16), BlockedRoute::SMALL_DENSE);
    EXPECT_EQ(blockedRoute(512, 17), BlockedRoute::STANDARD);
    EXPECT_EQ(blockedRoute(1023, 40), BlockedRoute::STANDARD);
    EXPECT_EQ(blockedRoute(1024, 3), BlockedRoute::OWN);
    EXPECT_EQ(blockedRoute(1024, 40), BlockedRoute::OWN);
    EXPECT_EQ(blockedRoute(5000, 3), BlockedRoute::OWN);
    EXPECT_EQ(blockedRoute(10000, 3), BlockedRoute::OWN);
    EXPECT_EQ(blockedRoute(10001, 3), BlockedRoute::DRIVER);
    EXPECT_FALSE(witnessUsesLandmarks(5000));
    EXPECT_FALSE(witnessUsesLandmarks(10000));
    EXPECT_TRUE(witnessUsesLandmarks(10001));
}

TEST(StrategyRoutes, DriverReachesTheBlockedComputation) {
    // Rounded deaths mark the standard and small dense paths, exact ones the
    // blocked strategy's own complex.
    for (const auto& [n, own] : std::vector<std::pair<uint64_t, bool>>{{511, false}, {512, false}, {1023, false}, {1024, true}}) {
        const auto p = uniformCloud(n, 2, 5);
        // 511, 512 and 1023 points must show rounded deaths; 1024 points must show exact ones.
        const auto pairs = selectPersistenceStrategy(p, 2, config(0.08, 1, ComputeStrategy::PARALLEL_BLOCKED));
        ASSERT_FALSE(pairs.empty());
        EXPECT_EQ(deathsRounded(pairs), !own) << n;
    }
}

TEST(StrategyRoutes, ManyCoordinatesBelow1024PointsTerminate) {
    // 512 to 1023 points in more than 16 dimensions go to the standard path.
    const uint64_t n = 600, dim = 20;
    const auto p = uniformCloud(n, dim, 6);
    const auto cfg = config(0.9, 1, ComputeStrategy::PARALLEL_BLOCKED);
    const auto pairs = selectPersistenceStrategy(p, dim, cfg);
    EXPECT_EQ(pairs.size(), standardRipsPersistence(p, dim, cfg).size());
    // Tolerance 0 works because both calls run the same standard path. The direct blocked call
    // must land on it too.
    expectSameDiagram(pairs, standardRipsPersistence(p, dim, cfg), 0.0);
    const auto direct = parallelBlockedPersistence(p, dim, cfg);
    expectSameDiagram(direct, pairs, 0.0);
}

TEST(StrategyRoutes, WitnessBelow5000PointsIsTheStandardPath) {
    const uint64_t n = 4999;
    const auto p = uniformCloud(n, 2, 8);
    const auto cfg = config(0.03, 1, ComputeStrategy::WITNESS);
    const auto pairs = selectPersistenceStrategy(p, 2, cfg);
    EXPECT_TRUE(deathsRounded(pairs));
    // Tolerance 0 again: at 4999 points the witness code runs the standard path unchanged.
    expectSameDiagram(pairs, standardRipsPersistence(p, 2, cfg), 0.0);
}

// ---- blocked parallel strategy -------------------------------------------

TEST(BlockedStrategy, AgreesWithTheStandardPath) {
    struct Case {
        uint64_t n, dim, max_dim;
        double radius;
    };
    // Each case has at least 1024 points, so the blocked strategy builds its own complex. The
    // default tolerance covers the standard path's rounded deaths, and the blocked deaths
    // themselves must stay unrounded.
    for (const Case& c : {Case{1100, 2, 1, 0.05}, Case{1024, 3, 2, 0.12}, Case{1500, 3, 1, 0.1}}) {
        const auto p = uniformCloud(c.n, c.dim, static_cast<uint32_t>(c.n + c.dim));
        const auto cfg = config(c.radius, c.max_dim, ComputeStrategy::PARALLEL_BLOCKED);
        const auto blocked = parallelBlockedPersistence(p, c.dim, cfg);
        auto std_cfg = cfg;
        std_cfg.strategy = static_cast<int32_t>(ComputeStrategy::STANDARD);
        const auto standard = selectPersistenceStrategy(p, c.dim, std_cfg);
        SCOPED_TRACE(c.n);
        expectSameDiagram(blocked, standard);
        EXPECT_FALSE(deathsRounded(blocked));
        for (const auto& pair : blocked) EXPECT_LE(static_cast<uint64_t>(pair.dimension), c.max_dim);
        // Fully sorted by dimension, birth, death.
        EXPECT_TRUE(std::is_sorted(blocked.begin(), blocked.end(), [](const auto& a, const auto& b) {
            if (a.dimension != b.dimension) return a.dimension < b.dimension;
            if (a.birth != b.birth) return a.birth < b.birth;
            return a.death < b.death;
        }));
    }
}

TEST(BlockedStrategy, SamePairsInTheSameOrderOnEveryRunAndThreadCount) {
    const auto p = uniformCloud(1030, 2, 12);
    const auto cfg = config(0.05, 2, ComputeStrategy::PARALLEL_BLOCKED);
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto one = parallelBlockedPersistence(p, 2, cfg);
    omp_set_num_threads(4);
    const auto four = parallelBlockedPersistence(p, 2, cfg);
    const auto again = parallelBlockedPersistence(p, 2, cfg);
    omp_set_num_threads(before);
    // Comparison is exact with ==. The blocked result must not depend on thread count or on the
    // run.
    ASSERT_EQ(one.size(), four.size());
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].birth, four[i].birth);
        EXPECT_EQ(one[i].death, four[i].death);
        EXPECT_EQ(one[i].dimension, four[i].dimension);
        EXPECT_EQ(four[i].death, again[i].death);
    }
}

TEST(BlockedStrategy, NoPairWithinTheRadius) {
    std::vector<double> p;
    // Spacing 1 with radius 0.5 gives no edges, so every point is an essential class born at 0.
    for (int i = 0; i < 1024; ++i) p.push_back(i);  // unit spacing on a line
    const auto pairs = parallelBlockedPersistence(p, 1, config(0.5, 2, ComputeStrategy::PARALLEL_BLOCKED));
    ASSERT_EQ(pairs.size(), 1024u);
    for (const auto& pair : pairs) {
        EXPECT_EQ(pair.dimension, 0);
        EXPECT_EQ(pair.birth, 0.0);
        EXPECT_EQ(pair.death, kInf);
    }
    // max_dim 0 with edges: only dimension-0 pairs, 1023 finite deaths of 1.
    const auto h0 = parallelBlockedPersistence(p, 1, config(1.0, 0, ComputeStrategy::PARALLEL_BLOCKED));
    ASSERT_EQ(h0.size(), 1024u);
    EXPECT_EQ(std::count_if(h0.begin(), h0.end(), [](const auto& x) { return x.death == 1.0; }), 1023);
}

TEST(BlockedStrategy, RefusalsAreErrors) {
    auto p = uniformCloud(1100, 2, 1);
    // Refused inputs: a NaN coordinate, a negative radius, and dimension 3 for 2200 coordinates,
    // which do not split into whole points.
    p[7] = std::nan("");
    EXPECT_THROW(parallelBlockedPersistence(p, 2, config(0.1, 1, ComputeStrategy::PARALLEL_BLOCKED)), RipsInputRefused);
    auto q = uniformCloud(1100, 2, 1);
    EXPECT_THROW(parallelBlockedPersistence(q, 2, config(-1.0, 1, ComputeStrategy::PARALLEL_BLOCKED)), RipsInputRefused);
    EXPECT_THROW(parallelBlockedPersistence(q, 3, config(0.1, 1, ComputeStrategy::PARALLEL_BLOCKED)), RipsInputRefused);
    // Through computePersistence a refusal is code 1540.
    PersistenceOptions o;
    o.max_radius = 0.1;
    EXPECT_EQ(computePersistence(p, 2, o).error().code, PH_INVALID_INPUT);
}

TEST(BlockedStrategy, CliqueBuilderInsertsEveryCliqueOnce) {
    // Four points of a unit square plus its centre: the radius 1.0 graph has
    // the square's sides and the four spokes, so four triangles and no 4-clique.
    const std::vector<double> p{0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0.5};
    const auto m = tiledDistanceMatrix(p, 2, 5);
    const auto lists = radiusAdjacency(m, 5, 1.0);
    DeterministicSimplicialComplex complex;
    CliqueSet inserted;
    ParallelRipsBuilder(lists, m, 2, 1.0).build(5, complex, inserted);
    EXPECT_EQ(inserted.size(), 4u);
    // The 4 sides of length 1 and the 4 spokes of about 0.707 join; the diagonals of about 1.414
    // do not. The count is 5 vertices, 8 edges and 4 triangles, each triangle taking its longest
    // edge, a side of 1, as filtration value. inserted ends with four entries.
    EXPECT_EQ(complex.size(), 5u + 8u + 4u);
    const auto all = complex.simplicesWithFiltration(defaultDeterminismContract());
    for (const auto& [s, f] : all)
        if (s.size() == 3) {
            EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
            EXPECT_EQ(f, 1.0);
        }
}

TEST(CliqueExpansion, VisitsEachCliqueOnceFromItsSmallestVertex) {
    // K5 minus the edge {0, 4}.
    std::vector<std::vector<int32_t>> lists{{1, 2, 3}, {0, 2, 3, 4}, {0, 1, 3, 4}, {0, 1, 2, 4}, {1, 2, 3}};
    for (uint64_t size = 3; size <= 5; ++size) {
        std::vector<std::vector<int32_t>> seen;
        auto emit = [&](const std::vector<int32_t>& c) {
            auto s = c;
            std::sort(s.begin(), s.end());
            seen.push_back(s);
        };
        for (int32_t v = 0; v < 5; ++v) expandCliquesFrom(v, size, lists, emit);
        std::sort(seen.begin(), seen.end());
        // Starting from every vertex and finding no repeats after sorting shows each clique is
        // emitted exactly once overall.
        EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
        // Brute force over all subsets.
        size_t expected = 0;
        for (int mask = 0; mask < 32; ++mask) {
            // Only subsets of the wanted size are checked; every pair in them must be adjacent.
            if (static_cast<uint64_t>(__builtin_popcount(mask)) != size) continue;
            bool clique = true;
            for (int a = 0; a < 5; ++a)
                for (int b = a + 1; b < 5; ++b)
                    if ((mask >> a & 1) && (mask >> b & 1) &&
                        !std::binary_search(lists[a].begin(), lists[a].end(), b))
                        clique = false;
            expected += clique;
        }
        EXPECT_EQ(seen.size(), expected) << size;
    }
}

// ---- landmark (witness) strategy -----------------------------------------

TEST(WitnessStrategy, AgreesWithTheStandardPathOnTheLandmarks) {
    const uint64_t n = 10001, dim = 2;
    const auto p = uniformCloud(n, dim, 31);
    const auto cfg = config(0.1, 1, ComputeStrategy::WITNESS);
    const auto pairs = selectPersistenceStrategy(p, dim, cfg);
    // 10001 x 0.05 = 500.05: 500 landmarks, each one dimension-0 class.
    const auto landmarks = selectLandmarks(p, dim, n, 500, LandmarkMethod::MAXMIN);
    ASSERT_EQ(landmarks.size(), 500u);
    // Each landmark is its own point in the complex, so there are exactly 500 dimension-0 pairs,
    // one per landmark.
    EXPECT_EQ(std::count_if(pairs.begin(), pairs.end(), [](const auto& x) { return x.dimension == 0; }), 500);
    const auto sub = rowsOf(p, dim, landmarks);
    auto std_cfg = cfg;
    std_cfg.strategy = static_cast<int32_t>(ComputeStrategy::STANDARD);
    // The witness diagram must equal the standard diagram of the landmark rows alone, within the
    // default tolerance, and its deaths must stay exact.
    expectSameDiagram(pairs, selectPersistenceStrategy(sub, dim, std_cfg));
    EXPECT_FALSE(deathsRounded(pairs));
}

TEST(WitnessStrategy, ExplicitLandmarkCount) {
    const uint64_t n = 20000, dim = 3;
    const auto p = uniformCloud(n, dim, 4);
    const auto cfg = config(kInf, 1, ComputeStrategy::WITNESS);
    // The last argument asks for 3 landmarks instead of the count derived from n.
    const auto pairs = witnessPersistence(p, dim, cfg, 3);
    const auto sub = rowsOf(p, dim, selectLandmarks(p, dim, n, 3, LandmarkMethod::MAXMIN));
    auto std_cfg = cfg;
    std_cfg.strategy = static_cast<int32_t>(ComputeStrategy::STANDARD);
    expectSameDiagram(pairs, selectPersistenceStrategy(sub, dim, std_cfg));
    ASSERT_EQ(pairs.size(), 3u);  // two finite H0 deaths, one essential class
}

TEST(WitnessStrategy, BuildComplexShapes) {
    // Four landmarks on a unit square (points 1, 3, 5, 7 of eight).
    std::vector<double> pts{9, 9, 0, 0, 9, 8, 1, 0, 8, 9, 1, 1, 8, 8, 0, 1};
    // Landmarks 1, 3, 5, 7 are (0,0), (1,0), (1,1), (0,1). Vertices keep these point numbers, and
    // the other four points lie far away.
    WitnessComplex w{pts, 2, {1, 3, 5, 7}, 1, 1.0};
    DeterministicSimplicialComplex c;
    w.build(c);
    // Every triangle of a square needs a diagonal of about 1.414, so radius 1 admits the 4 sides
    // but no triangle.
    EXPECT_EQ(c.size(), 4u + 4u);  // sides only; the diagonals are longer than 1
    w.max_radius = kInf;
    DeterministicSimplicialComplex full;
    w.build(full);
    EXPECT_EQ(full.size(), 4u + 6u + 4u);  // every edge and triangle
    for (const auto& [s, f] : full.simplicesWithFiltration(defaultDeterminismContract()))
        for (int32_t v : s) EXPECT_TRUE(v == 1 || v == 3 || v == 5 || v == 7);
    w.max_dim = 0;
    DeterministicSimplicialComplex no_cliques;
    w.build(no_cliques);
    // Top dimension 0 removes triangles but keeps all 6 edges, so edges are bounded by radius, not
    // by dimension.
    EXPECT_EQ(no_cliques.size(), 4u + 6u);
    w.max_radius = 0.5;  // no two landmarks within the radius: one class per landmark
    DeterministicSimplicialComplex apart;
    w.build(apart);
    const auto pairs = exactPersistence(apart, 1).pairs;
    ASSERT_EQ(pairs.size(), 4u);
    for (const auto& pair : pairs) EXPECT_EQ(pair.death, kInf);
}

TEST(WitnessStrategy, InconsistentFieldsAreRefused) {
    const std::vector<double> pts{0, 0, 1, 0, 0, 1};
    // A refusal must throw and leave the complex empty, so nothing is half built.
    const auto refuses = [](const WitnessComplex& w) {
        DeterministicSimplicialComplex c;
        bool refused = false;
        try {
            w.build(c);
        } catch (const RipsInputRefused&) {
            refused = true;
        }
        return refused && c.size() == 0;
    };
    // Refused: landmark 3 with only 3 points, dimension 0, dimension 4 for 6 coordinates, a NaN
    // radius, a NaN coordinate and a top dimension of 2^31. Three in-range landmarks are accepted.
    EXPECT_TRUE(refuses(WitnessComplex{pts, 2, {0, 3}, 1, 1.0}));
    EXPECT_TRUE(refuses(WitnessComplex{pts, 0, {0}, 1, 1.0}));
    EXPECT_TRUE(refuses(WitnessComplex{pts, 4, {0}, 1, 1.0}));
    EXPECT_TRUE(refuses(WitnessComplex{pts, 2, {0}, 1, std::nan("")}));
    EXPECT_TRUE(refuses(WitnessComplex{{0, std::nan(""), 1, 0}, 2, {0}, 1, 1.0}));
    EXPECT_TRUE(refuses(WitnessComplex{pts, 2, {0}, 1ull << 31, 1.0}));
    EXPECT_FALSE(refuses(WitnessComplex{pts, 2, {0, 1, 2}, 1, 1.0}));
    auto cloud = uniformCloud(10001, 2, 2);
    cloud[5] = kInf;
    // An infinite coordinate is refused through the full witness path too, here with landmark
    // count 0.
    EXPECT_THROW(witnessPersistence(cloud, 2, config(0.1, 1, ComputeStrategy::WITNESS), 0), RipsInputRefused);
}

TEST(WitnessStrategy, DistanceSaturates) {
    WitnessComplex w{{0, 0, 3, 4, 1e200, 0}, 2, {}, 1, 1.0};
    // distance takes point numbers, not landmark positions, since the landmark list is empty.
    // (0,0) to (3,4) gives 5, and 1e200 saturates to infinity.
    EXPECT_EQ(w.distance(0, 1), 5.0);
    EXPECT_EQ(w.distance(0, 2), kInf);
}

// ---- sparsified strategy -------------------------------------------------

TEST(SparsifiedStrategy, DriverSettingsEqualTheAutomaticChoice) {
    auto cfg = config(0.3, 1, ComputeStrategy::SPARSIFIED);
    // 2^40 threads are clamped to the largest int32. The driver turns sparsification off and sets
    // 100 points and 0.2 as its thresholds, so results must equal the automatic strategy death for
    // death.
    cfg.threads = uint64_t{1} << 40;
    const SparsificationSettings s = sparsificationSettingsFor(cfg);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.threads, 2147483647);
    EXPECT_EQ(s.min_points, 100u);
    EXPECT_EQ(s.min_reduction, 0.2);
    const auto p = uniformCloud(150, 2, 3);
    auto auto_cfg = cfg;
    auto_cfg.strategy = 0;
    const auto expected = selectPersistenceStrategy(p, 2, auto_cfg);
    const auto got = selectPersistenceStrategy(p, 2, cfg);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].death, expected[i].death);
}

TEST(SparsifiedStrategy, CollapseFallbacks) {
    SparsificationSettings s;
    s.enabled = true;
    s.max_dim = 1;
    s.max_radius = 0.5;
    auto auto_cfg = config(0.5, 1, ComputeStrategy::AUTO);
    // 99 points: no collapse.
    const auto few = uniformCloud(99, 2, 5);
    expectSameDiagram(sparsifiedPersistence(few, 2, s), selectPersistenceStrategy(few, 2, auto_cfg), 0.0);
    // No two points within the radius: nothing removed, the full cloud.
    std::vector<double> apart;
    for (int i = 0; i < 120; ++i) apart.push_back(i);
    // Spacing 1 exceeds radius 0.5, so nothing collapses and all 120 points stay essential
    // classes.
    const auto full = sparsifiedPersistence(apart, 1, s);
    EXPECT_EQ(full.size(), 120u);
    // A complete graph collapses to one point: one essential class.
    const auto tight = uniformCloud(130, 2, 6);
    s.max_radius = 2.0;
    // With every pair of points adjacent, collapsing leaves a single vertex and one infinite
    // class.
    const auto one = sparsifiedPersistence(tight, 2, s);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].death, kInf);
    s.max_radius = kInf;  // the untruncated graph is complete as well
    EXPECT_EQ(sparsifiedPersistence(tight, 2, s).size(), 1u);
}

TEST(SparsifiedStrategy, ReducedCloudKeepsFiltrationValues) {
    // A cycle of eight points on the unit circle (sides 0.765) with a tight
    // cluster of 112 points at its first point: the cluster collapses, the
    // cycle stays, and the pairs are those of the eight-point cycle.
    std::vector<double> p;
    for (int k = 0; k < 8; ++k) {
        p.push_back(std::cos(k * M_PI / 4));
        p.push_back(std::sin(k * M_PI / 4));
    }
    std::mt19937_64 g(9);
    std::uniform_real_distribution<double> u(-0.003, 0.003);
    for (int k = 0; k < 112; ++k) {
        p.push_back(1.0 + u(g));
        p.push_back(u(g));
    }
    SparsificationSettings s;
    s.enabled = true;
    s.max_dim = 1;
    // Radius 0.8 exceeds the side 2 sin(pi/8), about 0.765, but not the next chord of about 1.414.
    // The cycle closes without being filled, giving one dimension-1 class.
    s.max_radius = 0.8;
    const auto pairs = sparsifiedPersistence(p, 2, s);
    int h0_finite = 0, h1 = 0;
    for (const auto& pair : pairs) {
        if (pair.dimension == 0 && std::isfinite(pair.death)) {
            ++h0_finite;
            EXPECT_GT(pair.death, 0.7);
            EXPECT_LE(pair.death, 0.8);
        }
        if (pair.dimension == 1) ++h1;
    }
    // Seven finite merges of the cycle's eight points at side length; the collapsed cluster adds
    // no finite dimension-0 pair.
    EXPECT_EQ(h0_finite, 7);
    EXPECT_EQ(h1, 1);
}

TEST(SparsifiedStrategy, Errors) {
    SparsificationSettings s;
    s.enabled = true;
    s.max_radius = 0.0;
    const auto p = uniformCloud(100, 2, 7);
    try {
        sparsifiedPersistence(p, 2, s);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        // A zero radius is rejected before any point is inspected, with this exact message.
        EXPECT_STREQ(e.what(), "Maximum radius must be finite and greater than 0");
    }
    s.max_radius = 0.5;
    auto bad = p;
    bad[3] = std::nan("");
    EXPECT_THROW(sparsifiedPersistence(bad, 2, s), RipsInputRefused);
    s.enabled = false;
    // NaN is refused whether sparsification is enabled or not, and so is dimension 0.
    EXPECT_THROW(sparsifiedPersistence(bad, 2, s), RipsInputRefused);
    EXPECT_THROW(sparsifiedPersistence(p, 0, s), RipsInputRefused);
}
