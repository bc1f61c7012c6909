// Mapper nodes (clusterer label rules and id accounting), edges, components
// and the compute pipeline's exits, on library paths Python cannot reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "kavil/algorithms/mapper.hpp"

using kavil::algorithms::MapperAlgorithm;
using kavil::algorithms::MapperClusterer;
using kavil::algorithms::MapperCover;
using kavil::algorithms::MapperEdge;
using kavil::algorithms::MapperFilter;
using kavil::algorithms::MapperGraph;
using kavil::algorithms::MapperNode;

namespace {

// Hands out scripted labels per call and records what it was given.
class ScriptedClusterer : public MapperClusterer<double> {
public:
    explicit ScriptedClusterer(std::deque<std::vector<int32_t>> script) : script_(std::move(script)) {}
    // Records each call's gathered rows and row count, then returns the next scripted labels in
    // order, so the script needs one entry per cover set that reaches the clusterer; dim is not
    // used.
    std::vector<int32_t> cluster(std::span<const double> points, size_t count, size_t dim) override {
        seen.emplace_back(points.begin(), points.end());
        counts.push_back(count);
        std::vector<int32_t> labels = script_.front();
        script_.pop_front();
        return labels;
    }
    // One flattened copy of the gathered rows per call, in call order.
    std::vector<std::vector<double>> seen;
    std::vector<size_t> counts;

private:
    std::deque<std::vector<int32_t>> script_;
};

// One expected node: its id and its point indices, in the order buildNodes lists them.
struct NodeExpect {
    size_t id;
    std::vector<size_t> points;
};

struct LabelCase {
    std::string label;
    std::vector<int32_t> first_labels;  // for the cover set {0, 1}
    std::vector<NodeExpect> expected;   // the second set {2} is labelled [0]
};

class ClustererLabels : public ::testing::TestWithParam<LabelCase> {};

// Ids follow from the cases: a set's labels map to id base plus label, and the base then moves
// past the largest label, so {2, 0} gives ids 0 and 2 and the second set starts at 3. Noise (-1)
// points are dropped, and all-noise labels leave the base where it was. A label list whose length
// differs from the set's makes each point its own node.
TEST_P(ClustererLabels, NodesAndIds) {
    const LabelCase& c = GetParam();
    // Points (0, 10), (2, 20), (4, 40).
    const std::vector<double> points = {0, 10, 2, 20, 4, 40};
    auto clusterer = std::make_shared<ScriptedClusterer>(std::deque<std::vector<int32_t>>{c.first_labels, {0}});
    MapperAlgorithm<double>::Config config;
    config.clusterer = clusterer;
    const MapperAlgorithm<double> mapper(config);
    const auto nodes = mapper.buildNodes(std::span<const double>(points), 2, MapperCover{{0, 1}, {2}});

    ASSERT_EQ(nodes.size(), c.expected.size());
    for (size_t k = 0; k < nodes.size(); ++k) {
        EXPECT_EQ(nodes[k].id, c.expected[k].id) << k;
        EXPECT_EQ(nodes[k].point_indices, c.expected[k].points) << k;
        // The expected centroid divides each value by the count before summing, so for {0, 1} it
        // is (0/2 + 2/2, 10/2 + 20/2) = (1, 15), compared exactly.
        std::vector<double> mean(2, 0.0);
        for (size_t p : c.expected[k].points)
            for (size_t d = 0; d < 2; ++d) mean[d] += points[p * 2 + d] / c.expected[k].points.size();
        EXPECT_EQ(nodes[k].centroid, mean) << k;
    }
    // The clusterer sees the gathered rows of each cover set.
    ASSERT_EQ(clusterer->seen.size(), 2u);
    // Rows are gathered in the cover set's order, so set {0, 1} arrives as point 0 then point 1,
    // and counts hold rows, not values.
    EXPECT_EQ(clusterer->seen[0], (std::vector<double>{0, 10, 2, 20}));
    EXPECT_EQ(clusterer->seen[1], (std::vector<double>{4, 40}));
    EXPECT_EQ(clusterer->counts, (std::vector<size_t>{2, 1}));
}

INSTANTIATE_TEST_SUITE_P(Mapper, ClustererLabels,
                         ::testing::Values(LabelCase{"identity", {0, 1}, {{0, {0}}, {1, {1}}, {2, {2}}}},
                                           LabelCase{"one_cluster", {0, 0}, {{0, {0, 1}}, {1, {2}}}},
                                           // label 0 has no member but uses up id 0
                                           LabelCase{"label_one_only", {1, 1}, {{1, {0, 1}}, {2, {2}}}},
                                           LabelCase{"gap_in_labels", {2, 0}, {{0, {1}}, {2, {0}}, {3, {2}}}},
                                           LabelCase{"one_noise_point", {-1, 0}, {{0, {1}}, {1, {2}}}},
                                           LabelCase{"all_noise_uses_no_id", {-1, -1}, {{0, {2}}}},
                                           LabelCase{
                                               "too_many_labels_replaced", {5, 5, 5}, {{0, {0}}, {1, {1}}, {2, {2}}}},
                                           LabelCase{"no_labels_replaced", {}, {{0, {0}}, {1, {1}}, {2, {2}}}}),
                         [](const auto& info) { return info.param.label; });

// Unusable cover sets are skipped without taking an id, so the good set {2} still gets id 0; with
// dim 0 nothing is built at all.
TEST(MapperNodes, UnusableCoverSetsYieldNoNodes) {
    const std::vector<float> points = {0, 1, 2};  // three points in one dimension
    const MapperAlgorithm<float> mapper;
    // Empty set, a set naming a point beyond the span, then a good one.
    const auto nodes = mapper.buildNodes(std::span<const float>(points), 1, MapperCover{{}, {1, 3}, {2}});
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].id, 0u);
    EXPECT_EQ(nodes[0].point_indices, (std::vector<size_t>{2}));
    EXPECT_TRUE(mapper.buildNodes(std::span<const float>(points), 0, MapperCover{{0}}).empty());
}

