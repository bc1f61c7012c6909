// Blocked parallel strategy: the full distance matrix in row tiles, the
// clique complex built in parallel, and its exact persistence.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kavil/core/omp_exception.hpp"
#include "kavil/core/omp_team.hpp"
#include "kavil/persistence/events/exact_persistence.hpp"
#include "kavil/persistence/strategies/distance_tiles.hpp"
#include "kavil/persistence/strategies/hardware_profile.hpp"
#include "kavil/persistence/strategies/strategies.hpp"

namespace kavil::persistence {

size_t CliqueHasher::operator()(const Simplex& s) const noexcept {
    return static_cast<size_t>(simplexHash(s, s.size()));
}

void ParallelRipsBuilder::build(uint64_t n, DeterministicSimplicialComplex& complex, CliqueSet& inserted) const {
    for (uint64_t v = 0; v < n; ++v)
        complex.addSimplexWithFiltration({static_cast<int32_t>(v)}, 0.0, defaultDeterminismContract());
    for (uint64_t j = 0; j < n; ++j)
        for (const int32_t k : lists_[j])
            if (static_cast<uint64_t>(k) > j)
                complex.addSimplexWithFiltration({static_cast<int32_t>(j), k}, matrix_[j * n + k],
                                                 defaultDeterminismContract());
    if (n <= 2) return;

    const uint64_t largest = largestCliqueSize(max_dim_, n);
    OmpExceptionCarrier carrier;
    auto emit = [&](const std::vector<int32_t>& clique) {
        const double f = cliqueDiameter(
            clique, [&](int32_t a, int32_t b) { return matrix_[static_cast<uint64_t>(a) * n + static_cast<uint64_t>(b)]; });
        if (!std::isfinite(f) || f > max_radius_) return;
        Simplex sorted = clique;
        std::sort(sorted.begin(), sorted.end());
#pragma omp critical(kavil_blocked_cliques)
        {
            // An exception must not leave the critical section: the carrier keeps it.
            carrier.run([&] {
                if (inserted.insert(sorted).second)
                    complex.addSimplexWithFiltration(sorted, f, defaultDeterminismContract());
            });
        }
    };
    // The cost of the expansion is not known up front: a thread per vertex
    // up to the full team.
    const int team = teamSize(n, std::numeric_limits<double>::infinity());
    for (uint64_t size = 3; size <= largest; ++size) {
#pragma omp parallel for schedule(dynamic, 16) num_threads(team)
        for (uint64_t i = 0; i < n; ++i) {
            carrier.run([&] { expandCliquesFrom(static_cast<int32_t>(i), size, lists_, emit); });
        }
        carrier.rethrow();
    }
}

std::vector<PersistencePair> parallelBlockedPersistence(std::span<const double> points, uint64_t dim,
                                                        const PersistenceComputeConfig& config) {
    if (const char* cause = inputGuardFailure(points, dim, config)) throw RipsInputRefused(cause);
    const uint64_t n = points.size() / dim;
    switch (blockedRoute(n, dim)) {
        case BlockedRoute::SMALL_DENSE: return smallDenseRipsPersistence(points, dim, config);
        case BlockedRoute::STANDARD: return standardRipsPersistence(points, dim, config);
        case BlockedRoute::DRIVER: return selectPersistenceStrategy(points, dim, config);
        case BlockedRoute::OWN: break;
    }

    const ResourcePlan plan = planResources(n, dim, 0.0);
    // The tiled builder always: its values equal the chunked one's bit for bit,
    // and it spreads over any number of threads.
    const std::vector<double> matrix = tiledDistanceMatrix(points, dim, n, plan.tile_size);
    if (matrix.empty()) return {};
    const auto lists = radiusAdjacency(matrix, n, config.max_radius);

    DeterministicSimplicialComplex complex;
    CliqueSet inserted;
    inserted.reserve(16 * n);
    ParallelRipsBuilder(lists, matrix, config.max_dim, config.max_radius).build(n, complex, inserted);
    return finishPairs(exactPersistence(complex, config.max_dim).pairs, config.max_dim);
}

}  // namespace kavil::persistence
