#pragma once
// What the Vietoris-Rips path holds at its peak, priced before it is built
// (internal to the Rips sources).  Sizes saturate: an overflow reads as more
// than any memory.
#include <cstdint>

namespace kavil::persistence::detail {

// The names under which the stages are refused, or fail.
inline constexpr const char* kGridName = "the grid over the points";
inline constexpr const char* kGraphName = "the radius graph";
inline constexpr const char* kReductionName = "the reduction of dimensions 1 and up";

// The grid of cells over n points of dim coordinates while it is built: its
// copy of the points, the cell of each point and its place in cell order,
// and the cell tables: a table of every cell (at most 4n + 64 of them) or
// the occupied cells listed through a hash table.
uint64_t gridPeakBytes(uint64_t n, uint64_t dim);

// The radius graph of m edges on n points, built into storage of exactly m
// edges, and its sort into filtration order: the graph's row offsets and a
// row's scratch, the graph (12 bytes an edge) beside the order's positions
// and radix scratch (16 more), or, while a run of tied lengths is ordered,
// beside the positions and the run's records (32 bytes each).  The
// `coincident` edges of length 0 tie in one run; other ties cannot be known
// before the sort.  The grid is not counted: it is built, and priced, first.
uint64_t graphPeakBytes(uint64_t n, uint64_t m, uint64_t coincident);

// At least graphPeakBytes of any graph of at most `candidates` edges grown
// edge by edge: room doubled as it fills (both blocks live while one is
// copied), and every edge in one chain of near ties that the sort orders
// with a merge buffer.
uint64_t graphWorstBytes(uint64_t n, uint64_t candidates);

// The tables of dimensions 1 and up for m edges on n points: the neighbour
// rows with the reduction's rounded lengths, simplex keys and apparent pairs
// (56 bytes an edge), or, where the rows are bits, the two bit matrices of
// n x n beside 48 bytes an edge.  What depends on the data is priced as it
// is built (reduction_guard.hpp).
uint64_t reductionTableBytes(int32_t n, uint64_t m, bool bitRows);

// The filtered edge collapse's tables for m edges on n points: its levels,
// the neighbour rows and its own rows and flags (40 bytes an edge), or its
// levels and two bit matrices of n x n where it keeps its rows as bits.
uint64_t collapseTableBytes(int32_t n, uint64_t m);

// The edges in filtration order: a length and two ends an edge.
uint64_t edgeOrderBytes(uint64_t m);

// What dimensions 1 and up hold before anything that depends on the data:
// the edges in filtration order and the flags of those that merged
// components (17 bytes an edge), beside the collapse's tables when
// `collapsing`, else the reduction's, its rows as bits or not.
uint64_t reductionPeakBytes(int32_t n, uint64_t m, bool collapsing, bool bitRows);

}  // namespace kavil::persistence::detail
