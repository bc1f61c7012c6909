// Computations that cannot fit are refused before they are built: the count
// of the radius graph's edges against every pair measured by hand, the
// refusals met with the guard's test-only memory limit, and the reduction
// taking the rows that fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "core/memory_limit_override.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/persistence/api.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "persistence/rips/bit_rows.hpp"
#include "persistence/rips/peak_memory.hpp"
#include "persistence/rips/reduction_guard.hpp"
#include "persistence/rips/rips_internal.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;
using kavil::ScopedMemoryLimit;
namespace clouds = kavil::persistence::testing;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kMB = 1'000'000;

using CountCase = clouds::GraphCase;

std::vector<double> cloudOf(const CountCase& c) { return clouds::graphCaseCloud(c, c.n * 131 + c.dim, 0.0, 1.0); }

// What the grid, the graph and the reduction's tables are priced at before
// the reduction starts, whether or not the collapse runs.
uint64_t pricedUpToTheReduction(uint64_t n, uint64_t dim, const RadiusEdgeCount& count) {
    return std::max({detail::gridPeakBytes(n, dim), detail::graphPeakBytes(n, count.edges, count.coincident),
                     detail::reductionPeakBytes(static_cast<int32_t>(n), count.edges, true, false),
                     detail::reductionPeakBytes(static_cast<int32_t>(n), count.edges, false, false),
                     detail::reductionPeakBytes(static_cast<int32_t>(n), count.edges, false, true)});
}

struct PairCount {
    uint64_t edges = 0, coincident = 0;
};

// Every pair: squares summed in coordinate order, the root within the radius.
PairCount everyPair(const std::vector<double>& pts, uint64_t dim, double radius) {
    PairCount count;
    const uint64_t n = pts.size() / dim;
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j) {
            double sum = 0.0;
            for (uint64_t k = 0; k < dim; ++k)
                sum += (pts[i * dim + k] - pts[j * dim + k]) * (pts[i * dim + k] - pts[j * dim + k]);
            if (!(std::sqrt(sum) <= radius)) continue;
            ++count.edges;
            count.coincident += sum == 0.0;
        }
    return count;
}

class EdgeCountAgainstEveryPair : public ::testing::TestWithParam<CountCase> {};

TEST_P(EdgeCountAgainstEveryPair, SameEdgesAsTheBuild) {
    const CountCase& c = GetParam();
    const std::vector<double> pts = cloudOf(c);
    const auto n = static_cast<int32_t>(c.n);
    const PairCount want = everyPair(pts, c.dim, c.radius);
    const RadiusEdgeCount got = countRadiusEdges(pts.data(), c.dim, n, c.radius);
    EXPECT_EQ(got.edges, want.edges);
    EXPECT_EQ(got.coincident, want.coincident);
    EXPECT_EQ(radiusNeighbourGraph(pts.data(), c.dim, n, c.radius).edgeCount(), want.edges);
    EXPECT_GE(got.candidates, got.edges);
    EXPECT_LE(got.candidates, c.n * (c.n - 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(Table, EdgeCountAgainstEveryPair,
                         ::testing::Values(CountCase{300, 2, 0.2, 0.0}, CountCase{400, 3, 0.3, 0.0},
                                           CountCase{200, 3, 0.0, 1.0},  // radius 0: the coincident points alone
                                           CountCase{300, 1, 0.0, 0.5},  // on a line, many of them
                                           CountCase{300, 2, 1.0, 1.0},  // radius exactly at a distance
                                           CountCase{300, 3, 0.5,
                                                     0.5},  // ties on the cell walls, lengths equal to the radius
                                           CountCase{400, 5, 0.5, 0.0},    // cells over three of five coordinates
                                           CountCase{150, 3, 1e300, 0.0},  // one cell holds all
                                           CountCase{300, 2, 1e-9, 0.0},   // more cells than the table allows
                                           // One far point: cells of the radius, only the occupied ones.
                                           CountCase{2000, 3, 0.05, 0.0, 1e7}, CountCase{600, 3, 0.5, 0.5, 1e7},
                                           // Enough work for a team of threads.
                                           CountCase{3000, 7, 0.6, 0.0}));

PersistenceOptions optionsOf(double radius, uint64_t max_dim) {
    PersistenceOptions o;
    o.max_radius = radius;
    o.max_dim = max_dim;
    return o;
}

std::vector<PersistencePair> pairsOf(const std::vector<double>& pts, uint64_t dim, double radius, uint64_t max_dim) {
    auto r = computePersistence(pts, dim, optionsOf(radius, max_dim));
    EXPECT_TRUE(r.isOk()) << r.error().message;
    return r.isOk() ? r.value().pairs : std::vector<PersistencePair>{};
}

void expectSamePairs(const std::vector<PersistencePair>& got, const std::vector<PersistencePair>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].birth, want[i].birth) << i;
        EXPECT_EQ(got[i].death, want[i].death) << i;
        EXPECT_EQ(got[i].dimension, want[i].dimension) << i;
    }
}

