// Neighbour rows of the edges of a filtration, without searching or sorting.
#include <algorithm>

#include "kavil/persistence/bounds.hpp"
#include "rips_internal.hpp"

namespace kavil::persistence::detail {

uint64_t NeighbourRows::entry(int32_t a, int32_t b) const {
    const int32_t* first = neighbours.data() + offsets[a];
    const int32_t* last = neighbours.data() + offsets[a + 1];
    // Rows are in decreasing vertex order.
    const int32_t* it = std::lower_bound(first, last, b, [](int32_t x, int32_t y) { return x > y; });
    if (it != last && *it != b) it = last;
    return static_cast<uint64_t>(it - neighbours.data());
}

NeighbourRows neighbourRows(int32_t n, const EdgeOrder& edges) {
    const size_t m = edges.size();
    checkEdgeCount(m);
    NeighbourRows rows;
    rows.n = n;
    rows.offsets.assign(static_cast<size_t>(n) + 1, 0);
    for (const EdgeEnds& e : edges.ends) {
        ++rows.offsets[e.lo + 1];
        ++rows.offsets[e.hi + 1];
    }
    for (int32_t v = 0; v < n; ++v) rows.offsets[v + 1] += rows.offsets[v];
    // The edges at each vertex, then each vertex w, from the largest down, is
    // appended to the rows of the other ends of its edges: every row comes
    // out in decreasing order.
    std::vector<uint32_t> at_vertex(2 * m);
    std::vector<uint64_t> fill(rows.offsets.begin(), rows.offsets.end() - 1);
    for (size_t r = 0; r < m; ++r) {
        at_vertex[fill[edges.ends[r].lo]++] = static_cast<uint32_t>(r);
        at_vertex[fill[edges.ends[r].hi]++] = static_cast<uint32_t>(r);
    }
    std::copy(rows.offsets.begin(), rows.offsets.end() - 1, fill.begin());
    rows.neighbours.resize(2 * m);
    rows.rank.resize(2 * m);
    for (int32_t w = n; w-- > 0;) {
        for (uint64_t p = rows.offsets[w]; p < rows.offsets[w + 1]; ++p) {
            const uint32_t r = at_vertex[p];
            const EdgeEnds e = edges.ends[r];
            const int32_t v = e.lo == w ? e.hi : e.lo;
            const uint64_t q = fill[v]++;
            rows.neighbours[q] = w;
            rows.rank[q] = r;
        }
    }
    return rows;
}

}  // namespace kavil::persistence::detail
