// The long computations of distances, neighbours, Mapper and the diagram
// vectorizations ask the signal hook as they go, on the calling thread only,
// and unwind with Interrupted once it answers yes; afterwards they compute
// what they computed before.  The status layer reports the interrupt as a
// status of its own and keeps the last failure's reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/pending_signal.hpp"
#include "core/scoped_team_limit.hpp"
#include "core/uniform_draws.hpp"
#include "kavil/algorithms/betti_curve.hpp"
#include "kavil/algorithms/c_status_interface.hpp"
#include "kavil/algorithms/distance_matrix.hpp"
#include "kavil/algorithms/knn.hpp"
#include "kavil/algorithms/mapper.hpp"
#include "kavil/algorithms/persistence_image.hpp"
#include "kavil/algorithms/persistence_landscape.hpp"

namespace ka = kavil::algorithms;
using kavil::testing::ScopedPendingSignal;
using kavil::testing::ScopedTeamLimit;
using kavil::testing::uniform;
using kavil::testing::uniformFloats;

namespace {

std::vector<float> narrowed(const std::vector<double>& values) { return {values.begin(), values.end()}; }

// Pairs (b, b + p), b uniform on [0, 1), p on [0.001, 1).
std::vector<double> diagram(size_t pairs, uint64_t seed) {
    std::vector<double> d = uniform(2 * pairs, seed);
    for (size_t i = 0; i < pairs; ++i) d[2 * i + 1] = d[2 * i] + 0.001 + 0.999 * d[2 * i + 1];
    return d;
}

template <typename T>
std::vector<double> widened(const std::vector<T>& values) {
    return {values.begin(), values.end()};
}

template <typename T>
ka::DistanceMatrixComputer<T> distanceComputer(typename ka::DistanceMatrixComputer<T>::Metric metric, bool simd) {
    typename ka::DistanceMatrixComputer<T>::Config config;
    config.metric = metric;
    config.use_simd = simd;
    return ka::DistanceMatrixComputer<T>(config);
}

// What a computation gives, as numbers to compare.
using Computation = std::function<std::vector<double>()>;

struct PollCase {
    const char* name;
    Computation compute;
    int quietQuestions;  // answered "no" before the signal: the loops run a while first
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class InterruptedComputation : public ::testing::TestWithParam<PollCase> {};

TEST_P(InterruptedComputation, UnwindsAskingOnTheCallerOnlyAndComputesAlikeAfterwards) {
    const PollCase& c = GetParam();
    const std::vector<double> want = c.compute();
    ASSERT_FALSE(want.empty());
    // Alone, the caller takes every task, so it asks often enough to be
    // stopped.
    {
        const ScopedTeamLimit alone(1);
        const ScopedPendingSignal signal(c.quietQuestions);
        EXPECT_THROW(c.compute(), kavil::Interrupted);
        EXPECT_GT(signal.asked(), c.quietQuestions);
    }
    // In a team only the caller asks.  On a busy machine the other members
    // may take all but a few tasks of a short run while it waits for a core,
    // and the run then ends as it would without a signal; on a quiet one the
    // team stops and the caller raises.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ScopedPendingSignal signal(c.quietQuestions);
        bool interrupted = false;
        try {
            c.compute();
        } catch (const kavil::Interrupted&) {
            interrupted = true;
        }
        EXPECT_EQ(signal.askedElsewhere(), 0);
        EXPECT_EQ(interrupted, signal.asked() > c.quietQuestions);
        if (interrupted) break;
    }
    EXPECT_EQ(c.compute(), want);
}

using DF = ka::DistanceMatrixComputer<float>;
using DD = ka::DistanceMatrixComputer<double>;

const std::vector<double> kCloud = uniform(1500 * 24, 1);  // 1500 points in R^24
const std::vector<float> kCloudF = narrowed(kCloud);
// Three points of 200000 coordinates: tiles would mostly hold padding, so
// the matrix is filled a pair at a time.
const std::vector<double> kWide = uniform(3 * 200000, 2);
const std::vector<double> kDiagram = diagram(100000, 3);
const std::vector<float> kDiagramF = narrowed(kDiagram);

std::vector<double> matrix(const DD& c, const std::vector<double>& x, size_t n, size_t dim) {
    return c.compute(x, n, dim);
}

std::vector<double> knnOf(const ka::KNNComputer<double>::Result& r) {
    std::vector<double> out = r.distances;
    out.insert(out.end(), r.indices.begin(), r.indices.end());
    return out;
}

template <typename T>
std::vector<double> mapperOf(const std::vector<T>& points, size_t n) {
    const auto r = ka::MapperAlgorithm<T>().compute(points, n, 2);
    std::vector<double> out{static_cast<double>(r.graph.nodes.size()), static_cast<double>(r.graph.edges.size())};
    for (const auto& list : r.graph.adjacency) out.push_back(static_cast<double>(list.size()));
    return out;
}

std::vector<double> flattened(const std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

template <typename T>
std::vector<double> bettiOf(const std::vector<T>& d) {
    std::vector<double> out;
    for (const auto& [x, count] : ka::computeBettiCurve<T>(d, d.size() / 2, -1)) {
        out.push_back(x);
        out.push_back(count);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptedComputation,
    ::testing::Values(
        PollCase{"distance_tiles", [] { return matrix(DD(), kCloud, 1500, 24); }, 5},
        PollCase{"distance_tiles_float", [] { return widened(DF().compute(kCloudF, 1500, 24)); }, 5},
        PollCase{"distance_blocked",
                 [] { return matrix(distanceComputer<double>(DD::Metric::EUCLIDEAN, false), kCloud, 1500, 24); }, 5},
        PollCase{"distance_cosine",
                 [] { return matrix(distanceComputer<double>(DD::Metric::COSINE, true), kCloud, 1500, 24); }, 5},
        PollCase{"distance_pairs", [] { return matrix(DD(), kWide, 3, 200000); }, 1},
        PollCase{"distance_rectangle",
                 [] { return DD().computePairwise(kCloud, 1500, std::span(kCloud).first(700 * 24), 700, 24); }, 5},
        PollCase{"knn_self", [] { return knnOf(ka::KNNComputer<double>().compute(kCloud, 1500, 24)); }, 5},
        PollCase{"knn_query",
                 [] {
                     return knnOf(ka::KNNComputer<double>().computeQuery(kCloud, 1500,
                                                                         std::span(kCloud).first(600 * 24), 600, 24));
                 },
                 5},
        PollCase{"mapper", [] { return mapperOf(uniform(2 * 400000, 4), 400000); }, 2},
        PollCase{"mapper_float", [] { return mapperOf(uniformFloats(2 * 400000, 4), 400000); }, 2},
        PollCase{"landscape",
                 [] {
                     return flattened(
                         ka::computePersistenceLandscape<double>(kDiagram, 100000, 3, 0.001).landscape_levels);
                 },
                 2},
        PollCase{"image_float",
                 [] { return flattened(ka::computePersistenceImage<float>(kDiagramF, 100000, 128, 4.0).image); }, 2},
        PollCase{"betti", [] { return bettiOf(kDiagram); }, 1},
        PollCase{"betti_float", [] { return bettiOf(kDiagramF); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// An interrupted entry point answers INTERRUPTED, not the catch-all's
// UNKNOWN_EXCEPTION, and the reason of the last failure stays what it was;
// afterwards the entry points answer as before.
TEST(InterruptedStatusLayer, ReportsItsOwnStatusAndKeepsTheLastReason) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double one = 0;
    ASSERT_EQ(ka::cPairwiseDistancesF64(&nan, 1, 1, &one), ka::CApiStatus::INVALID_ARGUMENT);
    const std::string reason = ka::lastFailureReason();
    const size_t n = 1500, dim = 24, k = 4;
    std::vector<double> out(n * n), want(n * n), distances(n * k), wantDistances(n * k);
    std::vector<uint64_t> indices(n * k), wantIndices(n * k);
    ASSERT_EQ(ka::cPairwiseDistancesF64(kCloud.data(), n, dim, want.data()), ka::CApiStatus::SUCCESS);
    ASSERT_EQ(ka::cKnnF64(kCloud.data(), n, dim, k, wantDistances.data(), wantIndices.data()), ka::CApiStatus::SUCCESS);
    {
        // Alone, the caller takes every task and so asks often enough; in a
        // team on a busy machine the others may finish the run first.
        const ScopedTeamLimit alone(1);
        const ScopedPendingSignal signal(3);
        EXPECT_EQ(ka::cPairwiseDistancesF64(kCloud.data(), n, dim, out.data()), ka::CApiStatus::INTERRUPTED);
        EXPECT_EQ(ka::lastFailureReason(), reason);
    }
    {
        const ScopedTeamLimit alone(1);
        const ScopedPendingSignal signal(3);
        EXPECT_EQ(ka::cKnnF64(kCloud.data(), n, dim, k, distances.data(), indices.data()), ka::CApiStatus::INTERRUPTED);
        EXPECT_EQ(ka::lastFailureReason(), reason);
        EXPECT_EQ(signal.askedElsewhere(), 0);
    }
    EXPECT_EQ(ka::cPairwiseDistancesF64(kCloud.data(), n, dim, out.data()), ka::CApiStatus::SUCCESS);
    EXPECT_EQ(out, want);
    EXPECT_EQ(ka::cKnnF64(kCloud.data(), n, dim, k, distances.data(), indices.data()), ka::CApiStatus::SUCCESS);
    EXPECT_EQ(distances, wantDistances);
    EXPECT_EQ(indices, wantIndices);
    EXPECT_EQ(static_cast<int>(ka::CApiStatus::INTERRUPTED), 5);
}

// Ctrl-C leaves a graph's adjacency lists as they were.
TEST(InterruptedMapperGraph, AdjacencyStaysAsItWas) {
    ka::MapperGraph<double> graph;
    graph.nodes.resize(1000);
    std::mt19937 draw(5);
    for (int e = 0; e < 300000; ++e) graph.edges.push_back({draw() % 1000, draw() % 1000, 1.0, 1});
    graph.buildAdjacency();
    const auto lists = graph.adjacency;
    graph.adjacency.assign(3, {7});
    const auto stale = graph.adjacency;
    {
        const ScopedPendingSignal signal;
        EXPECT_THROW(graph.buildAdjacency(), kavil::Interrupted);
    }
    EXPECT_EQ(graph.adjacency, stale);
    graph.buildAdjacency();
    EXPECT_EQ(graph.adjacency, lists);
}

// The components of a graph by union-find: each a set, listed by its
// smallest position.
std::vector<std::vector<size_t>> componentSets(size_t n, const std::vector<ka::MapperEdge<double>>& edges) {
    std::vector<size_t> root(n);
    std::iota(root.begin(), root.end(), size_t{0});
    const auto find = [&](size_t x) {
        while (root[x] != x) x = root[x] = root[root[x]];
        return x;
    };
    for (const auto& e : edges) root[find(e.source)] = find(e.target);
    std::vector<std::vector<size_t>> byRoot(n), sets;
    for (size_t x = 0; x < n; ++x) byRoot[find(x)].push_back(x);
    for (size_t x = 0; x < n; ++x)
        if (!byRoot[find(x)].empty()) sets.push_back(std::move(byRoot[find(x)]));
    return sets;
}

// Ctrl-C stops the components' search and the building of their lists, not
// only the rebuilding of the adjacency, and leaves the graph as it was.  The
// hook answers yes only once the adjacency is rebuilt, then halfway through
// the search and at its last question.
TEST(InterruptedMapperGraph, ComponentsStopAfterTheAdjacencyAndLeaveTheGraph) {
    const size_t n = 400000;
    ka::MapperGraph<double> graph;
    graph.nodes.resize(n);
    std::mt19937_64 draw(6);
    for (int e = 0; e < 700000; ++e) graph.edges.push_back({draw() % n, draw() % n, 1.0, 1});
    // No stored adjacency: the call rebuilds it from the edges first.
    size_t rebuilding = 0, whole = 0;
    std::vector<std::vector<size_t>> components;
    {
        const ScopedPendingSignal never(1 << 30);
        ka::MapperGraph<double> copy = graph;
        copy.buildAdjacency();
        rebuilding = static_cast<size_t>(never.asked());
        components = ka::MapperAlgorithm<double>::connectedComponents(graph);
        whole = static_cast<size_t>(never.asked()) - rebuilding;
    }
    ASSERT_GE(whole - rebuilding, 4u);  // the search passes several blocks
    // Each component holds its set, starts at its smallest position and
    // comes in the order of that position.
    std::vector<std::vector<size_t>> sets = components;
    for (auto& set : sets) {
        EXPECT_EQ(set.front(), *std::min_element(set.begin(), set.end()));
        std::sort(set.begin(), set.end());
    }
    EXPECT_EQ(sets, componentSets(n, graph.edges));
    for (const size_t quiet : {rebuilding, (rebuilding + whole) / 2, whole - 1}) {
        {
            const ScopedPendingSignal signal(static_cast<int>(quiet));
            EXPECT_THROW(ka::MapperAlgorithm<double>::connectedComponents(graph), kavil::Interrupted) << quiet;
        }
        EXPECT_EQ(graph.nodes.size(), n);
        EXPECT_EQ(graph.edges.size(), 700000u);
        EXPECT_TRUE(graph.adjacency.empty());
    }
    // With the lists stored, the search asks as it goes all the same.
    graph.buildAdjacency();
    const auto lists = graph.adjacency;
    {
        const ScopedPendingSignal signal(2);
        EXPECT_THROW(ka::MapperAlgorithm<double>::connectedComponents(graph), kavil::Interrupted);
    }
    EXPECT_EQ(graph.adjacency, lists);
    EXPECT_EQ(ka::MapperAlgorithm<double>::connectedComponents(graph), components);
}

}  // namespace
