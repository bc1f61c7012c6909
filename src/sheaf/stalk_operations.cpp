// Element-wise stalk operations.  Sums and scalings run four lanes at a time
// in SSE registers; each lane is the same single-precision operation as the
// scalar loop, so the results are identical.  Dot products and norms keep one
// sequential accumulator.
#include "kavil/sheaf/stalk_operations.hpp"

#include <xmmintrin.h>

#include <cmath>
#include <utility>

namespace kavil::sheaf::parallel {

namespace {

// Moves the finished values into result, which keeps its id.
void store(StalkData& result, std::vector<float>&& values) {
    result.dimension = static_cast<int32_t>(values.size());
    result.data = std::move(values);
}

}  // namespace

void SIMDStalkOperations::addStalks(const StalkData& a, const StalkData& b, StalkData& result) {
    const size_t n = std::min(a.validLength(), b.validLength());
    std::vector<float> sums(n);
    const float* pa = a.data.data();
    const float* pb = b.data.data();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(&sums[i], _mm_add_ps(_mm_loadu_ps(pa + i), _mm_loadu_ps(pb + i)));
    for (; i < n; ++i) sums[i] = pa[i] + pb[i];
    store(result, std::move(sums));
}

void SIMDStalkOperations::scaleStalk(const StalkData& stalk, float scalar, StalkData& result) {
    const size_t n = stalk.validLength();
    std::vector<float> scaled(n);
    const float* p = stalk.data.data();
    const __m128 s = _mm_set1_ps(scalar);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(&scaled[i], _mm_mul_ps(s, _mm_loadu_ps(p + i)));
    for (; i < n; ++i) scaled[i] = scalar * p[i];
    store(result, std::move(scaled));
}

float SIMDStalkOperations::dotProduct(const StalkData& a, const StalkData& b) {
    const size_t n = std::min(a.validLength(), b.validLength());
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += a.data[i] * b.data[i];
    return sum;
}

void SIMDStalkOperations::normalizeStalk(StalkData& stalk) {
    const size_t n = stalk.validLength();
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += stalk.data[i] * stalk.data[i];
    const float norm = std::sqrt(sum);
    if (norm > 1e-8f) scaleStalk(stalk, 1.0f / norm, stalk);
}

}  // namespace kavil::sheaf::parallel
