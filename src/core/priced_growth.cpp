// The step a growing structure prices ahead of itself.
#include "kavil/core/priced_growth.hpp"

#include <algorithm>

namespace kavil {

namespace {
// A sixteenth of what is priced, at least 64 KiB, so that a small structure
// asks only a few times, and at most 32 MiB, as the reduction of point
// clouds leaves a sixteenth of what is left, at most 32 MiB, to what it does
// not charge.
constexpr uint64_t kLeastStep = uint64_t{64} << 10;
constexpr uint64_t kMostStep = kMostSpareBytes;
}  // namespace

void PricedGrowth::priceTo(uint64_t held) {
    const uint64_t spare = std::clamp(priced_ / 16, kLeastStep, kMostStep);
    const uint64_t step = std::max(held - priced_, spare);
    // Asked for with a spare beside it, which stays unpriced: what is left
    // must hold the step and what is not counted (the heap's and the
    // kernel's own, Python's) until the next reading.  Beyond
    // kFreshReadBytes the guard compares the request alone with what is left,
    // read afresh, which excludes what is priced: all of it is held by now,
    // since held passes it.
    guardGrowth(priced_, saturatingAdd(step, spare), 1, what_);
    priced_ = saturatingAdd(priced_, step);
}

}  // namespace kavil
