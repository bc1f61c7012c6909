// The Mapper's working arrays under a small test limit: each is refused,
// before it is built, in the words that name it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "core/memory_limit_override.hpp"
#include "kavil/algorithms/mapper.hpp"

using kavil::algorithms::MapperAlgorithm;
using kavil::algorithms::MapperGraph;
using kavil::algorithms::MapperNode;

namespace {

// n points of R^3 whose first coordinates (the filter) are 0 and 1 in turn.
template <typename T>
std::vector<T> cloud(size_t n) {
    std::vector<T> points(3 * n, T(0.5));
    for (size_t i = 0; i < n; ++i) points[3 * i] = static_cast<T>(i % 2);
    return points;
}

template <typename T>
void compute(size_t n, int32_t resolution) {
    typename MapperAlgorithm<T>::Config config;
    config.cover_resolution = resolution;
    const std::vector<T> points = cloud<T>(n);
    MapperAlgorithm<T>(config).compute(std::span<const T>(points), n, 3);
}

struct RefusalCase {
    const char* name;
    uint64_t limit;
    std::function<void()> call;
    const char* message;
};

class MapperRefusal : public ::testing::TestWithParam<RefusalCase> {};

}  // namespace

TEST_P(MapperRefusal, NamesWhatDidNotFit) {
    const RefusalCase& c = GetParam();
    const kavil::ScopedMemoryLimit limit(c.limit);
    try {
        c.call();
        ADD_FAILURE() << "not refused";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

// The sizes, by hand: 8 bytes a filter value; a counter and a slot (16
// bytes) per interval; a node record (56) with a one-point list and a
// centroid of three coordinates (a 32-byte heap block each) per point of a
// set; two offsets (16) per point index and one entry (8) per node's point
// in the edges' index; a list header (24) and a degree (8) per node for the
// adjacency.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapperRefusal,
    ::testing::Values(RefusalCase{"filter", 50'000, [] { compute<double>(10'000, 10); },
                                  "the Mapper filter's output needs 80.0 kB, more than the 50.0 kB available"},
                      // 1424 intervals (at most 4 per point and 1024 are counted): 22 784 bytes.
                      RefusalCase{"coverCounts", 10'000, [] { compute<double>(100, 1424); },
                                  "the Mapper cover needs 22.8 kB, more than the 10.0 kB available"},
                      // One interval holding all 1000 points: 1000 nodes of 120 bytes.
                      RefusalCase{"nodesDouble", 100'000, [] { compute<double>(1000, 1); },
                                  "the Mapper node list needs 120.0 kB, more than the 100.0 kB available"},
                      RefusalCase{"nodesFloat", 100'000, [] { compute<float>(1000, 1); },
                                  "the Mapper node list needs 120.0 kB, more than the 100.0 kB available"},
                      // Two nodes over points 0 .. 999: 1001 rows of two offsets and 2000 entries.
                      RefusalCase{"edgeIndex", 20'000,
                                  [] {
                                      std::vector<MapperNode<double>> nodes(2);
                                      for (auto& node : nodes)
                                          for (size_t p = 0; p < 1000; ++p) node.point_indices.push_back(p);
                                      MapperAlgorithm<double>::buildEdges(nodes);
                                  },
                                  "the Mapper edge list needs 32.0 kB, more than the 20.0 kB available"},
                      RefusalCase{"adjacency", 20'000,
                                  [] {
                                      MapperGraph<double> graph;
                                      graph.nodes.resize(1000);
                                      graph.buildAdjacency();
                                  },
                                  "the Mapper graph's adjacency needs 32.0 kB, more than the 20.0 kB available"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the limit the same calls are built, and the node list is exactly
// one node per point of every set.
TEST(MapperRefusal, TheSameCallsFitWithoutTheLimit) {
    typename MapperAlgorithm<double>::Config config;
    config.cover_resolution = 1;
    const std::vector<double> points = cloud<double>(1000);
    const auto result = MapperAlgorithm<double>(config).compute(std::span<const double>(points), 1000, 3);
    EXPECT_EQ(result.graph.nodes.size(), 1000u);
    EXPECT_EQ(result.graph.adjacency.size(), 1000u);
    EXPECT_NO_THROW(compute<double>(100, 1424));
}