// A refusal's figure read back from its text: the bytes, half a unit of its
// last decimal (the rounding), and whether it is a lower bound ("needs over").
struct Needed {
    double bytes = -1.0;
    double rounding = 0.0;
    bool over = false;
};

Needed neededOf(const std::string& message) {
    std::smatch m;
    static const std::regex form("^.* needs (over )?([0-9]+)\\.([0-9]) (kB|MB|GB|TB), more than the .* available$");
    if (!std::regex_match(message, m, form)) return {};
    const double unit = m[4] == "kB" ? 1e3 : m[4] == "MB" ? 1e6 : m[4] == "GB" ? 1e9 : 1e12;
    return {std::stod(m[2].str() + "." + m[3].str()) * unit, 0.05 * unit, m[1].matched};
}

struct RefusalCase {
    const char* name;
    std::vector<double> points;
    uint64_t dim;
    double radius;
    uint64_t max_dim;
    double bytes_per_edge;  // at least this much is needed for each edge
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name << ", max_dim " << c.max_dim; }

class RefusedBeforeTheGraph : public ::testing::TestWithParam<RefusalCase> {};

// Measured peaks (resident growth of calls in fresh processes): 28 bytes an
// edge for graph and sort, 48 when every edge ties (coincident points).  A
// refusal after a count that stopped says what the count had reached, past
// the limit and short of the whole graph.
TEST_P(RefusedBeforeTheGraph, SaysWhatItNeeds) {
    const RefusalCase& c = GetParam();
    const PairCount pairs = everyPair(c.points, c.dim, c.radius);
    const double whole =
        static_cast<double>(detail::graphPeakBytes(c.points.size() / c.dim, pairs.edges, pairs.coincident));
    EXPECT_GE(whole, c.bytes_per_edge * static_cast<double>(pairs.edges));
    const ScopedMemoryLimit limit(kMB);
    auto r = computePersistence(c.points, c.dim, optionsOf(c.radius, c.max_dim));
    ASSERT_EQ(r.code(), PH_ABORT);
    const std::string text = r.error().message;
    EXPECT_EQ(text.rfind("the radius graph needs ", 0), 0u) << text;
    EXPECT_NE(text.find(", more than the 1.0 MB available"), std::string::npos) << text;
    const Needed needed = neededOf(text);
    if (needed.over) {
        EXPECT_GT(needed.bytes + needed.rounding, static_cast<double>(kMB)) << text;
        EXPECT_LT(needed.bytes - needed.rounding, whole) << text;
    } else {
        EXPECT_NEAR(needed.bytes, whole, needed.rounding) << text;
    }
}

std::vector<double> coincident(uint64_t n, uint64_t dim) { return std::vector<double>(n * dim, 0.25); }