// Out-of-range indices are left out of both sum and count, so points 0 and 1 average to ((1+3)/2,
// (2+4)/2) = (2, 3); with no usable index the result is dim zeros.
TEST(MapperNodes, CentroidSkipsIndicesBeyondTheSpan) {
    const std::vector<float> points = {1, 2, 3, 4};
    const std::vector<size_t> indices = {0, 1, 9};
    EXPECT_EQ(kavil::algorithms::nodeCentroid(std::span<const float>(points), 2, std::span<const size_t>(indices)),
              (std::vector<float>{2, 3}));
    const std::vector<size_t> none = {5};
    EXPECT_EQ(kavil::algorithms::nodeCentroid(std::span<const float>(points), 2, std::span<const size_t>(none)),
              (std::vector<float>{0, 0}));
}

// Builds a node holding only these point indices; its other fields keep their defaults.
MapperNode<double> node(std::vector<size_t> points) {
    MapperNode<double> n;
    n.point_indices = std::move(points);
    return n;
}

// The pairwise scan through a hash set of the first node's points.
std::vector<MapperEdge<double>> pairwiseEdges(const std::vector<MapperNode<double>>& nodes) {
    // Reference for buildEdges: for each pair i < j in order, it counts the entries of node j
    // found in node i's set, so duplicates in j count each time while duplicates in i collapse. It
    // emits an edge only when that count is positive, weighted by the count over the smaller
    // node's size.
    std::vector<MapperEdge<double>> edges;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const std::unordered_set<size_t> own(nodes[i].point_indices.begin(), nodes[i].point_indices.end());
        for (size_t j = i + 1; j < nodes.size(); ++j) {
            size_t shared = 0;
            for (size_t p : nodes[j].point_indices) shared += own.count(p);
            if (shared > 0)
                edges.push_back(
                    {i, j,
                     static_cast<double>(shared) / static_cast<double>(std::min(nodes[i].size(), nodes[j].size())),
                     shared});
        }
    }
    return edges;
}

