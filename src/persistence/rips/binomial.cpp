// Per-thread table of binomial coefficients, saturating at 64 bits.
#include "kavil/persistence/rips/binomial.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "kavil/core/checked_math.hpp"

namespace kavil::persistence {

namespace {

// Column-major, so the whole column k (C(0, k) .. C(rows - 1, k)) is contiguous, which lets
// binomialColumn hand out one pointer per k.
struct BinomialTable {
    int32_t rows = 0;     // coefficients C(v, k) for v < rows
    int32_t columns = 0;  // and k < columns
    std::vector<uint64_t> data;  // column-major: data[k * rows + v]
};

// Each thread builds and grows its own table, so a table built on one thread does nothing for
// another: there binomial falls back to directBinomial and binomialColumn throws.
thread_local BinomialTable table;

// C(n, k) by the multiplicative formula in 128-bit steps, saturated.
uint64_t directBinomial(int64_t n, int64_t k) {
    if (k < 0 || n < k) return 0;
    // Symmetry keeps the loop to min(k, n - k) steps. For C(5, 3), k becomes 2: r = 1 * 4 / 1 = 4,
    // then r = 4 * 5 / 2 = 10. Each division is exact, since after step i, r is C(n - k + i, i).
    k = std::min(k, n - k);
    unsigned __int128 r = 1;
    for (int64_t i = 1; i <= k; ++i) {
        r = r * static_cast<unsigned __int128>(n - k + i) / static_cast<unsigned __int128>(i);
        // Once the running value passes the sentinel, the sentinel is returned at once instead of
        // the true value.
        if (r > kBinomialOverflow) return kBinomialOverflow;
    }
    return static_cast<uint64_t>(r);
}

}  // namespace

void ensureBinomialTable(int32_t n, int32_t max_k) {
    if (n < 0) throw std::invalid_argument("binomial table size must be non-negative");
    // At least two columns beyond column 0 are always built, so C(hi, 2) for edgeIndex is read
    // from the table whenever hi is within the rows.
    max_k = std::max(max_k, 2);
    const int32_t want_rows = n + 1;
    const int32_t want_columns = max_k + 1;
    // The table only grows: a request it already covers is a no-op, and a larger one keeps the old
    // extent in the other dimension.
    if (table.rows >= want_rows && table.columns >= want_columns) return;
    const int32_t rows = std::max(table.rows, want_rows);
    const int32_t columns = std::max(table.columns, want_columns);
    // Everything is recomputed into a fresh vector and swapped in only at the end, so the old
    // table stays intact if the allocation throws.
    std::vector<uint64_t> data(static_cast<size_t>(rows) * static_cast<size_t>(columns), 0);
    // Row 0 of every other column keeps its 0, since C(0, k) = 0 for k > 0.
    for (int32_t v = 0; v < rows; ++v) data[v] = 1;  // C(v, 0)
    for (int32_t k = 1; k < columns; ++k) {
        uint64_t* col = data.data() + static_cast<size_t>(k) * rows;
        const uint64_t* prev = col - rows;
        // Pascal's rule down the column: C(v, k) = C(v-1, k-1) + C(v-1, k).
        for (int32_t v = 1; v < rows; ++v) {
            // A saturated term makes the sum saturated, so the sentinel spreads down the column
            // and into every later column.
            if (prev[v - 1] == kBinomialOverflow || col[v - 1] == kBinomialOverflow) col[v] = kBinomialOverflow;
            else col[v] = saturatingAdd(prev[v - 1], col[v - 1]);
        }
    }
    table.rows = rows;
    table.columns = columns;
    table.data.swap(data);
}

int32_t binomialTableRows() { return table.rows; }
int32_t binomialTableColumns() { return table.columns; }

uint64_t binomial(int32_t n, int32_t k) {
    if (k < 0 || n < k) return 0;
    if (n < table.rows && k < table.columns) return table.data[static_cast<size_t>(k) * table.rows + n];
    // Outside the built table, each call recomputes the coefficient from scratch.
    return directBinomial(n, k);
}

const uint64_t* binomialColumn(int32_t k) {
    if (k < 0 || k >= table.columns) throw std::out_of_range("binomial table column not built");
    return table.data.data() + static_cast<size_t>(k) * table.rows;
}

uint64_t edgeIndex(int32_t a, int32_t b) {
    const int32_t lo = std::min(a, b), hi = std::max(a, b);
    // Independent of argument order; for {2, 4} the index is 2 + C(4, 2) = 8.
    return saturatingAdd(static_cast<uint64_t>(lo), binomial(hi, 2));
}

uint64_t triangleIndex(int32_t a, int32_t b, int32_t c) {
    int32_t v[3] = {a, b, c};
    std::sort(v, v + 3);
    return simplexIndex(v);
}

// Expects strictly increasing vertices and sums C(v_l, l + 1). For {0, 2, 4}: 0 + C(2, 2) + C(4,
// 3) = 0 + 1 + 4 = 5.
uint64_t simplexIndex(std::span<const int32_t> sorted_vertices) {
    uint64_t index = 0;
    for (size_t l = 0; l < sorted_vertices.size(); ++l) {
        const uint64_t c = binomial(sorted_vertices[l], static_cast<int32_t>(l + 1));
        if (c == kBinomialOverflow) return kBinomialOverflow;
        index = saturatingAdd(index, c);
    }
    return index;
}

}  // namespace kavil::persistence

namespace kavil::persistence {

// Inverts simplexIndex greedily from the largest vertex down. For index 5, k = 3, n = 5: v = 4
// (C(4, 3) = 4), rest 1; then v = 2 (C(2, 2) = 1), rest 0; then v = 0, giving {0, 2, 4}.
void decodeSimplexIndex(uint64_t index, int32_t k, int32_t n, int32_t* out) {
    uint64_t rest = index;
    int32_t hi = n - 1;
    for (int32_t i = k; i >= 1; --i) {
        // Largest v <= hi with C(v, i) <= rest.
        int32_t lo = 0, top = hi;
        while (top > lo) {
            // Rounding mid up ensures that lo = mid always moves lo forward, so the search ends.
            const int32_t mid = lo + (top - lo + 1) / 2;
            if (rest >= binomial(mid, i)) lo = mid;
            else top = mid - 1;
        }
        out[i - 1] = lo;
        rest -= binomial(lo, i);
        hi = lo - 1;
    }
}

}  // namespace kavil::persistence
