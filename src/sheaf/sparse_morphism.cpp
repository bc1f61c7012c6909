// Validation and application of CSR stalk morphisms.
#include "kavil/sheaf/sparse_morphism.hpp"

#include <limits>
#include <stdexcept>

namespace kavil::sheaf::morphism {

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// Row i's sum, added strictly in position order.  Both application forms
// use it, which is what keeps them bit-identical.
inline float rowSum(const int32_t* cols, const float* vals, int32_t start, int32_t end, const float* input) {
    float sum = 0.0f;
    int32_t k = start;
    // Four products per step, still added one after another.
    for (; k + 4 <= end; k += 4) {
        const float p0 = vals[k] * input[cols[k]];
        const float p1 = vals[k + 1] * input[cols[k + 1]];
        const float p2 = vals[k + 2] * input[cols[k + 2]];
        const float p3 = vals[k + 3] * input[cols[k + 3]];
        sum = sum + p0;
        sum = sum + p1;
        sum = sum + p2;
        sum = sum + p3;
    }
    for (; k < end; ++k) sum = sum + vals[k] * input[cols[k]];
    return sum;
}

// applySimd after validation.
void applyValidated(const SparseMorphism& m, const float* input, float* output) {
    if (m.to_dim > 0 && (input == nullptr || output == nullptr))
        throw std::invalid_argument("SparseMorphism SIMD input and output pointers must be non-null");
    for (int32_t i = 0; i < m.to_dim; ++i)
        output[i] = rowSum(m.col_idx.data(), m.values.data(), m.row_ptr[i], m.row_ptr[i + 1], input);
}

// The checks of validate() that do not depend on the rows.
void checkShape(const SparseMorphism& m) {
    if (m.from_dim < 0 || m.to_dim < 0) throw std::invalid_argument("SparseMorphism dimensions must be non-negative");
    // to_dim + 1 is taken in int32, so to_dim = INT32_MAX can never match.
    if (m.to_dim == kInt32Max || m.row_ptr.size() != static_cast<size_t>(m.to_dim) + 1)
        throw std::invalid_argument("SparseMorphism row_ptr size must equal to_dim + 1");
    if (m.col_idx.size() != m.values.size())
        throw std::invalid_argument("SparseMorphism col_idx and values sizes differ");
    if (m.row_ptr.front() != 0) throw std::invalid_argument("SparseMorphism row_ptr endpoints are inconsistent");
    if (m.values.size() > static_cast<size_t>(kInt32Max))
        throw std::length_error("SparseMorphism nnz exceeds int range");
    if (m.row_ptr.back() != static_cast<int32_t>(m.values.size()))
        throw std::invalid_argument("SparseMorphism row_ptr endpoints are inconsistent");
}

// Row i's offsets and columns; checkShape must have passed.
void checkRow(const SparseMorphism& m, int32_t i) {
    const int32_t nnz = static_cast<int32_t>(m.values.size());
    const int32_t start = m.row_ptr[i];
    const int32_t end = m.row_ptr[i + 1];
    if (start > end || start < 0 || end > nnz)
        throw std::invalid_argument("SparseMorphism row_ptr must be monotonic and in range");
    for (int32_t k = start; k < end; ++k)
        if (m.col_idx[k] < 0 || m.col_idx[k] >= m.from_dim)
            throw std::invalid_argument("SparseMorphism column index is out of range");
}

// validate(), the length check and the row sums in one pass over the
// entries: each row is checked just before it is summed, while its columns
// are in cache.  The errors are validate()'s, in its order, and come before
// anything reaches the caller.
std::vector<float> checkedRowSums(const SparseMorphism& m, const std::vector<float>& input) {
    checkShape(m);
    if (input.size() < static_cast<size_t>(m.from_dim)) {
        // A broken row still takes precedence over a short input.
        for (int32_t i = 0; i < m.to_dim; ++i) checkRow(m, i);
        m.checkInputLength(input.size());
    }
    std::vector<float> output(static_cast<size_t>(m.to_dim));
    for (int32_t i = 0; i < m.to_dim; ++i) {
        checkRow(m, i);
        output[i] = rowSum(m.col_idx.data(), m.values.data(), m.row_ptr[i], m.row_ptr[i + 1], input.data());
    }
    return output;
}

}  // namespace

void SparseMorphism::validate() const {
    checkShape(*this);
    for (int32_t i = 0; i < to_dim; ++i) checkRow(*this, i);
}

void SparseMorphism::checkInputLength(size_t inputSize) const {
    if (inputSize < static_cast<size_t>(from_dim))
        throw std::invalid_argument("SparseMorphism input is smaller than from_dim");
}

void SparseMorphism::apply(const std::vector<float>& input, std::vector<float>& output) const {
    output = checkedRowSums(*this, input);
}

void SparseMorphism::applySimd(const float* input, float* output) const {
    validate();
    applyValidated(*this, input, output);
}

std::vector<float> applySimdToVector(const SparseMorphism& morphism, const std::vector<float>& input) {
    if (!input.empty()) return checkedRowSums(morphism, input);  // applySimd's sums are apply's, bit for bit
    // An empty input reaches the pointer form as a null pointer, which it refuses where there are rows.
    morphism.validate();
    morphism.checkInputLength(0);
    std::vector<float> output(static_cast<size_t>(morphism.to_dim));
    applyValidated(morphism, nullptr, output.data());
    return output;
}

}  // namespace kavil::sheaf::morphism