// Edges must agree in order as well as content, and weights are compared exactly, so both sides
// must perform the same division.
void expectSameEdges(const std::vector<MapperEdge<double>>& got, const std::vector<MapperEdge<double>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].source, want[k].source) << k;
        EXPECT_EQ(got[k].target, want[k].target) << k;
        EXPECT_EQ(got[k].weight, want[k].weight) << k;
        EXPECT_EQ(got[k].overlap_size, want[k].overlap_size) << k;
    }
}

TEST(MapperEdges, WeightIsSharedOverSmallerNode) {
    // The nodes share point 3 only, so weight = 1 / min(4, 2) = 0.5.
    const auto edges = MapperAlgorithm<double>::buildEdges({node({0, 1, 2, 3}), node({3, 4})});
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].weight, 0.5);
    EXPECT_EQ(edges[0].overlap_size, 1u);
}

TEST(MapperEdges, InvertedIndexMatchesPairwiseScan) {
    // The fixed seed 11 keeps the 40 trials reproducible; node counts cycle through 1 to 17 and
    // list lengths through 0 to 6, so empty nodes occur.
    std::mt19937_64 gen(11);
    for (int trial = 0; trial < 40; ++trial) {
        // Compact indices (dense index) or sparse huge ones; unsorted lists
        // and duplicates included.
        const bool sparse = trial % 2 == 1;
        std::uniform_int_distribution<size_t> pick(0, 30);
        std::uniform_int_distribution<size_t> len(0, 6);
        std::vector<MapperNode<double>> nodes(1 + trial % 17);
        for (auto& n : nodes)
            for (size_t k = len(gen); k > 0; --k) {
                const size_t p = pick(gen);
                // Sparse indices p * 1000000007 + 2^60 stay distinct for p in 0..30 and are far
                // too large to index an array by value.
                n.point_indices.push_back(sparse ? p * 1000000007ull + (size_t{1} << 60) : p);
            }
        expectSameEdges(MapperAlgorithm<double>::buildEdges(nodes), pairwiseEdges(nodes));
    }
}

TEST(MapperGraph, AdjacencyAndComponentsFollowTheRules) {
    MapperGraph<double> g;
    g.nodes = {node({0}), node({1}), node({2}), node({3})};
    g.edges = {{0, 2, 1.0, 1}, {2, 3, 1.0, 1}, {1, 9, 1.0, 1}};  // the last edge names no node
    // No adjacency yet: the search rebuilds it from the edges.
    EXPECT_EQ(MapperAlgorithm<double>::connectedComponents(g), (std::vector<std::vector<size_t>>{{0, 2, 3}, {1}}));
    g.buildAdjacency();
    // The adjacency is symmetric, follows edge order and drops the edge to the missing node 9.
    EXPECT_EQ(g.adjacency, (std::vector<std::vector<size_t>>{{2}, {}, {0, 3}, {2}}));
    // Edges changed, adjacency still of the right length: the stored lists decide.
    g.edges = {{0, 1, 1.0, 1}};
    EXPECT_EQ(MapperAlgorithm<double>::connectedComponents(g), (std::vector<std::vector<size_t>>{{0, 2, 3}, {1}}));
    // Breadth-first order from the smallest position.
    g.edges = {{0, 3, 1.0, 1}, {0, 1, 1.0, 1}, {1, 2, 1.0, 1}};
    g.buildAdjacency();
    // The search from 0 visits its neighbours in list order, 3 then 1, then reaches 2 through 1,
    // giving {0, 3, 1, 2}.
    EXPECT_EQ(MapperAlgorithm<double>::connectedComponents(g), (std::vector<std::vector<size_t>>{{0, 3, 1, 2}}));
    MapperGraph<double> empty;
    empty.buildAdjacency();
    EXPECT_TRUE(empty.adjacency.empty());
    // An empty graph gives an empty adjacency and no components.
    EXPECT_TRUE(MapperAlgorithm<double>::connectedComponents(empty).empty());
}

