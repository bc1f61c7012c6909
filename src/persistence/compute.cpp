// Library entry for point clouds: validation, the driver, filters, counts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "kavil/persistence/api.hpp"
#include "kavil/persistence/rips/rips.hpp"

namespace kavil::persistence {

namespace {

// Infinite death marks an essential pair, one that never dies.
constexpr double kInf = std::numeric_limits<double>::infinity();

// True only for a finite pair whose lifetime is below the threshold. A NaN lifetime compares
// false, so it is kept. Example: birth 0.5 and death 0.5 + 1e-13 against 1e-12 gives true, and the
// pair is dropped.
bool shorterThan(const PersistencePair& p, double threshold) {
    return p.death != kInf && std::fabs(p.death - p.birth) < threshold;
}

}  // namespace

// Options are validated before the point buffer, and the first failing Result is returned
// unchanged. The clock starts only after validation, so elapsed_ms covers the strategy call, the
// filtering and the packing.
Result<PersistenceResult> computePersistence(std::span<const double> points, uint64_t dim,
                                             const PersistenceOptions& options) {
    if (auto r = validateOptions(options); !r.isOk()) return r;
    if (auto r = validatePointBuffer(points, dim); !r.isOk()) return r;
    const auto start = std::chrono::steady_clock::now();

    // Only max_dim, max_radius and threads reach the computation. The strategy is always AUTO, and
    // options.backend is only echoed into result.backend.
    PersistenceComputeConfig config;
    config.max_dim = options.max_dim;
    config.max_radius = options.max_radius;
    config.threads = options.threads;
    config.strategy = static_cast<int32_t>(ComputeStrategy::AUTO);

    std::vector<PersistencePair> pairs;
    try {
        // A RipsInputRefused is handled before the general handler so that it reports
        // PH_INVALID_INPUT. Any other std::exception becomes PH_ABORT, carrying its message.
        pairs = selectPersistenceStrategy(points, dim, config);
    } catch (const RipsInputRefused& e) {
        return Result<PersistenceResult>::failure(PH_INVALID_INPUT, e.what());
    } catch (const std::exception& e) {
        return Result<PersistenceResult>::failure(PH_ABORT, e.what());
    }

    // A NaN lifetime compares false and is kept, as is every essential pair.
    std::erase_if(pairs, [](const PersistencePair& p) { return shorterThan(p, 1e-12); });
    // APPROX mode also drops finite pairs shorter than error_tolerance. Example: with tolerance
    // 0.1, (0.2, 0.25) goes and (0.2, inf) stays.
    const bool approx = options.mode == PersistenceMode::APPROX;
    if (approx)
        std::erase_if(pairs, [&](const PersistencePair& p) { return shorterThan(p, options.error_tolerance); });

    PersistenceResult result;
    // Betti numbers are counted after both filters, so they agree with the pairs returned.
    result.betti_numbers = bettiNumbers(pairs);
    result.pair_count = pairs.size();
    // Here the operation count is just the number of kept pairs.
    result.operations = pairs.size();
    // The estimate is 8 bytes per coordinate plus 32 per pair. Example: 300 coordinates and 10
    // pairs give 8 * (300 + 40) = 2720.
    result.memory_bytes = 8 * (static_cast<uint64_t>(points.size()) + 4 * static_cast<uint64_t>(pairs.size()));
    result.backend = static_cast<int32_t>(options.backend);
    result.mode = static_cast<int32_t>(options.mode);
    result.approximation_applied = approx;
    result.approximation_tolerance = options.error_tolerance;
    result.pairs = std::move(pairs);
    const auto end = std::chrono::steady_clock::now();
    // Nanoseconds divided by 1e6 give fractional milliseconds; 2,500,000 ns becomes 2.5.
    result.elapsed_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
    return Result<PersistenceResult>::success(std::move(result));
}

namespace {

// Lowers max_dim to the cap and never raises it: 7 with cap 5 becomes 5, while 2 stays 2. It works
// on a copy, so the caller's options are untouched.
PersistenceOptions withMaxDim(PersistenceOptions options, uint64_t cap) {
    options.max_dim = std::min(options.max_dim, cap);
    return options;
}

}  // namespace

// Only the backend is overridden. computePersistence uses the backend just for result.backend, so
// the pairs match a plain call.
Result<PersistenceResult> computePersistenceCohomology(std::span<const double> points, uint64_t dim,
                                                       const PersistenceOptions& options) {
    PersistenceOptions o = options;
    o.backend = PersistenceBackend::CPU_ADAPTIVE_ACCELERATION;
    return computePersistence(points, dim, o);
}

Result<PersistenceResult> computePersistencePh4(std::span<const double> points, uint64_t dim,
                                                const PersistenceOptions& options) {
    // Dimensions above 4 are cut; a smaller requested max_dim passes through.
    return computePersistence(points, dim, withMaxDim(options, 4));
}

Result<PersistenceResult> computePersistencePh5(std::span<const double> points, uint64_t dim,
                                                const PersistenceOptions& options) {
    return computePersistence(points, dim, withMaxDim(options, 5));
}

Result<PersistenceResult> computePersistencePh6(std::span<const double> points, uint64_t dim,
                                                const PersistenceOptions& options) {
    return computePersistence(points, dim, withMaxDim(options, 6));
}

}  // namespace kavil::persistence
