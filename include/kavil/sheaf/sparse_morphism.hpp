#pragma once
// A linear map between two stalks, stored as a to_dim x from_dim matrix in
// compressed sparse row form.  The record may be filled field by field in
// any order; every operation judges it with validate() first.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavil::sheaf::morphism {

struct SparseMorphism {
    int32_t from_dim = 0;
    int32_t to_dim = 0;
    std::vector<int32_t> row_ptr;  // to_dim + 1 offsets into col_idx and values
    std::vector<int32_t> col_idx;  // column of each entry; unsorted and repeated columns allowed
    std::vector<float> values;

    // Throws on the first broken rule: std::invalid_argument, or
    // std::length_error when nnz exceeds the int32 range.
    void validate() const;

    // Replaces `output` with the to_dim row sums of value x input[column],
    // each row summed in position order in single precision.  `input` may be
    // longer than from_dim.
    void apply(const std::vector<float>& input, std::vector<float>& output) const;

    // The same sums through raw pointers, bit for bit: the caller provides
    // from_dim readable and to_dim writable floats.  Allocates nothing.
    void applySimd(const float* input, float* output) const;

    // The input length check shared by both forms.
    void checkInputLength(size_t inputSize) const;
};

// applySimd on a vector: validation, the input length check, then to_dim
// outputs written into a new vector (a null input pointer when `input` is empty).
std::vector<float> applySimdToVector(const SparseMorphism& morphism, const std::vector<float>& input);

}  // namespace kavil::sheaf::morphism
