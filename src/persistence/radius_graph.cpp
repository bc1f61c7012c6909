// Radius neighbour graph in compressed rows.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "kavil/persistence/rips.hpp"

namespace kavil::persistence {

uint64_t RadiusGraph::entry(int32_t a, int32_t b) const {
    const int32_t* first = neighbours.data() + offsets[a];
    const int32_t* last = neighbours.data() + offsets[a + 1];
    // Rows are in decreasing vertex order.
    const int32_t* it = std::lower_bound(first, last, b, [](int32_t x, int32_t y) { return x > y; });
    if (it != last && *it != b) it = last;
    return static_cast<uint64_t>(it - neighbours.data());
}

double RadiusGraph::length(int32_t a, int32_t b) const {
    const uint64_t p = entry(a, b);
    return p == offsets[a + 1] ? std::numeric_limits<double>::infinity() : lengths[p];
}

namespace {

// Euclidean distance summed in coordinate order, the same whichever point is first.
double distance(const double* x, const double* y, uint64_t dim) {
    double sum = 0.0;
    for (uint64_t c = 0; c < dim; ++c) {
        const double diff = x[c] - y[c];
        sum += diff * diff;
    }
    return std::sqrt(sum);
}

// Adds the pair when it is within the radius.
void consider(const double* coords, uint64_t dim, int32_t a, int32_t b, double max_radius, std::vector<GraphEdge>& edges) {
    const int32_t i = std::min(a, b), j = std::max(a, b);
    const double d = distance(coords + static_cast<uint64_t>(i) * dim, coords + static_cast<uint64_t>(j) * dim, dim);
    if (std::isfinite(d) && d <= max_radius) edges.push_back({i, j, d});
}

// The coordinate along which the points spread most.
uint64_t widestCoordinate(const double* coords, uint64_t dim, int32_t n) {
    uint64_t best = 0;
    double widest = -1.0;
    for (uint64_t c = 0; c < dim; ++c) {
        double lo = coords[c], hi = coords[c];
        for (int32_t v = 1; v < n; ++v) {
            lo = std::min(lo, coords[static_cast<uint64_t>(v) * dim + c]);
            hi = std::max(hi, coords[static_cast<uint64_t>(v) * dim + c]);
        }
        if (hi - lo > widest) widest = hi - lo, best = c;
    }
    return best;
}

}  // namespace

RadiusGraph graphFromEdges(int32_t n, const std::vector<GraphEdge>& edges) {
    RadiusGraph g;
    g.n = n;
    g.offsets.assign(static_cast<size_t>(n) + 1, 0);
    for (const GraphEdge& e : edges) {
        ++g.offsets[e.i + 1];
        ++g.offsets[e.j + 1];
    }
    for (int32_t v = 0; v < n; ++v) g.offsets[v + 1] += g.offsets[v];
    g.neighbours.resize(g.offsets[n]);
    g.lengths.resize(g.offsets[n]);
    std::vector<uint64_t> fill(g.offsets.begin() + 1, g.offsets.end());
    for (const GraphEdge& e : edges) {
        const uint64_t pi = --fill[e.i], pj = --fill[e.j];
        g.neighbours[pi] = e.j;
        g.lengths[pi] = e.length;
        g.neighbours[pj] = e.i;
        g.lengths[pj] = e.length;
    }
    // Edges in increasing (i, j) order leave every row in decreasing vertex
    // order; others are sorted row by row.
    if (!std::is_sorted(edges.begin(), edges.end(), [](const GraphEdge& x, const GraphEdge& y) {
            return x.i != y.i ? x.i < y.i : x.j < y.j;
        })) {
        std::vector<std::pair<int32_t, double>> row;
        for (int32_t v = 0; v < n; ++v) {
            const uint64_t first = g.offsets[v], last = g.offsets[v + 1];
            row.clear();
            for (uint64_t p = first; p < last; ++p) row.emplace_back(g.neighbours[p], g.lengths[p]);
            std::sort(row.begin(), row.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
            for (uint64_t p = first; p < last; ++p) std::tie(g.neighbours[p], g.lengths[p]) = row[p - first];
        }
    }
    return g;
}

RadiusGraph radiusNeighbourGraph(const double* coords, uint64_t dim, int32_t n, double max_radius) {
    std::vector<GraphEdge> edges;
    if (!(max_radius < std::numeric_limits<double>::infinity())) {
        for (int32_t i = 0; i + 1 < n; ++i)
            for (int32_t j = i + 1; j < n; ++j) consider(coords, dim, i, j, max_radius, edges);
    } else {
        // Sweep along the widest coordinate: a pair further apart along it
        // than the radius is further apart in full, since the computed
        // distance is never below the computed difference in one coordinate
        // (the margin keeps that difference's square a normal number).
        const uint64_t c = widestCoordinate(coords, dim, n);
        auto along = [&](int32_t v) { return coords[static_cast<uint64_t>(v) * dim + c]; };
        std::vector<int32_t> order(static_cast<size_t>(n));
        for (int32_t v = 0; v < n; ++v) order[v] = v;
        std::sort(order.begin(), order.end(), [&](int32_t x, int32_t y) { return along(x) < along(y); });
        const double cut = max_radius * (1.0 + 0x1p-20) + 1e-150;
        for (int32_t p = 0; p + 1 < n; ++p) {
            const double start = along(order[p]);
            for (int32_t q = p + 1; q < n && along(order[q]) - start <= cut; ++q)
                consider(coords, dim, order[p], order[q], max_radius, edges);
        }
    }
    return graphFromEdges(n, edges);
}

}  // namespace kavil::persistence
