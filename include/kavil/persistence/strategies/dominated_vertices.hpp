#pragma once
// Radius graph of a cloud and its collapse by dominated vertices: a vertex
// whose other neighbours are all neighbours of w is contracted into w.
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

namespace kavil::persistence {

using EdgeLists = std::vector<std::vector<int32_t>>;

struct GraphCollapse {
    std::vector<bool> alive;  // the vertices that survive
    int32_t vertex_count = 0;
    int32_t kept_vertices = 0;
    uint64_t passes = 0;  // passes that contracted something
};

// List i holds every j != i with squared distance at most max_radius^2, ascending.
EdgeLists radiusEdgeLists(std::span<const double> points, uint64_t n, uint64_t dim, double max_radius);
// One Euclidean length per edge {i < j}, by i ascending and then list order.
std::vector<double> edgeLengths(std::span<const double> points, uint64_t n, uint64_t dim, const EdgeLists& lists);

// Throws std::invalid_argument for a radius that is NaN or not positive and
// for a length that is NaN, infinite or negative.
GraphCollapse collapseGraph(const EdgeLists& lists, std::span<const double> lengths, double max_radius);

using NeighbourSets = std::vector<std::unordered_set<int32_t>>;

// Candidate pairs (v, w) with v dominated by w among live vertices.
std::vector<std::pair<int32_t, int32_t>> findDominatedPairs(const EdgeLists& lists, const NeighbourSets& sets,
                                                            const std::vector<bool>& alive);
bool isDominatedBy(int32_t v, int32_t w, const EdgeLists& lists, const NeighbourSets& sets);
void contractVertex(int32_t v, int32_t w, EdgeLists& lists, NeighbourSets& sets, std::vector<bool>& alive);

}  // namespace kavil::persistence