std::vector<double> withFarPoint(std::vector<double> pts, uint64_t dim) {
    pts[pts.size() - dim] = 1e7;
    return pts;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBeforeTheGraph,
    ::testing::Values(RefusalCase{"cube", clouds::uniformCloud(4000, 3, 1), 3, 0.3, 0, 28.0},
                      RefusalCase{"cube", clouds::uniformCloud(4000, 3, 1), 3, 0.3, 1, 28.0},
                      RefusalCase{"coincident", coincident(600, 3), 3, 0.0, 0, 48.0},
                      RefusalCase{"coincident", coincident(600, 3), 3, 0.0, 1, 48.0},
                      RefusalCase{"far point", withFarPoint(clouds::uniformCloud(4000, 3, 2), 3), 3, 0.3, 1, 28.0},
                      RefusalCase{"full radius", clouds::uniformCloud(400, 2, 3), 2, kInf, 0, 28.0},
                      RefusalCase{"full radius", coincident(400, 2), 2, kInf, 1, 48.0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Coincident points tie in one run, whose records the sort needs beside the
// graph: refused where as many edges of distinct lengths compute.
TEST(MemoryGuard, TiedEdgesArePriced) {
    const uint64_t n = 500, dim = 2;
    const std::vector<double> apart = clouds::uniformCloud(n, dim, 4);
    const uint64_t edges = n * (n - 1) / 2;  // radius 10 joins every pair
    const auto limit = static_cast<uint64_t>(38.0 * static_cast<double>(edges));
    const std::vector<PersistencePair> want = pairsOf(apart, dim, 10.0, 0);
    const ScopedMemoryLimit scoped(limit);
    expectSamePairs(pairsOf(apart, dim, 10.0, 0), want);
    auto r = computePersistence(coincident(n, dim), dim, optionsOf(10.0, 0));
    EXPECT_EQ(r.code(), PH_ABORT);
    EXPECT_EQ(r.error().message.rfind("the radius graph needs ", 0), 0u) << r.error().message;
}

// Cells over the first three of five coordinates, the other two spread: most
// pairs the grid measures are far apart, so a limit below what those pairs
// could cost, and above what the edges cost, is met by counting them.
TEST(MemoryGuard, CloudWhoseCellsCouldNotFitButWhoseGraphFitsComputes) {
    const uint64_t n = 3000, dim = 5;
    std::vector<double> pts = clouds::uniformCloud(n, dim, 5);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t k = 0; k < dim; ++k) pts[i * dim + k] *= k < 3 ? 4.0 : 3.0;
    const double radius = 1.0;
    const RadiusEdgeCount count = countRadiusEdges(pts.data(), dim, static_cast<int32_t>(n), radius);
    const uint64_t fits = pricedUpToTheReduction(n, dim, count);
    const uint64_t bound = detail::graphWorstBytes(n, count.candidates);
    ASSERT_GT(bound, 2 * fits);  // the case is what it says
    const uint64_t limit = (fits + bound) / 2;

    const RadiusGraph whole = radiusNeighbourGraph(pts.data(), dim, static_cast<int32_t>(n), radius);
    const std::vector<PersistencePair> want = pairsOf(pts, dim, radius, 1);
    ASSERT_GT(want.size(), n / 2);
    const ScopedMemoryLimit scoped(limit);
    const RadiusGraph counted = radiusNeighbourGraph(pts.data(), dim, static_cast<int32_t>(n), radius);
    EXPECT_EQ(counted.offsets, whole.offsets);
    EXPECT_EQ(counted.neighbours, whole.neighbours);
    EXPECT_EQ(counted.lengths, whole.lengths);
    expectSamePairs(pairsOf(pts, dim, radius, 1), want);
}

// The graph fits and dimension 0 computes; dimension 1's tables do not fit
// and are refused before they are built.
TEST(MemoryGuard, ReductionIsRefusedAfterTheGraph) {
    const uint64_t n = 3000, dim = 3;
    const std::vector<double> pts = clouds::uniformCloud(n, dim, 6);
    const double radius = 0.15;
    const RadiusEdgeCount count = countRadiusEdges(pts.data(), dim, static_cast<int32_t>(n), radius);
    const uint64_t graph =
        std::max(detail::gridPeakBytes(n, dim), detail::graphPeakBytes(n, count.edges, count.coincident));
    // The least it needs, whether or not the collapse runs, on either rows.
    const uint64_t reduction =
        std::min({detail::reductionPeakBytes(static_cast<int32_t>(n), count.edges, true, false),
                  detail::reductionPeakBytes(static_cast<int32_t>(n), count.edges, false, false),
                  detail::reductionPeakBytes(static_cast<int32_t>(n), count.edges, false, true)});
    ASSERT_LT(graph, reduction);
    const std::vector<PersistencePair> want = pairsOf(pts, dim, radius, 0);
    const ScopedMemoryLimit scoped((graph + reduction) / 2);
    expectSamePairs(pairsOf(pts, dim, radius, 0), want);
    auto r = computePersistence(pts, dim, optionsOf(radius, 1));
    ASSERT_EQ(r.code(), PH_ABORT);
    EXPECT_EQ(r.error().message.rfind("the reduction of dimensions 1 and up needs ", 0), 0u) << r.error().message;
}

// What the count stops at, read back from a refusal under `limit` bytes.
Needed countStop(const std::vector<double>& pts, uint64_t dim, double radius, uint64_t limit) {
    const ScopedMemoryLimit scoped(limit);
    auto r = computePersistence(pts, dim, optionsOf(radius, 0));
    EXPECT_EQ(r.code(), PH_ABORT);
    EXPECT_EQ(r.error().message.rfind("the radius graph needs over ", 0), 0u) << r.error().message;
    return neededOf(r.error().message);
}

// The count stops as soon as the total of its threads passes what fits: its
// figure is a little past the limit (each thread adds what it counted every
// 2^16 pairs), far short of the whole graph.  One cell holding every point,
// and a cloud spread over many cells on a team of threads.
struct StopCase {
    std::string name;
    std::vector<double> points;
    uint64_t dim;
    double radius;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class CountStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(CountStops, OnceItPassesWhatFits) {
    const StopCase& c = GetParam();
    const uint64_t n = c.points.size() / c.dim;
    const RadiusEdgeCount count = countRadiusEdges(c.points.data(), c.dim, static_cast<int32_t>(n), c.radius);
    const double whole = static_cast<double>(detail::graphPeakBytes(n, count.edges, count.coincident));
    const uint64_t limit = 32 * kMB;
    ASSERT_GT(whole, 20.0 * limit);  // a count to the end would say so
    const Needed needed = countStop(c.points, c.dim, c.radius, limit);
    EXPECT_TRUE(needed.over);
    EXPECT_GT(needed.bytes + needed.rounding, static_cast<double>(limit));
    EXPECT_LT(needed.bytes, 2.0 * limit);
}

INSTANTIATE_TEST_SUITE_P(Table, CountStops,
                         ::testing::Values(StopCase{"coincident", coincident(20000, 2), 2, 0.0},
                                           StopCase{"cube", clouds::uniformCloud(40000, 3, 8), 3, 0.3}),
                         [](const auto& info) { return info.param.name; });

// Before the graph, the grid over the points and, at full radius, the order
// that finds coincident points are priced under their own names.
TEST(MemoryGuard, WhatComesBeforeTheGraphIsPricedByName) {
    const uint64_t n = 1000, dim = 3;
    const std::vector<double> pts = clouds::uniformCloud(n, dim, 7);
    {
        const ScopedMemoryLimit limit(detail::gridPeakBytes(n, dim) - 1);
        auto r = computePersistence(pts, dim, optionsOf(0.1, 0));
        ASSERT_EQ(r.code(), PH_ABORT);
        EXPECT_EQ(r.error().message.rfind("the grid over the points needs ", 0), 0u) << r.error().message;
    }
    {
        const ScopedMemoryLimit limit(3000);
        auto r = computePersistence(pts, dim, optionsOf(kInf, 0));
        ASSERT_EQ(r.code(), PH_ABORT);
        EXPECT_EQ(r.error().message, "the order of the coincident points needs 4.0 kB, more than the 3.0 kB available");
    }
}

// Dimension 2's columns grow with the triangles, past what the reduction
// prices before it starts: priced as they grow, they are refused naming the
// reduction, and with room for them the same pairs come out.
TEST(MemoryGuard, ReductionIsPricedAsItGrows) {
    const uint64_t n = 3000, dim = 3;
    const std::vector<double> pts = clouds::uniformCloud(n, dim, 9);
    const double radius = 0.15;
    const RadiusEdgeCount count = countRadiusEdges(pts.data(), dim, static_cast<int32_t>(n), radius);
    // What is priced up to the reduction: the collapse's tables where it
    // runs, else the reduction's on the rows it takes.
    RadiusGraph g = radiusNeighbourGraph(pts.data(), dim, static_cast<int32_t>(n), radius);
    dropEdgesAbove(g, radius);
    const bool collapsing = collapseRuns(g, enclosingRadius(g), 2, EdgeCollapse::AUTO);
    const bool bits = detail::reductionRowForm(g, enclosingRadius(g), 2) == RowForm::BITS;
    const uint64_t before =
        std::max({detail::gridPeakBytes(n, dim), detail::graphPeakBytes(n, count.edges, count.coincident),
                  detail::reductionPeakBytes(static_cast<int32_t>(n), count.edges, collapsing, bits)});
    const std::vector<PersistencePair> want = pairsOf(pts, dim, radius, 2);
    {
        const ScopedMemoryLimit limit(before + before / 4);
        auto r = computePersistence(pts, dim, optionsOf(radius, 2));
        ASSERT_EQ(r.code(), PH_ABORT);
        EXPECT_EQ(r.error().message.rfind("the reduction of dimensions 1 and up needs over ", 0), 0u)
            << r.error().message;
    }
    const ScopedMemoryLimit limit(40 * before);
    expectSamePairs(pairsOf(pts, dim, radius, 2), want);
}

// The heap refusing what the guard let through while the reduction runs:
// its tables' need is known only once it is done, so the error says what
// they had been priced at when the heap refused more.  Up front, 2000
// points and 20000 edges on sorted rows: 17 bytes an edge for the order and
// its flags, 56 bytes an edge and 8 a point for the tables, 1.476 MB; then
// 1 MB more as they grow.
TEST(MemoryGuard, HeapRefusalSaysWhatHadBeenPriced) {
    const ScopedMemoryLimit limit(uint64_t{1} << 40);
    const detail::ReductionGuard guard(2000, 2, 20000, false, RowForm::SORTED, false);
    detail::priceGrowth(0, 1'000'000);
    try {
        guard.naming([] { throw std::bad_alloc(); });
        FAIL() << "the refusal was swallowed";
    } catch (const kavil::AllocationFailed& e) {
        EXPECT_STREQ(e.what(),
                     "the reduction of dimensions 1 and up had been priced at 2.5 MB when the heap refused more");
    }
}

// The guard alone, on n points and m edges: priced up front, the rows chosen
// where they fit, else the other rows where those fit and the choice is
// free, else a refusal naming the lesser need.  Bits need less than sorted
// rows only on dense graphs, and hold more than 2^15 points nowhere.
struct GuardCase {
    std::string name;
    int32_t n;
    uint64_t m;
    RowForm chosen;
    bool either;
    double limit;                 // between the two prices: 0 at the lesser, 1 at the greater; below 0 under both
    std::optional<RowForm> rows;  // the rows priced, or none: refused
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class GuardTakesTheRowsThatFit : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardTakesTheRowsThatFit, OrNamesTheLesserNeed) {
    const GuardCase& c = GetParam();
    const uint64_t bits = detail::reductionPeakBytes(c.n, c.m, false, true);
    const uint64_t sorted = detail::reductionPeakBytes(c.n, c.m, false, false);
    const auto [least, most] = std::minmax(bits, sorted);
    ASSERT_LT(least, most);
    const auto room = static_cast<uint64_t>(static_cast<double>(least) + c.limit * static_cast<double>(most - least));
    // Read afresh (past 64 MiB), what is left leaves out the edges in order,
    // which are held already.
    const uint64_t held = least > kavil::kFreshReadBytes ? detail::edgeOrderBytes(c.m) : 0;
    const ScopedMemoryLimit scoped(room - held);
    try {
        const detail::ReductionGuard guard(c.n, 2, c.m, false, c.chosen, c.either);
        ASSERT_TRUE(c.rows.has_value()) << "priced within " << room;
        EXPECT_EQ(guard.rows(), *c.rows);
    } catch (const std::bad_alloc& e) {
        ASSERT_FALSE(c.rows.has_value()) << e.what();
        const uint64_t chosen = c.chosen == RowForm::BITS ? bits : sorted;
        const uint64_t need = c.either && c.n <= detail::BitRows::kMaxPoints ? least : chosen;
        EXPECT_STREQ(e.what(), kavil::AllocationRefused(detail::kReductionName, need, room).what());
    }
}

constexpr auto kBits = RowForm::BITS;
constexpr auto kSorted = RowForm::SORTED;

INSTANTIATE_TEST_SUITE_P(Table, GuardTakesTheRowsThatFit,
                         ::testing::Values(
                             // 2000 points at mean degree 20: bits need more.
                             GuardCase{"sparse bits between", 2000, 20000, kBits, true, 0.5, kSorted},
                             GuardCase{"sparse bits between given", 2000, 20000, kBits, false, 0.5, std::nullopt},
                             GuardCase{"sparse bits above", 2000, 20000, kBits, true, 1.0, kBits},
                             GuardCase{"sparse bits below", 2000, 20000, kBits, true, -0.1, std::nullopt},
                             GuardCase{"sparse sorted below", 2000, 20000, kSorted, true, -0.1, std::nullopt},
                             // At mean degree 200 sorted rows need more.
                             GuardCase{"dense sorted between", 2000, 200000, kSorted, true, 0.5, kBits},
                             GuardCase{"dense sorted between given", 2000, 200000, kSorted, false, 0.5, std::nullopt},
                             GuardCase{"dense sorted below", 2000, 200000, kSorted, true, -0.1, std::nullopt},
                             // Past 2^15 points there are no bit rows to take.
                             GuardCase{"many points sorted between", 40000, 100000000, kSorted, true, 0.5,
                                       std::nullopt}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// The pairs of the reduction with the rows as given, or the refusal's text.
struct Reduced {
    std::vector<PersistencePair> pairs;
    std::string refusal;
};

Reduced reduced(const RadiusGraph& g, int32_t top, double radius, std::optional<RowForm> rows) {
    try {
        return {finishPairs(ripsReduction(g, top, radius, EdgeCollapse::AUTO, rows).pairs, top), ""};
    } catch (const std::bad_alloc& e) {
        return {{}, e.what()};
    }
}

// Bit rows cost n^2 / 4 bytes beside the edges.  On clouds where they are
// taken for speed at 1 pair in 200 to 1 in 100 an edge they need 1.5 to 2.3
// times what sorted rows need, so limits meet one and not the other: bits
// refused up front (with the whole graph, or with the edges the collapse
// keeps) or as their tables grow.  The reduction then runs on sorted rows and
// gives the pairs of a run without a limit, bit for bit; where sorted rows
// are refused too, the refusal is theirs, word for word.
struct FitCase {
    std::string name;
    std::vector<double> pts;
    uint64_t dim;
    double degree;
    int32_t top;
    bool collapses;
    double limit;     // times what bits are priced at up front on the whole graph
    bool bits_grow;   // bits are refused as their tables grow ("needs over"), not up front
    bool sorted_fit;  // and sorted rows fit
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name << " at " << c.limit; }

class ReductionTakesTheRowsThatFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(ReductionTakesTheRowsThatFit, SamePairsOrTheSortedRefusal) {
    const FitCase& c = GetParam();
    const auto n = static_cast<int32_t>(c.pts.size() / c.dim);
    const double radius = clouds::radiusForDegree(c.pts, c.dim, c.degree);
    RadiusGraph g = radiusNeighbourGraph(c.pts.data(), c.dim, n, radius);
    dropEdgesAbove(g, radius);
    const double last = enclosingRadius(g);
    // The case is what it says: bits taken for speed, the larger by half or more.
    ASSERT_EQ(detail::reductionRowForm(g, last, c.top), RowForm::BITS);
    ASSERT_EQ(collapseRuns(g, last, c.top, EdgeCollapse::AUTO), c.collapses);
    const uint64_t m = sortedEdges(g, last).size();
    const uint64_t bits = detail::reductionPeakBytes(n, m, false, true);
    ASSERT_GT(2 * bits, 3 * detail::reductionPeakBytes(n, m, false, false));
    const Reduced want = reduced(g, c.top, radius, std::nullopt);
    ASSERT_TRUE(want.refusal.empty()) << want.refusal;

    const ScopedMemoryLimit limit(static_cast<uint64_t>(c.limit * static_cast<double>(bits)));
    const Reduced on_bits = reduced(g, c.top, radius, RowForm::BITS);
    const Reduced on_sorted = reduced(g, c.top, radius, RowForm::SORTED);
    ASSERT_EQ(on_bits.refusal.rfind("the reduction of dimensions 1 and up needs ", 0), 0u) << on_bits.refusal;
    EXPECT_EQ(neededOf(on_bits.refusal).over, c.bits_grow) << on_bits.refusal;
    ASSERT_EQ(on_sorted.refusal.empty(), c.sorted_fit) << on_sorted.refusal;
    const Reduced got = reduced(g, c.top, radius, std::nullopt);
    if (c.sorted_fit) {
        ASSERT_TRUE(got.refusal.empty()) << got.refusal;
        expectSamePairs(got.pairs, want.pairs);
    } else {
        EXPECT_EQ(got.refusal, on_sorted.refusal);
        EXPECT_NE(got.refusal, on_bits.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReductionTakesTheRowsThatFit,
    ::testing::Values(
        // Sorted rows' growth fits below what bits are priced at up front.
        FitCase{"gauss 3000 R^8", clouds::gaussianCloud(3000, 8, 41), 8, 15.0, 2, false, 0.9, false, true},
        FitCase{"gauss 3000 R^8", clouds::gaussianCloud(3000, 8, 41), 8, 15.0, 2, false, 1.15, true, true},
        FitCase{"gauss 3000 R^8", clouds::gaussianCloud(3000, 8, 41), 8, 15.0, 2, false, 0.4, false, false},
        // Here they need more than that: both grow past it.
        FitCase{"gauss 2000 R^8", clouds::gaussianCloud(2000, 8, 44), 8, 20.0, 2, false, 1.05, true, false},
        FitCase{"gauss 2000 R^8", clouds::gaussianCloud(2000, 8, 44), 8, 20.0, 2, false, 1.25, true, true},
        // The collapse keeps bits for max_dim 3: the kept edges' tables are
        // refused, or what grows beside them.
        FitCase{"gauss 2000 R^6 collapsed", clouds::gaussianCloud(2000, 6, 43), 6, 12.0, 3, true, 0.7, true, true},
        FitCase{"gauss 2000 R^6 collapsed", clouds::gaussianCloud(2000, 6, 43), 6, 12.0, 3, true, 1.0, true, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });
}  // namespace

// Inside a parallel region the count's team has one thread, however many it
// asked for: it waits for the threads it has, not for the ones it asked for.
TEST(EdgeCount, FinishesWithASmallerTeamThanItAskedFor) {
    const uint64_t n = 50000, dim = 3;
    const std::vector<double> pts = clouds::uniformCloud(n, dim, 11);
    const double radius = 0.1;
    const RadiusEdgeCount direct = countRadiusEdges(pts.data(), dim, static_cast<int32_t>(n), radius);
    RadiusEdgeCount nested;
#pragma omp parallel num_threads(2)
    {
#pragma omp single
        nested = countRadiusEdges(pts.data(), dim, static_cast<int32_t>(n), radius);
    }
    EXPECT_EQ(nested.edges, direct.edges);
    EXPECT_EQ(nested.coincident, direct.coincident);
}
