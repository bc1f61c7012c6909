// Radius neighbour graph in compressed rows.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kavil/persistence/rips.hpp"

namespace kavil::persistence {

double RadiusGraph::length(int32_t a, int32_t b) const {
    const int32_t* first = neighbours.data() + offsets[a];
    const int32_t* last = neighbours.data() + offsets[a + 1];
    // Rows are in decreasing vertex order.
    const int32_t* it = std::lower_bound(first, last, b, [](int32_t x, int32_t y) { return x > y; });
    if (it == last || *it != b) return std::numeric_limits<double>::infinity();
    return lengths[static_cast<size_t>(it - neighbours.data())];
}

RadiusGraph radiusNeighbourGraph(const double* coords, uint64_t dim, int32_t n, double max_radius) {
    struct Edge {
        int32_t i, j;
        double length;
    };
    std::vector<Edge> edges;
    std::vector<uint64_t> degree(static_cast<size_t>(n) + 1, 0);
    for (int32_t i = 0; i + 1 < n; ++i) {
        const double* xi = coords + static_cast<uint64_t>(i) * dim;
        for (int32_t j = i + 1; j < n; ++j) {
            const double* xj = coords + static_cast<uint64_t>(j) * dim;
            double sum = 0.0;
            for (uint64_t c = 0; c < dim; ++c) {
                const double diff = xi[c] - xj[c];
                sum += diff * diff;
            }
            const double d = std::sqrt(sum);
            if (!std::isfinite(d) || !(d <= max_radius)) continue;
            edges.push_back({i, j, d});
            ++degree[i];
            ++degree[j];
        }
    }
    RadiusGraph g;
    g.n = n;
    g.offsets.assign(static_cast<size_t>(n) + 1, 0);
    for (int32_t v = 0; v < n; ++v) g.offsets[v + 1] = g.offsets[v] + degree[v];
    g.neighbours.resize(g.offsets[n]);
    g.lengths.resize(g.offsets[n]);
    // Edges come in increasing (i, j) order, so filling every row from its end
    // leaves it in decreasing vertex order.
    std::vector<uint64_t> fill(g.offsets.begin() + 1, g.offsets.end());
    for (const Edge& e : edges) {
        const uint64_t pi = --fill[e.i], pj = --fill[e.j];
        g.neighbours[pi] = e.j;
        g.lengths[pi] = e.length;
        g.neighbours[pj] = e.i;
        g.lengths[pj] = e.length;
    }
    return g;
}

}  // namespace kavil::persistence
