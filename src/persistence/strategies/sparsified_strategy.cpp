// Sparsified strategy: collapse dominated vertices of the radius graph, then
// compute the persistence of the remaining points.
#include <algorithm>
#include <limits>

#include "kavil/persistence/strategies/dominated_vertices.hpp"
#include "kavil/persistence/strategies/strategies.hpp"

namespace kavil::persistence {

SparsificationSettings sparsificationSettingsFor(const PersistenceComputeConfig& config) {
    SparsificationSettings s;
    s.max_dim = config.max_dim;
    s.max_radius = config.max_radius;
    s.enabled = false;
    s.threads = static_cast<int32_t>(
        std::min<uint64_t>(config.threads, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    s.min_points = 100;
    s.min_reduction = 0.2;
    return s;
}

std::vector<PersistencePair> sparsifiedPersistence(std::span<const double> points, uint64_t dim,
                                                   const SparsificationSettings& settings) {
    const uint64_t n = dim == 0 ? 0 : points.size() / dim;
    PersistenceComputeConfig inner;
    inner.max_dim = settings.max_dim;
    inner.max_radius = settings.max_radius;
    inner.threads = static_cast<uint64_t>(std::max(settings.threads, 0));
    inner.strategy = static_cast<int32_t>(ComputeStrategy::AUTO);
    if (!settings.enabled || n < settings.min_points) return selectPersistenceStrategy(points, dim, inner);

    if (const char* cause = inputGuardFailure(points, dim, inner)) throw RipsInputRefused(cause);
    const EdgeLists lists = radiusEdgeLists(points, n, dim, settings.max_radius);
    const GraphCollapse g = collapseGraph(lists, edgeLengths(points, n, dim, lists), settings.max_radius);
    const double removed = 1.0 - static_cast<double>(g.kept_vertices) / static_cast<double>(g.vertex_count);
    if (g.kept_vertices < 1 || removed < settings.min_reduction) return selectPersistenceStrategy(points, dim, inner);

    // The pairs of the reduced cloud are returned as they are: their births and
    // deaths are filtration values, not point numbers to translate.
    std::vector<double> reduced;
    reduced.reserve(static_cast<size_t>(g.kept_vertices) * dim);
    for (uint64_t v = 0; v < n; ++v)
        if (g.alive[v]) reduced.insert(reduced.end(), points.begin() + v * dim, points.begin() + (v + 1) * dim);
    return selectPersistenceStrategy(reduced, dim, inner);
}

}  // namespace kavil::persistence
