// The lane engine for three instruction sets.  The SSE2 copy is the x86-64
// baseline; the AVX2 and AVX-512 copies are compiled under target pragmas and
// only called after the processor says it runs them.  All three give the same
// bits (tests compare them), since each lane performs the pair kernel's own
// operations in its own order and the build never contracts into FMA.
#include <immintrin.h>

#include <cstddef>
#include <limits>

#include "kavil/algorithms/distance_kernels.hpp"
#include "kavil/algorithms/distance_lanes.hpp"

namespace kavil::algorithms::lanes {

namespace sse2 {

struct OpsF {
    using T = float;
    using V = __m128;
    using M = __m128;
    static constexpr size_t kWidth = 4;
    static constexpr int kRows = 4;
    static V zero() { return _mm_setzero_ps(); }
    static V set1(T x) { return _mm_set1_ps(x); }
    static V load(const T* p) { return _mm_loadu_ps(p); }
    static void store(T* p, V v) { _mm_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V div(V a, V b) { return _mm_div_ps(a, b); }
    static V sqrt(V a) { return _mm_sqrt_ps(a); }
    static V abs(V a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static V maxFirst(V a, V b) { return _mm_max_ps(a, b); }  // a > b ? a : b
    static V minFirst(V a, V b) { return _mm_min_ps(a, b); }  // a < b ? a : b
    static M noMask() { return _mm_setzero_ps(); }
    static M eqZero(V a) { return _mm_cmpeq_ps(a, _mm_setzero_ps()); }
    static M orMask(M a, M b) { return _mm_or_ps(a, b); }
    static V select(M m, V t, V f) { return _mm_or_ps(_mm_and_ps(m, t), _mm_andnot_ps(m, f)); }
    static M notFinite(V a) { return _mm_cmpnle_ps(abs(a), _mm_set1_ps(std::numeric_limits<T>::max())); }
    static bool any(M m) { return _mm_movemask_ps(m) != 0; }
};

struct OpsD {
    using T = double;
    using V = __m128d;
    using M = __m128d;
    static constexpr size_t kWidth = 2;
    static constexpr int kRows = 4;
    static V zero() { return _mm_setzero_pd(); }
    static V set1(T x) { return _mm_set1_pd(x); }
    static V load(const T* p) { return _mm_loadu_pd(p); }
    static void store(T* p, V v) { _mm_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V div(V a, V b) { return _mm_div_pd(a, b); }
    static V sqrt(V a) { return _mm_sqrt_pd(a); }
    static V abs(V a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static V maxFirst(V a, V b) { return _mm_max_pd(a, b); }
    static V minFirst(V a, V b) { return _mm_min_pd(a, b); }
    static M noMask() { return _mm_setzero_pd(); }
    static M eqZero(V a) { return _mm_cmpeq_pd(a, _mm_setzero_pd()); }
    static M orMask(M a, M b) { return _mm_or_pd(a, b); }
    static V select(M m, V t, V f) { return _mm_or_pd(_mm_and_pd(m, t), _mm_andnot_pd(m, f)); }
    static M notFinite(V a) { return _mm_cmpnle_pd(abs(a), _mm_set1_pd(std::numeric_limits<T>::max())); }
    static bool any(M m) { return _mm_movemask_pd(m) != 0; }
};

#include "distance_lanes_body.inc"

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
    static constexpr int kRows = 4;
    static V zero() { return _mm256_setzero_ps(); }
    static V set1(T x) { return _mm256_set1_ps(x); }
    static V load(const T* p) { return _mm256_loadu_ps(p); }
    static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V div(V a, V b) { return _mm256_div_ps(a, b); }
    static V sqrt(V a) { return _mm256_sqrt_ps(a); }
    static V abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static V maxFirst(V a, V b) { return _mm256_max_ps(a, b); }
    static V minFirst(V a, V b) { return _mm256_min_ps(a, b); }
    static M noMask() { return _mm256_setzero_ps(); }
    static M eqZero(V a) { return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_EQ_OQ); }
    static M orMask(M a, M b) { return _mm256_or_ps(a, b); }
    static V select(M m, V t, V f) { return _mm256_blendv_ps(f, t, m); }
    static M notFinite(V a) {
        return _mm256_cmp_ps(abs(a), _mm256_set1_ps(std::numeric_limits<T>::max()), _CMP_NLE_UQ);
    }
    static bool any(M m) { return _mm256_movemask_ps(m) != 0; }
};

struct OpsD {
    using T = double;
    using V = __m256d;
    using M = __m256d;
    static constexpr size_t kWidth = 4;
    static constexpr int kRows = 4;
    static V zero() { return _mm256_setzero_pd(); }
    static V set1(T x) { return _mm256_set1_pd(x); }
    static V load(const T* p) { return _mm256_loadu_pd(p); }
    static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    static V sqrt(V a) { return _mm256_sqrt_pd(a); }
    static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static V maxFirst(V a, V b) { return _mm256_max_pd(a, b); }
    static V minFirst(V a, V b) { return _mm256_min_pd(a, b); }
    static M noMask() { return _mm256_setzero_pd(); }
    static M eqZero(V a) { return _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ); }
    static M orMask(M a, M b) { return _mm256_or_pd(a, b); }
    static V select(M m, V t, V f) { return _mm256_blendv_pd(f, t, m); }
    static M notFinite(V a) {
        return _mm256_cmp_pd(abs(a), _mm256_set1_pd(std::numeric_limits<T>::max()), _CMP_NLE_UQ);
    }
    static bool any(M m) { return _mm256_movemask_pd(m) != 0; }
};

#include "distance_lanes_body.inc"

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
    static constexpr int kRows = 8;  // 32 registers
    static V zero() { return _mm512_setzero_ps(); }
    static V set1(T x) { return _mm512_set1_ps(x); }
    static V load(const T* p) { return _mm512_loadu_ps(p); }
    static void store(T* p, V v) { _mm512_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V div(V a, V b) { return _mm512_div_ps(a, b); }
    static V sqrt(V a) { return _mm512_sqrt_ps(a); }
    static V abs(V a) { return _mm512_abs_ps(a); }
    static V maxFirst(V a, V b) { return _mm512_max_ps(a, b); }
    static V minFirst(V a, V b) { return _mm512_min_ps(a, b); }
    static M noMask() { return 0; }
    static M eqZero(V a) { return _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_EQ_OQ); }
    static M orMask(M a, M b) { return static_cast<M>(a | b); }
    static V select(M m, V t, V f) { return _mm512_mask_blend_ps(m, f, t); }
    static M notFinite(V a) {
        return _mm512_cmp_ps_mask(abs(a), _mm512_set1_ps(std::numeric_limits<T>::max()), _CMP_NLE_UQ);
    }
    static bool any(M m) { return m != 0; }
};

struct OpsD {
    using T = double;
    using V = __m512d;
    using M = __mmask8;
    static constexpr size_t kWidth = 8;
    static constexpr int kRows = 8;
    static V zero() { return _mm512_setzero_pd(); }
    static V set1(T x) { return _mm512_set1_pd(x); }
    static V load(const T* p) { return _mm512_loadu_pd(p); }
    static void store(T* p, V v) { _mm512_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    static V sqrt(V a) { return _mm512_sqrt_pd(a); }
    static V abs(V a) { return _mm512_abs_pd(a); }
    static V maxFirst(V a, V b) { return _mm512_max_pd(a, b); }
    static V minFirst(V a, V b) { return _mm512_min_pd(a, b); }
    static M noMask() { return 0; }
    static M eqZero(V a) { return _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_EQ_OQ); }
    static M orMask(M a, M b) { return static_cast<M>(a | b); }
    static V select(M m, V t, V f) { return _mm512_mask_blend_pd(m, f, t); }
    static M notFinite(V a) {
        return _mm512_cmp_pd_mask(abs(a), _mm512_set1_pd(std::numeric_limits<T>::max()), _CMP_NLE_UQ);
    }
    static bool any(M m) { return m != 0; }
};

#include "distance_lanes_body.inc"

}  // namespace avx512
#pragma GCC diagnostic pop
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

Isa detectIsa() {
    static const Isa best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return Isa::Avx512;
        if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
        return Isa::Sse2;
    }();
    return best;
}

