#pragma once
// Mapper: filter -> overlapping cover -> clusters (nodes) -> shared-point edges.
// Instantiated for float and double; all arithmetic stays in T, one operation
// at a time, so float and double results follow their own rounding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavil::algorithms {

// Computes m filter values per point, row-major.
template <typename T>
class MapperFilter {
public:
    virtual ~MapperFilter() = default;
    virtual std::vector<T> apply(std::span<const T> points, size_t n_points, size_t dim) = 0;
};

// Labels the points of one cover set; a negative label puts a point in no node.
template <typename T>
class MapperClusterer {
public:
    virtual ~MapperClusterer() = default;
    virtual std::vector<int32_t> cluster(std::span<const T> points, size_t count, size_t dim) = 0;
};

template <typename T>
struct MapperNode {
    size_t id = 0;
    std::vector<size_t> point_indices;
    std::vector<T> centroid;

    size_t size() const { return point_indices.size(); }
};

template <typename T>
struct MapperEdge {
    size_t source = 0;  // node positions, not ids
    size_t target = 0;
    T weight = 0;
    size_t overlap_size = 0;
};

template <typename T>
struct MapperGraph {
    std::vector<MapperNode<T>> nodes;
    std::vector<MapperEdge<T>> edges;
    std::vector<std::vector<size_t>> adjacency;

    size_t numNodes() const { return nodes.size(); }
    size_t numEdges() const { return edges.size(); }
    void buildAdjacency();
};

using MapperCover = std::vector<std::vector<size_t>>;

template <typename T>
class MapperAlgorithm {
public:
    struct Config {
        std::shared_ptr<MapperFilter<T>> filter;
        int32_t cover_resolution = 10;
        T cover_overlap = T(0.25);
        std::shared_ptr<MapperClusterer<T>> clusterer;
        bool return_graph = true;
        bool compute_meta = true;
    };

    struct Result {
        MapperGraph<T> graph;
        std::vector<T> filter_values;
        MapperCover cover_sets;
        std::unordered_map<std::string, T> metadata;
    };

    explicit MapperAlgorithm(Config config = Config()) : config_(std::move(config)) {}

    const Config& config() const { return config_; }

    Result compute(std::span<const T> points, size_t n_points, size_t dim) const;

    std::vector<T> computeFilter(std::span<const T> points, size_t n_points, size_t dim) const;

    static MapperCover buildCover(int32_t resolution, T overlap, std::span<const T> values, size_t n_points, int32_t m);
    static MapperCover buildIntervalCover(int32_t resolution, T overlap, std::span<const T> values, size_t n_points);
    static MapperCover buildGridCover(int32_t resolution, T overlap, std::span<const T> values, size_t n_points,
                                      int32_t m);

    std::vector<MapperNode<T>> buildNodes(std::span<const T> points, size_t dim, const MapperCover& cover) const;
    static std::vector<MapperEdge<T>> buildEdges(const std::vector<MapperNode<T>>& nodes);
    static std::vector<std::vector<size_t>> connectedComponents(const MapperGraph<T>& graph);

private:
    // buildNodes once the guard has let the node list through; `members`
    // counts the points of all sets.
    std::vector<MapperNode<T>> nodesOf(std::span<const T> points, size_t dim, const MapperCover& cover,
                                       uint64_t members) const;

    Config config_;
};

// Smallest range (interval cover) or interval length (grid cover) that is not
// treated as a single point.
template <typename T>
constexpr T coverEpsilon();
template <>
constexpr float coverEpsilon<float>() {
    return 1e-6f;
}
template <>
constexpr double coverEpsilon<double>() {
    return 1e-10;
}

// Throws "cover overlap must be finite"; clamps to [0, 0.95].
template <typename T>
T clampCoverOverlap(T overlap);

// Throws name + " contains non-finite value" at the first NaN or infinity
// among the first count values.
template <typename T>
void checkFiniteSpan(std::span<const T> values, size_t count, const char* name);

// Mean of the indexed points; indices beyond the span are passed over.
template <typename T>
std::vector<T> nodeCentroid(std::span<const T> points, size_t dim, std::span<const size_t> indices);

}  // namespace kavil::algorithms
