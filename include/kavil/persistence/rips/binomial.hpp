#pragma once
// Combinatorial number system of the Vietoris-Rips code: a simplex with
// vertices s_0 < ... < s_k is named by sum C(s_l, l + 1).  Coefficients come
// from a per-thread table that only grows; a coefficient that does not fit in
// 64 bits is stored as kBinomialOverflow, so callers can refuse such inputs
// instead of computing with wrapped values.
#include <cstdint>
#include <limits>
#include <span>

namespace kavil::persistence {

inline constexpr uint64_t kBinomialOverflow = std::numeric_limits<uint64_t>::max();

// Grows the calling thread's table to at least n + 1 rows and columns 0..max_k.
// Growing recomputes every row.
void ensureBinomialTable(int32_t n, int32_t max_k = 4);

// Rows and columns currently held by the calling thread's table.
int32_t binomialTableRows();
int32_t binomialTableColumns();

// C(n, k); 0 when k < 0 or n < k; kBinomialOverflow when it exceeds 64 bits.
// Reads the table when it covers (n, k), computes directly otherwise.
uint64_t binomial(int32_t n, int32_t k);

// Column k of the calling thread's table (C(v, k) for v < binomialTableRows()).
// Valid until the next ensureBinomialTable on this thread.
const uint64_t* binomialColumn(int32_t k);

// Index of the edge {a, b} and the triangle {a, b, c}; vertices distinct, any order.
uint64_t edgeIndex(int32_t a, int32_t b);
uint64_t triangleIndex(int32_t a, int32_t b, int32_t c);

// Index of a strictly increasing vertex list; kBinomialOverflow when it does not fit.
uint64_t simplexIndex(std::span<const int32_t> sorted_vertices);

}  // namespace kavil::persistence

namespace kavil::persistence {

// Writes the k vertices of a valid k-vertex index over n points, increasing.
void decodeSimplexIndex(uint64_t index, int32_t k, int32_t n, int32_t* out);

}  // namespace kavil::persistence
