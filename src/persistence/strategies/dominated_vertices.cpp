// Radius graph and its collapse by dominated vertices.
#include "kavil/persistence/strategies/dominated_vertices.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kavil::persistence {

namespace {

// Vertex numbers are stored as int32_t, hence the cap on n; a buffer longer than n * dim is
// accepted, while a shorter one or an overflowing product throws.
void checkPointBuffer(std::span<const double> points, uint64_t n, uint64_t dim) {
    uint64_t len = 0;
    if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("point count must not exceed 2147483647");
    if (__builtin_mul_overflow(n, dim, &len) || len > points.size())
        throw std::invalid_argument("point buffer is shorter than n x dim");
}

double squaredDistance(const double* a, const double* b, uint64_t dim) {
    double s = 0.0;
    for (uint64_t c = 0; c < dim; ++c) {
        const double diff = b[c] - a[c];
        s += diff * diff;
    }
    return s;
}

}  // namespace

EdgeLists radiusEdgeLists(std::span<const double> points, uint64_t n, uint64_t dim, double max_radius) {
    checkPointBuffer(points, n, dim);
    EdgeLists lists(n);
    // Comparing squared distances avoids the square root; an infinite radius admits each pair
    // whose squared distance is not NaN, and a NaN one fails the comparison.
    const double r2 = max_radius * max_radius;
    const double* x = points.data();
    // Each pair is seen once, so every list comes out ascending: smaller neighbours arrive while
    // their own rows run, larger ones afterwards in increasing order.
    for (uint64_t i = 0; i + 1 < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j)
            if (r2 >= squaredDistance(x + i * dim, x + j * dim, dim)) {
                lists[i].push_back(static_cast<int32_t>(j));
                lists[j].push_back(static_cast<int32_t>(i));
            }
    return lists;
}

std::vector<double> edgeLengths(std::span<const double> points, uint64_t n, uint64_t dim, const EdgeLists& lists) {
    checkPointBuffer(points, n, dim);
    if (lists.size() != n) throw std::invalid_argument("edge lists must hold one list per point");
    std::vector<double> lengths;
    const double* x = points.data();
    // One length per edge, taken from the row of its smaller end, in row order and then list
    // order; an out-of-range entry throws before its length is computed.
    for (uint64_t i = 0; i < n; ++i)
        for (const int32_t j : lists[i]) {
            if (j < 0 || static_cast<uint64_t>(j) >= n) throw std::invalid_argument("Edge list vertex out of range");
            if (static_cast<uint64_t>(j) > i)
                lengths.push_back(std::sqrt(squaredDistance(x + i * dim, x + static_cast<uint64_t>(j) * dim, dim)));
        }
    return lengths;
}

bool isDominatedBy(int32_t v, int32_t w, const EdgeLists& lists, const NeighbourSets& sets) {
    const auto& of_w = sets[w];
    // v is dominated by w when every neighbour of v other than w is also in w's set, so sets[w]
    // must hold the same vertices as lists[w].
    return std::all_of(lists[v].begin(), lists[v].end(), [&](int32_t u) { return u == w || of_w.count(u) != 0; });
}

std::vector<std::pair<int32_t, int32_t>> findDominatedPairs(const EdgeLists& lists, const NeighbourSets& sets,
                                                            const std::vector<bool>& alive) {
    std::vector<std::pair<int32_t, int32_t>> pairs;
    const auto n = static_cast<int32_t>(lists.size());
    // Each edge is tried once, from its smaller end; the reverse direction is tried only when j is
    // not dominated by k, so two vertices that dominate each other give one pair, and pairs found
    // in one pass may share vertices.
    for (int32_t j = 0; j < n; ++j) {
        if (!alive[j]) continue;
        for (const int32_t k : lists[j]) {
            // A pair with a dead member would never be contracted; finding it
            // again every pass would keep the loop going for nothing.
            if (k < j || !alive[k]) continue;
            if (isDominatedBy(j, k, lists, sets)) pairs.emplace_back(j, k);
            else if (isDominatedBy(k, j, lists, sets)) pairs.emplace_back(k, j);
        }
    }
    return pairs;
}

void contractVertex(int32_t v, int32_t w, EdgeLists& lists, NeighbourSets& sets, std::vector<bool>& alive) {
    // A dead v or a contraction of v into itself does nothing.
    if (!alive[v] || v == w) return;
    alive[v] = false;
    // By index: appending to other lists never touches v's own.
    for (size_t e = 0; e < lists[v].size(); ++e) {
        const int32_t u = lists[v][e];
        // Dead neighbours, w itself and those already adjacent to w are skipped; while v is still
        // dominated by w nothing is left to add, so edges are added only when earlier contractions
        // in the same pass changed the neighbourhoods, each into both lists and both sets so they
        // stay matched.
        if (!alive[u] || u == w || sets[w].count(u) != 0) continue;
        lists[w].push_back(u);
        sets[w].insert(u);
        lists[u].push_back(w);
        sets[u].insert(w);
    }
    // v's own list and set are emptied, though other lists may still name it; alive marks it as
    // gone.
    lists[v].clear();
    sets[v].clear();
}

GraphCollapse collapseGraph(const EdgeLists& lists, std::span<const double> lengths, double max_radius) {
    // +inf is the untruncated graph; NaN and non-positive radii mean nothing.
    if (std::isnan(max_radius) || max_radius <= 0.0)
        throw std::invalid_argument("Maximum radius must be finite and greater than 0");
    // Every length must be finite and non-negative before any other work is done.
    for (const double l : lengths)
        if (!std::isfinite(l) || l < 0.0) throw std::invalid_argument("Edge weights must be finite and non-negative");
    GraphCollapse g;
    // Lists too long for int32_t vertex numbers give the default result with no further checks.
    if (lists.size() >= (uint64_t{1} << 31)) return g;
    const auto n = static_cast<int32_t>(lists.size());
    for (int32_t i = 0; i < n; ++i)
        for (const int32_t j : lists[i])
            if (j < 0 || j >= n || j == i) throw std::invalid_argument("Edge list vertex out of range");

    // The caller's lists are left unchanged; only the work copy and its sets are changed.
    EdgeLists work = lists;
    NeighbourSets sets(n);
    for (int32_t i = 0; i < n; ++i) sets[i].insert(work[i].begin(), work[i].end());
    g.alive.assign(n, true);
    // The first pair of a pass has both ends alive when found, so each pass with pairs removes at
    // least one vertex, and within n passes one finds no pairs and ends the loop.
    for (int32_t pass = 0; pass < n; ++pass) {
        const auto pairs = findDominatedPairs(work, sets, g.alive);
        if (pairs.empty()) break;
        for (const auto& [v, w] : pairs)
            if (g.alive[v] && g.alive[w]) contractVertex(v, w, work, sets, g.alive);
        ++g.passes;
    }
    g.vertex_count = n;
    // kept_vertices counts the alive flags that remain after the last pass.
    g.kept_vertices = static_cast<int32_t>(std::count(g.alive.begin(), g.alive.end(), true));
    return g;
}

}  // namespace kavil::persistence
