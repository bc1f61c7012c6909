#pragma once
// Dimensions 1 and up of an edge order, reduced with its own merging edges.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kavil/persistence/rips/rips.hpp"
#include "persistence/rips/rips_internal.hpp"

namespace kavil::persistence::testing {

// The edges that join two components, by union-find over the order.
inline std::vector<uint8_t> mergingEdgesOf(int32_t n, const EdgeOrder& edges) {
    std::vector<int32_t> parent(static_cast<size_t>(n));
    for (int32_t v = 0; v < n; ++v) parent[v] = v;
    std::vector<uint8_t> merging(edges.size(), 0);
    for (size_t r = 0; r < edges.size(); ++r) {
        const int32_t a = findRoot(parent, edges.ends[r].lo), b = findRoot(parent, edges.ends[r].hi);
        if (a == b) continue;
        parent[std::max(a, b)] = std::min(a, b);
        merging[r] = 1;
    }
    return merging;
}

// The pairs of dimensions 1..top, as the reduction leaves them.
inline std::vector<PersistencePair> reducedPairs(int32_t n, const EdgeOrder& edges, int32_t top,
                                                 detail::RowForm form = detail::RowForm::SUITED) {
    std::vector<PersistencePair> pairs;
    detail::reduceHigherDimensions(n, edges, mergingEdgesOf(n, edges), top, pairs, form);
    return pairs;
}

}  // namespace kavil::persistence::testing
