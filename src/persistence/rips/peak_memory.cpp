// The peak memory of the Vietoris-Rips path, from the sizes of what it
// allocates, so that a computation that cannot fit is refused before it starts.
#include "peak_memory.hpp"

#include <algorithm>

#include "kavil/core/checked_math.hpp"
#include "rips_internal.hpp"

namespace kavil::persistence::detail {

namespace {

uint64_t bytes(uint64_t count, uint64_t each) { return saturatingMul(count, each); }

// The graph's row offsets and one row's scratch (a neighbour and its length).
uint64_t rowBytes(uint64_t n) { return bytes(n, 8 + 16); }

}  // namespace

uint64_t gridPeakBytes(uint64_t n, uint64_t dim) {
    // Per point, beside the copy (8 dim): its cell and place (16), its number
    // in cell order (4), and the larger of a table of every cell with its
    // fill counts (2 x 8 x 4 cells a point) and the occupied cells' hash
    // table (up to 4 slots a point, 8 bytes each) with their positions (24
    // bytes, in a block that doubles as it fills: up to 72 while it moves),
    // which the first table's fill counts outlive (32): 144 in all.  The
    // coordinates' extents, 24 bytes each, and a few cells to spare.
    const uint64_t perPoint = saturatingAdd(bytes(dim, 8), 144);
    return saturatingAdd(saturatingAdd(bytes(n, perPoint), bytes(dim, 24)), 2048);
}

uint64_t graphPeakBytes(uint64_t n, uint64_t m, uint64_t coincident) {
    const uint64_t graph = bytes(m, 12);  // int32 neighbour, double length
    const uint64_t radix = bytes(m, 16);  // uint32 position; double and uint32 scratch
    const uint64_t tied = saturatingAdd(bytes(m, 4), bytes(coincident >= 2 ? coincident : 0, 32));
    return saturatingAdd(rowBytes(n), saturatingAdd(graph, std::max(radix, tied)));
}

uint64_t graphWorstBytes(uint64_t n, uint64_t candidates) {
    // Room for up to twice the edges (24 bytes an edge; 32 while it doubles),
    // then the positions and two run buffers beside it (68).
    return saturatingAdd(rowBytes(n), bytes(candidates, 24 + 68));
}

uint64_t reductionTableBytes(int32_t n, uint64_t m, bool bitRows) {
    const auto points = static_cast<uint64_t>(std::max(n, 0));
    if (bitRows) {
        const uint64_t words = (points + 63) / 64;
        // Words and their first entries, each edge's two ranks and lengths,
        // keys and apparent pairs; two tables a vertex.
        const uint64_t matrices = bytes(saturatingMul(points, words), 16);
        return saturatingAdd(saturatingAdd(matrices, bytes(m, 48)), bytes(points, 12));
    }
    const uint64_t rows = saturatingAdd(bytes(m, 16), bytes(points, 8));
    return saturatingAdd(rows, bytes(m, 40));  // rounded lengths, simplex keys, apparent pairs
}

uint64_t collapseTableBytes(int32_t n, uint64_t m) {
    const auto points = static_cast<uint64_t>(std::max(n, 0));
    if (collapseUsesBitRows(n, m)) {
        const uint64_t words = (points + 255) / 256 * 4;  // per row, in whole blocks of four
        return saturatingAdd(bytes(m, 4), bytes(saturatingMul(points, words), 16));
    }
    const uint64_t rows = saturatingAdd(bytes(m, 16), bytes(points, 8));
    return saturatingAdd(rows, bytes(m, 24));  // levels, walk rows, flags
}

uint64_t edgeOrderBytes(uint64_t m) { return bytes(m, 16); }

uint64_t reductionPeakBytes(int32_t n, uint64_t m, bool collapsing, bool bitRows) {
    const uint64_t order = saturatingAdd(edgeOrderBytes(m), m);  // and the merging flags
    return saturatingAdd(order, collapsing ? collapseTableBytes(n, m) : reductionTableBytes(n, m, bitRows));
}

}  // namespace kavil::persistence::detail
