#pragma once
// Internals shared by the Vietoris-Rips sources (not installed).
#include <cstdint>
#include <vector>

#include "kavil/persistence/rips.hpp"

namespace kavil::persistence::detail {

// Pairs of dimensions 1..top by coboundary reduction over Z/2.  `edges` are
// in filtration order (the order of the dimension-0 pass) and `merging[r]`
// marks the edge of rank r that merged two components there.
void reduceHigherDimensions(const RadiusGraph& graph, const std::vector<H0Edge>& edges,
                            const std::vector<uint8_t>& merging, int32_t top, std::vector<PersistencePair>& pairs);

}  // namespace kavil::persistence::detail
