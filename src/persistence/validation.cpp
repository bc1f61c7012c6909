// Checks of the options and point buffer shared by the entries, and the Betti counts.
#include <algorithm>
#include <cmath>

#include "kavil/persistence/api.hpp"
#include "kavil/persistence/bounds.hpp"

namespace kavil::persistence {

// Checks the radius, then the tolerance, returning the first failure; the empty PersistenceResult
// on success only signals that both passed.
Result<PersistenceResult> validateOptions(const PersistenceOptions& options) {
    const double r = options.max_radius;
    if (!validMaxRadius(r)) {
        // NaN and -inf are not finite; a finite radius can only be negative here.
        const char* cause = std::isfinite(r) ? "persistence max_radius must be non-negative"
                                             : "persistence max_radius must be finite and non-negative";
        return Result<PersistenceResult>::failure(PH_INVALID_INPUT, cause);
    }
    const double tol = options.error_tolerance;
    // The isfinite test also rejects NaN, which would slip past tol < 0.0 alone.
    if (!std::isfinite(tol) || tol < 0.0)
        return Result<PersistenceResult>::failure(PH_INVALID_INPUT,
                                                  "persistence error_tolerance must be finite and non-negative");
    return Result<PersistenceResult>::success(PersistenceResult{});
}

// Checks run in order and stop at the first failure; dim is tested first so the divisibility test
// never takes a remainder by zero. Example: 7 values with dim 3 leave remainder 1 and fail.
Result<PersistenceResult> validatePointBuffer(std::span<const double> points, uint64_t dim) {
    if (dim == 0) return Result<PersistenceResult>::failure(PH_INVALID_INPUT, "point dimension must be positive");
    if (points.empty()) return Result<PersistenceResult>::failure(PH_INVALID_INPUT, "point buffer must not be empty");
    if (points.size() % dim != 0)
        return Result<PersistenceResult>::failure(PH_INVALID_INPUT,
                                                  "point buffer size must be divisible by point dimension");
    for (const double v : points)
        if (!std::isfinite(v))
            return Result<PersistenceResult>::failure(PH_INVALID_INPUT, "point coordinates must be finite");
    return Result<PersistenceResult>::success(PersistenceResult{});
}

// Counts pairs with death +infinity per dimension; the vector has one entry per dimension up to
// the highest non-negative one seen, so no pairs give {0}. Example: a dimension-0 pair dying at
// infinity, one dying at 1.5 and a dimension-1 pair at infinity give {1, 1}. Negative dimensions
// are ignored.
std::vector<uint64_t> bettiNumbers(std::span<const PersistencePair> pairs) {
    int32_t top = 0;
    for (const auto& p : pairs)
        if (p.dimension >= 0) top = std::max(top, p.dimension);
    std::vector<uint64_t> betti(static_cast<size_t>(top) + 1, 0);
    for (const auto& p : pairs)
        if (p.dimension >= 0 && p.death == std::numeric_limits<double>::infinity()) ++betti[p.dimension];
    return betti;
}

}  // namespace kavil::persistence
