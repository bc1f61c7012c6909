#pragma once
// Element-wise neural-network primitives that overwrite n contiguous float64
// values.  None allocates or fails; infinities and NaN propagate as the
// arithmetic gives them.
#include <cstddef>

namespace kavil::simd_nn {

void simdRelu(double* data, size_t n);
void simdSigmoid(double* data, size_t n);
void simdTanh(double* data, size_t n);
// data[i] = (data[i] - mean) * std_inv, rounded after each operation.
void simdBatchNorm(double* data, size_t n, double mean, double std_inv);
// One softmax over all n values, shifted by their maximum.
void simdSoftmax(double* data, size_t n);

}  // namespace kavil::simd_nn
