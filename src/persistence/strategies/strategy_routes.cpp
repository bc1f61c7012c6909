// Size thresholds of the large-input strategies, in one place so that the
// dispatch and its tests read the same rules.
#include "kavil/persistence/strategies/strategies.hpp"

namespace kavil::persistence {

namespace {

constexpr uint64_t kBlockedFrom = 512;
constexpr uint64_t kBlockedOwnFrom = 1024;
constexpr uint64_t kBlockedTo = 10000;
constexpr uint64_t kWitnessFrom = 5000;

}  // namespace

bool largeInputStrategyApplies(int32_t strategy, uint64_t n) {
    switch (static_cast<ComputeStrategy>(strategy)) {
        case ComputeStrategy::PARALLEL_BLOCKED: return n >= kBlockedFrom && n <= kBlockedTo;
        case ComputeStrategy::WITNESS: return n >= kWitnessFrom;
        case ComputeStrategy::SPARSIFIED: return true;
        default: return false;
    }
}

std::vector<PersistencePair> largeInputPersistence(std::span<const double> points, uint64_t dim,
                                                   const PersistenceComputeConfig& config) {
    switch (static_cast<ComputeStrategy>(config.strategy)) {
        case ComputeStrategy::PARALLEL_BLOCKED: return parallelBlockedPersistence(points, dim, config);
        case ComputeStrategy::WITNESS: return witnessPersistence(points, dim, config, 0);
        case ComputeStrategy::SPARSIFIED: return sparsifiedPersistence(points, dim, sparsificationSettingsFor(config));
        default: return standardRipsPersistence(points, dim, config);
    }
}

BlockedRoute blockedRoute(uint64_t n, uint64_t dim) {
    if (n < kBlockedOwnFrom) {
        // Past 16 coordinates the small dense path would hand the cloud back to
        // the driver, which would choose the blocked strategy again.
        return dim <= kSmallDenseMaxDim ? BlockedRoute::SMALL_DENSE : BlockedRoute::STANDARD;
    }
    return n <= kBlockedTo ? BlockedRoute::OWN : BlockedRoute::DRIVER;
}

bool witnessUsesLandmarks(uint64_t n) { return n > kBlockedTo; }

}  // namespace kavil::persistence
