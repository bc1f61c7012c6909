#pragma once
// Vietoris-Rips persistence of a point cloud: the strategy driver, its input
// guard, the radius neighbour graph and the reduction.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/persistence/types.hpp"

namespace kavil::persistence {

enum class ComputeStrategy : int32_t {
    AUTO = 0,
    SMALL_DENSE = 1,
    PARALLEL_BLOCKED = 2,
    WITNESS = 3,
    STANDARD = 4,
    SPARSIFIED = 5,
};

struct PersistenceComputeConfig {
    uint64_t max_dim = 2;
    double max_radius = 1.0;
    uint64_t threads = 0;
    int32_t strategy = static_cast<int32_t>(ComputeStrategy::AUTO);
};

// The driver refuses an input it cannot compute safely; computePersistence
// reports this as PH_INVALID_INPUT with the cause as message.
class RipsInputRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Largest filtration value the rounded filtration key (millionths in a signed
// 64-bit integer) can hold.
inline constexpr double kMaxKeyFiltration = 9.2e12;

// Cause of refusal, or nullptr when the input may be computed.
const char* inputGuardFailure(std::span<const double> points, uint64_t dim, const PersistenceComputeConfig& config);
bool inputGuard(std::span<const double> points, uint64_t dim, const PersistenceComputeConfig& config);

// Throws RipsInputRefused when the guard fails.
std::vector<PersistencePair> selectPersistenceStrategy(std::span<const double> points, uint64_t dim,
                                                       const PersistenceComputeConfig& config);
std::vector<PersistencePair> standardRipsPersistence(std::span<const double> points, uint64_t dim,
                                                     const PersistenceComputeConfig& config);

// Small dense path: clouds of at most 1024 points in at most 16 dimensions
// whose vertices have at most 64 neighbours within the radius; others go to
// the standard path.
inline constexpr int32_t kSmallDenseMaxPoints = 1024;
inline constexpr uint64_t kSmallDenseMaxDim = 16;
std::vector<PersistencePair> smallDenseRipsPersistence(std::span<const double> points, uint64_t dim,
                                                       const PersistenceComputeConfig& config);

// Edges within the radius, each once, in compressed rows: the larger
// neighbours of vertex v are neighbours[offsets[v] .. offsets[v+1]), in
// decreasing order, with the edge lengths beside them.  Read row by row, this
// is the order in which the reduction lists the edges before sorting them.
struct RadiusGraph {
    int32_t n = 0;
    std::vector<uint64_t> offsets;
    std::vector<int32_t> neighbours;
    std::vector<double> lengths;

    uint64_t edgeCount() const { return neighbours.size(); }
};

// Euclidean distances summed in coordinate order; pairs whose distance is
// finite and at most max_radius become edges.  Only pairs in neighbouring
// cells of a grid of the radius' size are measured.  The grid is priced
// before it is built, and a graph that could not be sorted within the memory
// the process has left is refused before an edge is stored
// (AllocationRefused, a std::bad_alloc saying what it needs): where the pairs
// the grid measures might be too many, its edges are counted first, and the
// count stops as soon as it passes what fits ("needs over").  Polls the
// signal hook as it goes (Interrupted).
RadiusGraph radiusNeighbourGraph(const double* coords, uint64_t dim, int32_t n, double max_radius);

// For a finite radius, what radiusNeighbourGraph measures and stores,
// counted over the same grid (in parallel) without storing an edge, to the
// end.
struct RadiusEdgeCount {
    uint64_t candidates = 0;  // pairs measured
    uint64_t edges = 0;
    uint64_t coincident = 0;  // edges of length 0
};
RadiusEdgeCount countRadiusEdges(const double* coords, uint64_t dim, int32_t n, double max_radius);

// The small dense path's graph (fused multiply-add distances), or nothing when
// the cloud is too large or a vertex has more than 64 neighbours.
std::optional<RadiusGraph> smallDenseGraph(const double* coords, uint64_t dim, int32_t n, double max_radius);

// The smallest, over the vertices joined to every other vertex, of the
// longest edge at that vertex; +inf when no vertex is joined to all others.
// Past it the complex is a cone: no class is born or dies there.
double enclosingRadius(const RadiusGraph& graph);

// Keeps the edges no longer than `radius`, in their order.
void dropEdgesAbove(RadiusGraph& graph, double radius);

// Whether dimensions 1 and up are reduced on the graph left by the filtered
// edge collapse (collapseEdges): AUTO where collapsePays; the diagrams are
// the same.
enum class EdgeCollapse : int32_t { AUTO, ALWAYS, NEVER };

// The neighbour rows dimensions 1 and up are reduced on: bits, the common
// neighbours of a simplex its vertices' rows and-ed, or sorted lists.  The
// diagrams are the same.
enum class RowForm : int32_t { BITS, SORTED };

// The filtration stops after the last edge that ties with the enclosing
// radius (within 1e-12): the diagrams are those of the whole graph.  The
// rows are those a sample of the graph says cost less, or the other rows
// where only those fit what is left; bit rows refused as their tables grow
// are freed and the dimensions run again on sorted rows.  `rows`, when
// given, are kept whatever they need (for benchmarks and tests that set one
// against the other).
ReductionResult ripsReduction(RadiusGraph graph, int32_t max_dim, double max_radius,
                              EdgeCollapse collapse = EdgeCollapse::AUTO, std::optional<RowForm> rows = std::nullopt);

// Union-find root with path halving.
int32_t findRoot(std::vector<int32_t>& parent, int32_t v);

// An edge of the dimension-0 pass.
struct H0Edge {
    int32_t hi = 0;
    int32_t lo = 0;
    uint64_t index = 0;
    double length = 0.0;
};

// Lengths within this tolerance tie in every order of the filtration.
inline constexpr double kTieTolerance = 1e-12;

// Shorter first; lengths within 1e-12 tie, and the larger edge index comes first.
// Not a strict weak order: a chain of lengths each within 1e-12 of the next
// need not be; filtrationOrder gives the order a stable merge sort leaves.
inline bool edgeLess(const H0Edge& x, const H0Edge& y) {
    if (std::fabs(x.length - y.length) > kTieTolerance) return x.length < y.length;
    return x.index > y.index;
}

// Edges listed at positions 0 .. m-1, with finite lengths `length[p]` and edge
// indices `index(p)`, in the order that kavil::mergeSort by edgeLess gives
// them: the result holds, rank by rank, the position of the edge of that
// rank, and `length` is left in rank order.  Sorted by the lengths' bits;
// only runs of lengths each within 1e-12 of the next are ordered again by
// edgeLess, and `index` is read for those alone.
std::vector<uint32_t> filtrationOrder(std::vector<double>& length, const std::function<uint64_t(uint32_t)>& index);

struct EdgeEnds {
    int32_t lo, hi;  // lo < hi
};

// Edges in filtration order: the edge of rank r joins ends[r] at length[r].
struct EdgeOrder {
    std::vector<double> length;
    std::vector<EdgeEnds> ends;

    size_t size() const { return length.size(); }
};

// The graph's edges in filtration order (read row by row, then put in the
// order of filtrationOrder), up to the last one that ties with `last_length`.
EdgeOrder sortedEdges(RadiusGraph graph, double last_length = std::numeric_limits<double>::infinity());

// The edges of dimension 1 and up after the filtered edge collapse of a flag
// filtration: walking the edges from the last to the first, an edge that
// another vertex dominates (adjacent to both ends and to every common
// neighbour of them) when it enters is postponed to the first later value at
// which it is not dominated, and dropped when it stays dominated to the end.
// The kept edges come in filtration order, each at the value at which it now
// enters.  The persistence of dimensions 1 and up does not change; dimension
// 0 keeps its components but not its merge values.  With stop_early, the walk
// stops where it keeps most edges, which it then leaves at their own values:
// there the collapse costs more than it saves.
EdgeOrder collapseEdges(int32_t n, const EdgeOrder& edges, bool stop_early = false);

// Whether reducing dimensions 1..top of the graph's filtration, up to the
// last edge that ties with `last_length`, costs less after the collapse, the
// collapse included: where a sample of the edges says it drops most of them
// (top 1, on a graph whose collapse keeps its rows as bits), or that the
// triangles and tetrahedra the edges it drops take with them would cost the
// reduction more than the walk costs (top 2 and up).
bool collapsePays(const RadiusGraph& graph, double last_length, int32_t top);

// Whether ripsReduction reduces the graph's dimensions 1..max_dim on the
// collapsed graph: always for ALWAYS, where collapsePays for AUTO, never
// where no dimension above 0 has classes.
bool collapseRuns(const RadiusGraph& graph, double last_length, int32_t max_dim, EdgeCollapse collapse);

// Ascending by dimension, then birth, then death (NaN neither less nor greater).
void sortPairs(std::vector<PersistencePair>& pairs);

// Pairs of dimension at most max_dim, sorted by sortPairs.
std::vector<PersistencePair> finishPairs(std::vector<PersistencePair> pairs, uint64_t max_dim);

}  // namespace kavil::persistence
