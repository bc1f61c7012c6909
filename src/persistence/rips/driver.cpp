// Strategy driver and input guard of the Vietoris-Rips computation.
#include <cmath>
#include <limits>

#include "kavil/core/merge_sort.hpp"
#include "kavil/persistence/bounds.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "kavil/persistence/strategies/strategies.hpp"

namespace kavil::persistence {

namespace {
constexpr uint64_t kInt32Max = 2147483647u;
}

// Returns the first failing rule's message, or nullptr. dim is checked before the modulo, which
// would otherwise divide by zero.
const char* inputGuardFailure(std::span<const double> points, uint64_t dim, const PersistenceComputeConfig& config) {
    if (dim == 0) return "point dimension must be positive";
    if (points.empty()) return "point buffer must not be empty";
    if (points.size() % dim != 0) return "point buffer size must be divisible by point dimension";
    if (!validMaxRadius(config.max_radius)) return "max_radius must not be NaN or negative";
    // The point count is derived only after dim is known to be nonzero and to divide the buffer
    // evenly.
    const uint64_t n = points.size() / dim;
    if (config.max_dim > kInt32Max) return "max_dim must not exceed 2147483647";
    if (n > kInt32Max) return "point count must not exceed 2147483647";
    const double bound = coordinateBound(dim);
    for (const double v : points) {
        if (!std::isfinite(v)) return "point coordinates must be finite";
        // The coordinate limit depends on the point dimension.
        if (std::fabs(v) > bound) return "point coordinates are too large for safe distance arithmetic";
    }
    return nullptr;
}

bool inputGuard(std::span<const double> points, uint64_t dim, const PersistenceComputeConfig& config) {
    return inputGuardFailure(points, dim, config) == nullptr;
}

std::vector<PersistencePair> selectPersistenceStrategy(std::span<const double> points, uint64_t dim,
                                                       const PersistenceComputeConfig& config) {
    // The guard runs here and again in standardRipsPersistence, since either can be called
    // directly.
    if (const char* cause = inputGuardFailure(points, dim, config)) throw RipsInputRefused(cause);
    const uint64_t n = points.size() / dim;
    switch (static_cast<ComputeStrategy>(config.strategy)) {
        case ComputeStrategy::AUTO:
            // AUTO takes the small dense path only for up to 200 points; otherwise it drops to the
            // standard path and never tries the large-input strategy.
            if (n <= 200 && dim <= kSmallDenseMaxDim) return smallDenseRipsPersistence(points, dim, config);
            break;
        case ComputeStrategy::SMALL_DENSE:
            // A SMALL_DENSE request beyond kSmallDenseMaxPoints or kSmallDenseMaxDim falls back to
            // the standard path instead of failing.
            if (n <= static_cast<uint64_t>(kSmallDenseMaxPoints) && dim <= kSmallDenseMaxDim)
                return smallDenseRipsPersistence(points, dim, config);
            break;
        default:
            if (largeInputStrategyApplies(config.strategy, n)) return largeInputPersistence(points, dim, config);
            break;
    }
    return standardRipsPersistence(points, dim, config);
}

std::vector<PersistencePair> standardRipsPersistence(std::span<const double> points, uint64_t dim,
                                                     const PersistenceComputeConfig& config) {
    if (const char* cause = inputGuardFailure(points, dim, config)) throw RipsInputRefused(cause);
    const auto n = static_cast<int32_t>(points.size() / dim);
    // The guard has already capped max_dim at 2147483647, so the cast to int32_t keeps its value.
    ReductionResult reduced = ripsReduction(radiusNeighbourGraph(points.data(), dim, n, config.max_radius), static_cast<int32_t>(config.max_dim), config.max_radius);
    return finishPairs(std::move(reduced.pairs), config.max_dim);
}

void sortPairs(std::vector<PersistencePair>& pairs) {
    // Orders pairs by dimension, then by birth, then by death.
    mergeSort(pairs, [](const PersistencePair& a, const PersistencePair& b) {
        if (a.dimension != b.dimension) return a.dimension < b.dimension;
        if (a.birth < b.birth) return true;
        if (b.birth < a.birth) return false;
        return a.death < b.death;
    });
}

std::vector<PersistencePair> finishPairs(std::vector<PersistencePair> pairs, uint64_t max_dim) {
    // Drops pairs with a negative dimension or one above max_dim before sorting.
    std::erase_if(pairs, [&](const PersistencePair& p) {
        return p.dimension < 0 || static_cast<uint64_t>(p.dimension) > max_dim;
    });
    sortPairs(pairs);
    return pairs;
}

}  // namespace kavil::persistence