bool isaSupported(Isa isa) {
    return isa == Isa::Best || static_cast<int>(isa) <= static_cast<int>(detectIsa());
}

template <>
const Kernels<float>& kernels<float>(Isa isa) {
    static const Kernels<float> table[] = {{Isa::Sse2, sse2::OpsF::kWidth, sse2::packF, sse2::tileF},
                                           {Isa::Avx2, avx2::OpsF::kWidth, avx2::packF, avx2::tileF},
                                           {Isa::Avx512, avx512::OpsF::kWidth, avx512::packF, avx512::tileF}};
    if (!isaSupported(isa) || isa == Isa::Best) isa = detectIsa();
    return table[static_cast<int>(isa)];
}

template <>
const Kernels<double>& kernels<double>(Isa isa) {
    static const Kernels<double> table[] = {{Isa::Sse2, sse2::OpsD::kWidth, sse2::packD, sse2::tileD},
                                            {Isa::Avx2, avx2::OpsD::kWidth, avx2::packD, avx2::tileD},
                                            {Isa::Avx512, avx512::OpsD::kWidth, avx512::packD, avx512::tileD}};
    if (!isaSupported(isa) || isa == Isa::Best) isa = detectIsa();
    return table[static_cast<int>(isa)];
}

}  // namespace kavil::algorithms::lanes
