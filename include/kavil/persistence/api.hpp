#pragma once
// Library entry of kavil_persist for point clouds.
#include <cstdint>
#include <span>
#include <vector>

#include "kavil/persistence/types.hpp"

namespace kavil::persistence {

Result<PersistenceResult> computePersistence(std::span<const double> points, uint64_t dim,
                                             const PersistenceOptions& options);
Result<PersistenceResult> computePersistenceCohomology(std::span<const double> points, uint64_t dim,
                                                       const PersistenceOptions& options);
Result<PersistenceResult> computePersistencePh4(std::span<const double> points, uint64_t dim,
                                                const PersistenceOptions& options);
Result<PersistenceResult> computePersistencePh5(std::span<const double> points, uint64_t dim,
                                                const PersistenceOptions& options);
Result<PersistenceResult> computePersistencePh6(std::span<const double> points, uint64_t dim,
                                                const PersistenceOptions& options);

// Shared with the event-driven entry: success with an empty result, or code PH_INVALID_INPUT.
Result<PersistenceResult> validateOptions(const PersistenceOptions& options);
Result<PersistenceResult> validatePointBuffer(std::span<const double> points, uint64_t dim);

// Essential pairs per dimension; the length covers the largest non-negative dimension present.
std::vector<uint64_t> bettiNumbers(std::span<const PersistencePair> pairs);

}  // namespace kavil::persistence
