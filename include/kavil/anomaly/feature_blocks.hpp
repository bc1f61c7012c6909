#pragma once
// Feature vectors of one length laid out eight to a block, coordinate by
// coordinate, so that the squared distances of eight vectors to a centre
// are computed side by side in vector registers (AVX-512 or SSE2, chosen
// at run time).  Each distance is still summed in position order
// with the same operations, so every one is bit for bit that of
// squaredDistance, whichever instructions ran.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kavil/anomaly/nearest_centre.hpp"

namespace kavil::anomaly {

class FeatureBlocks {
public:
    // The instruction sets the distances can run on.
    enum class Isa { kBaseline, kAvx512 };
    static bool supported(Isa isa);

    // The blocks of `vectors`, or nothing unless every one holds the same
    // number of values, at least one.  std::bad_alloc past the memory limit.
    static std::optional<FeatureBlocks> of(std::span<const std::vector<float>> vectors);

    size_t size() const noexcept { return count_; }

    // For every vector, the nearest of `centres` (which must not be empty)
    // by squared distance over the positions both have, as nearestCentre
    // with no limit: ties to the lower index, a NaN distance farther than
    // any number.  On the best instruction set supported, or on `isa`.
    void nearest(const std::vector<std::vector<double>>& centres, Nearest* out) const;
    void nearest(const std::vector<std::vector<float>>& centres, Nearest* out, Isa isa) const;
    void nearest(const std::vector<std::vector<double>>& centres, Nearest* out, Isa isa) const;
    // The same for the `count` vectors from `first` on (a multiple of
    // kLanes) alone, into out[0] .. out[count - 1]: a long run in parts.
    void nearest(const std::vector<std::vector<float>>& centres, Nearest* out, size_t first, size_t count) const;

    // Adds every vector, in order, into the float32 sums (dim to a row) of
    // centre nearest[i].index, and counts it there: a k-means update.
    void accumulate(const Nearest* nearest, float* sums, uint64_t* counts) const;

    static constexpr size_t kLanes = 8;

private:
    FeatureBlocks(size_t count, size_t dim) : count_(count), dim_(dim) {}

    size_t count_;
    size_t dim_;
    // Lane l of position p of block b at (b * dim + p) * kLanes + l; the
    // last block's unused lanes hold 0.
    std::vector<float> values_;
};

}  // namespace kavil::anomaly
