/*
 * Applies neural-network activations to a double array in place. Relu, sigmoid and tanh forward to
 * the shared vector table. Batch norm runs its own SSE2 loop, and softmax uses the table's max,
 * sum and scale kernels around a scalar exp loop.
 */
#include "kavil/simd_nn/simd_nn.hpp"

#include <emmintrin.h>

#include <cmath>

#include "kavil/vector_ops/vector_ops.hpp"

namespace kavil::simd_nn {

using vector_ops::getVectorOps;

void simdRelu(double* data, size_t n) { getVectorOps().reluF64(data, n); }

void simdSigmoid(double* data, size_t n) { getVectorOps().sigmoidF64(data, n); }

void simdTanh(double* data, size_t n) { getVectorOps().tanhF64(data, n); }

void simdBatchNorm(double* data, size_t n, double mean, double std_inv) {
    // Two lanes per operation: each element is its own subtraction then
    // multiplication, so the result equals the plain loop bit for bit.
    const __m128d m = _mm_set1_pd(mean);
    const __m128d s = _mm_set1_pd(std_inv);
    auto two = [&](size_t i) { _mm_storeu_pd(data + i, _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(data + i), m), s)); };
    size_t i = 0;
    // Eight elements per pass, then four, then single elements; for example n = 11 takes one pass
    // of eight and then three scalar steps.
    for (; i + 8 <= n; i += 8) {
        two(i);
        two(i + 2);
        two(i + 4);
        two(i + 6);
    }
    for (; i + 4 <= n; i += 4) {
        two(i);
        two(i + 2);
    }
    for (; i < n; ++i) data[i] = (data[i] - mean) * std_inv;
}

void simdSoftmax(double* data, size_t n) {
    if (n == 0) return;
    const auto& ops = getVectorOps();
    // Subtracting the maximum keeps every exp at most 1 and makes the largest term exactly 1, so
    // the sum is at least 1 for finite input.
    const double m = ops.maxF64(data, n);
    for (size_t i = 0; i < n; ++i) data[i] = std::exp(data[i] - m);
    const double s = ops.sumF64(data, n);
    ops.scaleF64(data, 1.0 / s, n);
}

}  // namespace kavil::simd_nn
