// The tile scans and the manhattan and cosine tiles of the neighbour search
// for three instruction sets.  The SSE2 copy is the x86-64 baseline; the AVX2
// and AVX-512 copies are compiled under target pragmas and picked with the
// lane width of the distance tiles, only on a processor that runs them.  The
// scans differ only in how many values one comparison passes over, the tiles
// only in how many pairs one instruction serves: the result is the same.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "kavil/algorithms/knn.hpp"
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
    static V sqrt(V a) { return _mm_sqrt_ps(a); }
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
    static V sqrt(V a) { return _mm_sqrt_pd(a); }
};

#include "knn_simd_body.inc"

}  // namespace sse2

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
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
    static V sqrt(V a) { return _mm256_sqrt_ps(a); }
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
    static V sqrt(V a) { return _mm256_sqrt_pd(a); }
};

#include "knn_simd_body.inc"

}  // namespace avx2
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
// GCC 12's AVX-512 headers start some results from an undefined register and
// warn about it; the intrinsics themselves are sound.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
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
    static V sqrt(V a) { return _mm512_sqrt_ps(a); }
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
    static V sqrt(V a) { return _mm512_sqrt_pd(a); }
};

#include "knn_simd_body.inc"

}  // namespace avx512
#pragma GCC diagnostic pop
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

lanes::Isa resolve(lanes::Isa isa) {
    return isa == lanes::Isa::Best || !lanes::isaSupported(isa) ? lanes::detectIsa() : isa;
}

}  // namespace

template <>
const SimdKernels<float>& simdKernels<float>(lanes::Isa isa) {
    static const SimdKernels<float> table[] = {
        {sse2::OpsF::kWidth, sse2::scanRowsF, sse2::scanBothF, sse2::manhattanF, sse2::cosineF},
        {avx2::OpsF::kWidth, avx2::scanRowsF, avx2::scanBothF, avx2::manhattanF, avx2::cosineF},
        {avx512::OpsF::kWidth, avx512::scanRowsF, avx512::scanBothF, avx512::manhattanF, avx512::cosineF}};
    return table[static_cast<int>(resolve(isa))];
}

template <>
const SimdKernels<double>& simdKernels<double>(lanes::Isa isa) {
    static const SimdKernels<double> table[] = {
        {sse2::OpsD::kWidth, sse2::scanRowsD, sse2::scanBothD, sse2::manhattanD, sse2::cosineD},
        {avx2::OpsD::kWidth, avx2::scanRowsD, avx2::scanBothD, avx2::manhattanD, avx2::cosineD},
        {avx512::OpsD::kWidth, avx512::scanRowsD, avx512::scanBothD, avx512::manhattanD, avx512::cosineD}};
    return table[static_cast<int>(resolve(isa))];
}

}  // namespace kavil::algorithms::knn_detail
