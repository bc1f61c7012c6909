#pragma once
// A synthetic sheaf built in parallel: stalks with deterministic values on a
// fixed integer grid, indexed in a spatial hash, with the neighbour pairs
// counted through it and every value summed.
#include <cstdint>
#include <memory>
#include <vector>

#include "kavil/sheaf/point.hpp"
#include "kavil/sheaf/stalk_data.hpp"

namespace kavil::sheaf::parallel {

class StalkSpatialHash;

class ParallelSheafBuilder {
public:
    struct SheafConfig {
        int32_t num_stalks = 0;
        int32_t stalk_dimension = 0;
        bool use_simd = true;     // carried only
        int32_t num_threads = 0;  // when positive, the OpenMP thread count build() sets (and leaves set)
    };

    // Refuses negative fields ("<field> must be non-negative") and a thread
    // count above the supported cap.
    explicit ParallelSheafBuilder(const SheafConfig& config);
    ~ParallelSheafBuilder();
    ParallelSheafBuilder(const ParallelSheafBuilder&) = delete;
    ParallelSheafBuilder& operator=(const ParallelSheafBuilder&) = delete;

    // Starts over from the configuration each time; the stalks and positions
    // do not depend on the thread count.  Stops with Interrupted once the
    // signal hook answers; a build that fails or stops leaves the builder
    // as it was.
    void build();

    // Copies of the stalks (empty before the first build).
    std::vector<StalkData> getStalks() const;
    // The stalks themselves, leaving the builder without them.
    std::vector<StalkData> takeStalks();

    const std::vector<Point>& positions() const noexcept;
    // Statistics of the last build: ordered neighbour pairs and the sum of all values.
    int64_t neighbourCount() const noexcept;
    float dataSum() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;

    void generateStalks();
    int64_t countNeighbours(const StalkSpatialHash& hash) const;
    float sumStalkData() const;
};

// Bytes a build of n stalks of dimension d holds at its peak (records,
// values, positions, hash and the summing buffer); std::bad_alloc when the
// count overflows.
uint64_t builderBytes(int32_t numStalks, int32_t stalkDimension);

}  // namespace kavil::sheaf::parallel