class TwoColumnFilter : public MapperFilter<float> {
public:
    explicit TwoColumnFilter(size_t keep) : keep_(keep) {}
    // Emits the first two coordinates of each point, then truncates to keep_ values, so a small
    // keep_ yields fewer filter values than points; it needs dim of at least 2.
    std::vector<float> apply(std::span<const float> points, size_t n, size_t dim) override {
        std::vector<float> out;
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < 2; ++c) out.push_back(points[i * dim + c]);
        out.resize(std::min(out.size(), keep_));
        return out;
    }

private:
    size_t keep_;
};

TEST(MapperCompute, EarlyExitsAndMetadata) {
    MapperAlgorithm<float>::Config config;
    const std::vector<float> none;
    // With no points every output is empty and the three metadata counts are zero.
    auto empty = MapperAlgorithm<float>(config).compute(std::span<const float>(none), 0, 3);
    EXPECT_TRUE(empty.graph.nodes.empty() && empty.cover_sets.empty() && empty.filter_values.empty());
    EXPECT_EQ(empty.metadata.at("n_points"), 0.0f);
    EXPECT_EQ(empty.metadata.at("n_nodes"), 0.0f);
    EXPECT_EQ(empty.metadata.at("n_edges"), 0.0f);
    // A span shorter than n * dim is an early exit too, with n recorded.
    const std::vector<float> short_span = {1, 2, 3};
    auto short_result = MapperAlgorithm<float>(config).compute(std::span<const float>(short_span), 2, 2);
    EXPECT_EQ(short_result.metadata.at("n_points"), 2.0f);
    EXPECT_TRUE(short_result.graph.nodes.empty());

    // With metadata off the map stays empty, yet two points still give two nodes.
    config.compute_meta = false;
    const std::vector<float> pts = {0, 0, 1, 1};
    auto quiet = MapperAlgorithm<float>(config).compute(std::span<const float>(pts), 2, 2);
    EXPECT_TRUE(quiet.metadata.empty());
    EXPECT_EQ(quiet.graph.nodes.size(), 2u);

    // The non-finite check still runs with compute_meta off and throws invalid_argument with
    // exactly this text.
    const std::vector<float> bad = {0, std::numeric_limits<float>::infinity()};
    try {
        (void)MapperAlgorithm<float>(config).compute(std::span<const float>(bad), 1, 2);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "mapper point cloud contains non-finite value");
    }
}

TEST(MapperCompute, FilterDimensionSelectsTheCover) {
    // (0,0), (1,1), (0,1) with a two-value filter: the grid cover.
    const std::vector<float> pts = {0, 0, 7, 1, 1, 7, 0, 1, 7};
    MapperAlgorithm<float>::Config config;
    config.cover_resolution = 2;
    config.cover_overlap = 0;
    // The filter keeps all six values, two per point, so the cover is a 2 by 2 grid with no
    // overlap; the third column (7) never reaches it.
    config.filter = std::make_shared<TwoColumnFilter>(6);
    auto grid = MapperAlgorithm<float>(config).compute(std::span<const float>(pts), 3, 3);
    EXPECT_EQ(grid.filter_values.size(), 6u);
    // Each point lands in its own cell, and the expected order puts point 2 at (0, 1) before point
    // 1 at (1, 1).
    EXPECT_EQ(grid.cover_sets, (MapperCover{{0}, {2}, {1}}));
    EXPECT_EQ(grid.metadata.at("n_nodes"), 3.0f);
    // A filter giving fewer values than points: m = 1, too few values, no cover.
    config.filter = std::make_shared<TwoColumnFilter>(2);
    auto few = MapperAlgorithm<float>(config).compute(std::span<const float>(pts), 3, 3);
    EXPECT_TRUE(few.cover_sets.empty());
    EXPECT_EQ(few.metadata.at("n_nodes"), 0.0f);
    // n_points still records all three input points when no cover is built.
    EXPECT_EQ(few.metadata.at("n_points"), 3.0f);
}

}  // namespace
