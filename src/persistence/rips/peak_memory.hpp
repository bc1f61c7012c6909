#pragma once
// What the Vietoris-Rips path holds at its peak, priced before it is built
// (internal to the Rips sources).  Sizes saturate: an overflow reads as more
// than any memory.
#include <cstdint>

namespace kavil::persistence::detail {

// The radius graph of m edges on n points of dim coordinates, built into
// storage of exactly m edges, and its sort into filtration order: the graph
// (12 bytes an edge) beside the order's positions and radix scratch (16 more),
// or, while a run of tied lengths is ordered, beside the positions and the
// run's records (32 bytes each).  The `coincident` edges of length 0 tie in
// one run; other ties cannot be known before the sort.  Plus the grid's copy
// of the points and its tables.
uint64_t graphPeakBytes(uint64_t n, uint64_t dim, uint64_t m, uint64_t coincident);

// At least graphPeakBytes of any graph of at most `candidates` edges grown
// edge by edge: room doubled as it fills (both blocks live while one is
// copied), and every edge in one chain of near ties that the sort orders
// with a merge buffer.
uint64_t graphWorstBytes(uint64_t n, uint64_t dim, uint64_t candidates);

// What dimensions 1 and up hold at the least, whichever way they go, for m
// edges on n points: the edges in filtration order and the flags of those
// that merged components (17 bytes an edge), and either the neighbour rows
// with the reduction's rounded lengths and simplex keys (48 more) or, where
// the edge collapse runs first, its levels, the neighbour rows and its own
// rows and flags (40 more), or the collapse's levels and two bit matrices of
// n x n where it keeps its rows as bits.
uint64_t reductionPeakBytes(int32_t n, uint64_t m);

// Refuses, before dimensions 1 and up allocate, what reductionPeakBytes says
// cannot fit: std::bad_alloc naming the reduction and what it needs.  Nothing
// for max_dim 0 or fewer than three points.
void guardReduction(int32_t n, int32_t max_dim, uint64_t m);

}  // namespace kavil::persistence::detail
