#pragma once
// Dimensions 1 and up of an edge order, reduced with its own merging edges.
#include <cstdint>
#include <vector>

#include "kavil/persistence/rips/rips.hpp"
#include "persistence/rips/bit_rows.hpp"
#include "persistence/rips/rips_internal.hpp"

namespace kavil::persistence::testing {

// The pairs of dimensions 1..top, as the reduction leaves them, on rows of `form`.
inline std::vector<PersistencePair> reducedPairs(int32_t n, const EdgeOrder& edges, int32_t top, RowForm form) {
    std::vector<PersistencePair> pairs;
    detail::reduceHigherDimensions(n, edges, detail::mergingEdges(n, edges, nullptr), top, pairs, form);
    return pairs;
}

// The same on bits where their memory suits the graph.
inline std::vector<PersistencePair> reducedPairs(int32_t n, const EdgeOrder& edges, int32_t top) {
    return reducedPairs(n, edges, top, detail::BitRows::suit(n, edges.size(), top) ? RowForm::BITS : RowForm::SORTED);
}

}  // namespace kavil::persistence::testing
