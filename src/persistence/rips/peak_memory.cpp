// The peak memory of the Vietoris-Rips path, from the sizes of what it
// allocates, so that a computation that cannot fit is refused before it starts.
#include "peak_memory.hpp"

#include <algorithm>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "rips_internal.hpp"

namespace kavil::persistence::detail {

namespace {

// Per point: the grid's copy of the coordinates, its cell tables and the
// graph's row offsets.
uint64_t pointBytes(uint64_t n, uint64_t dim) { return saturatingMul(n, saturatingAdd(saturatingMul(8, dim), 64)); }

uint64_t bytes(uint64_t count, uint64_t each) { return saturatingMul(count, each); }

}  // namespace

uint64_t graphPeakBytes(uint64_t n, uint64_t dim, uint64_t m, uint64_t coincident) {
    const uint64_t graph = bytes(m, 12);  // int32 neighbour, double length
    const uint64_t radix = bytes(m, 16);  // uint32 position; double and uint32 scratch
    const uint64_t tied = saturatingAdd(bytes(m, 4), bytes(coincident >= 2 ? coincident : 0, 32));
    return saturatingAdd(pointBytes(n, dim), saturatingAdd(graph, std::max(radix, tied)));
}

uint64_t graphWorstBytes(uint64_t n, uint64_t dim, uint64_t candidates) {
    // Room for up to twice the edges (24 bytes an edge; 32 while it doubles),
    // then the positions and two run buffers beside it (68).
    return saturatingAdd(pointBytes(n, dim), bytes(candidates, 24 + 68));
}

uint64_t reductionPeakBytes(int32_t n, uint64_t m) {
    const auto points = static_cast<uint64_t>(std::max(n, 0));
    const uint64_t order = bytes(m, 17);  // EdgeOrder (16) and the merging flags
    const uint64_t rows = saturatingAdd(bytes(m, 16), bytes(points, 8));
    const uint64_t reduce = saturatingAdd(rows, bytes(m, 32));  // rounded lengths, simplex keys
    uint64_t collapse = saturatingAdd(rows, bytes(m, 24));      // levels, walk rows, flags
    if (collapseUsesBitRows(n, m)) {
        const uint64_t words = (points + 255) / 256 * 4;  // per row, in whole blocks of four
        collapse = saturatingAdd(bytes(m, 4), bytes(saturatingMul(points, words), 16));
    }
    return saturatingAdd(order, std::min(reduce, collapse));
}

void guardReduction(int32_t n, int32_t max_dim, uint64_t m) {
    if (max_dim < 1 || n < 3) return;
    guardAllocation(reductionPeakBytes(n, m), "the reduction of dimensions 1 and up");
}

}  // namespace kavil::persistence::detail
