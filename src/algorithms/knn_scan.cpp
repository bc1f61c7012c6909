// The tile scans of the neighbour search for three instruction sets.  The
// SSE2 copy is the x86-64 baseline; the AVX2 and AVX-512 copies are compiled
// under target pragmas and picked with the lane width of the distance tiles,
// only on a processor that runs them.  They differ only in how many values
// one comparison passes over; the candidates offered, and so the result, are
// the same.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "knn_select.hpp"

namespace kavil::algorithms::knn_detail {

namespace sse2 {

struct OpsF {
    using T = float;
    using V = __m128;
    using M = __m128;
    static constexpr size_t kWidth = 4;
    static V load(const T* p) { return _mm_loadu_ps(p); }
    static V set1(T x) { return _mm_set1_ps(x); }
    static M le(V a, V b) { return _mm_cmple_ps(a, b); }
    static uint64_t bits(M m) { return static_cast<uint64_t>(_mm_movemask_ps(m)); }
};

struct OpsD {
    using T = double;
    using V = __m128d;
    using M = __m128d;
    static constexpr size_t kWidth = 2;
    static V load(const T* p) { return _mm_loadu_pd(p); }
    static V set1(T x) { return _mm_set1_pd(x); }
    static M le(V a, V b) { return _mm_cmple_pd(a, b); }
    static uint64_t bits(M m) { return static_cast<uint64_t>(_mm_movemask_pd(m)); }
};

#include "knn_scan_body.inc"

}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {

struct OpsF {
    using T = float;
    using V = __m256;
    using M = __m256;
    static constexpr size_t kWidth = 8;
    static V load(const T* p) { return _mm256_loadu_ps(p); }
    static V set1(T x) { return _mm256_set1_ps(x); }
    static M le(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static uint64_t bits(M m) { return static_cast<uint64_t>(_mm256_movemask_ps(m)); }
};

struct OpsD {
    using T = double;
    using V = __m256d;
    using M = __m256d;
    static constexpr size_t kWidth = 4;
    static V load(const T* p) { return _mm256_loadu_pd(p); }
    static V set1(T x) { return _mm256_set1_pd(x); }
    static M le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static uint64_t bits(M m) { return static_cast<uint64_t>(_mm256_movemask_pd(m)); }
};

#include "knn_scan_body.inc"

}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {

struct OpsF {
    using T = float;
    using V = __m512;
    using M = __mmask16;
    static constexpr size_t kWidth = 16;
    static V load(const T* p) { return _mm512_loadu_ps(p); }
    static V set1(T x) { return _mm512_set1_ps(x); }
    static M le(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static uint64_t bits(M m) { return static_cast<uint64_t>(m); }
};

struct OpsD {
    using T = double;
    using V = __m512d;
    using M = __mmask8;
    static constexpr size_t kWidth = 8;
    static V load(const T* p) { return _mm512_loadu_pd(p); }
    static V set1(T x) { return _mm512_set1_pd(x); }
    static M le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static uint64_t bits(M m) { return static_cast<uint64_t>(m); }
};

#include "knn_scan_body.inc"

}  // namespace avx512
#pragma GCC pop_options

namespace {

lanes::Isa resolve(lanes::Isa isa) {
    return isa == lanes::Isa::Best || !lanes::isaSupported(isa) ? lanes::detectIsa() : isa;
}

}  // namespace

template <>
const ScanKernels<float>& scanKernels<float>(lanes::Isa isa) {
    static const ScanKernels<float> table[] = {
        {sse2::scanRowsF, sse2::scanBothF}, {avx2::scanRowsF, avx2::scanBothF}, {avx512::scanRowsF, avx512::scanBothF}};
    return table[static_cast<int>(resolve(isa))];
}

template <>
const ScanKernels<double>& scanKernels<double>(lanes::Isa isa) {
    static const ScanKernels<double> table[] = {
        {sse2::scanRowsD, sse2::scanBothD}, {avx2::scanRowsD, avx2::scanBothD}, {avx512::scanRowsD, avx512::scanBothD}};
    return table[static_cast<int>(resolve(isa))];
}

}  // namespace kavil::algorithms::knn_detail
