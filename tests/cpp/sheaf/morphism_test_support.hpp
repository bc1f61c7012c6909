#pragma once
// Small builders and a dense reference for the morphism tests.
#include <cstdint>
#include <random>
#include <vector>

#include "core/memory_limit_override.hpp"
#include "kavil/sheaf/sparse_morphism.hpp"

namespace kavil::sheaf::morphism::testing {

// The allocation guard's memory limit for one scope; the real one after.
using kavil::ScopedMemoryLimit;

// A to x from morphism from dense rows; zeros are not stored.
inline SparseMorphism fromDense(int32_t from, const std::vector<std::vector<float>>& rows) {
    SparseMorphism m;
    m.from_dim = from;
    m.to_dim = static_cast<int32_t>(rows.size());
    m.row_ptr.push_back(0);
    for (const auto& row : rows) {
        for (int32_t j = 0; j < from; ++j)
            if (row[j] != 0.0f) {
                m.col_idx.push_back(j);
                m.values.push_back(row[j]);
            }
        m.row_ptr.push_back(static_cast<int32_t>(m.values.size()));
    }
    return m;
}

// Random CSR with 0..maxRow entries a row, columns unsorted and repeated,
// values drawn by `draw`.
template <typename Draw>
SparseMorphism randomMorphism(std::mt19937& rng, int32_t from, int32_t to, int32_t maxRow, Draw draw) {
    SparseMorphism m;
    m.from_dim = from;
    m.to_dim = to;
    m.row_ptr.push_back(0);
    std::uniform_int_distribution<int32_t> len(0, maxRow);
    std::uniform_int_distribution<int32_t> col(0, from - 1);
    for (int32_t r = 0; r < to; ++r) {
        const int32_t n = from > 0 ? len(rng) : 0;
        for (int32_t k = 0; k < n; ++k) {
            m.col_idx.push_back(col(rng));
            m.values.push_back(draw(rng));
        }
        m.row_ptr.push_back(static_cast<int32_t>(m.values.size()));
    }
    return m;
}

}  // namespace kavil::sheaf::morphism::testing
