#pragma once
// AVX-512 register operations for float and double, under the AVX-512
// Foundation target: the names and lane results of sse2.hpp, sixteen floats
// or eight doubles at a time, comparisons into mask registers.  Kernels that
// use them open KAVIL_AVX512_BEGIN ... KAVIL_AVX512_END around their own code
// and call it only where the processor runs AVX-512F.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "kavil/simd/target.hpp"

// GCC 12's AVX-512 headers start some results from an undefined register and
// warn about it where they are inlined; the intrinsics themselves are sound.
#ifdef __clang__
#define KAVIL_AVX512_BEGIN                     \
    KAVIL_SIMD_TARGET_BEGIN("avx512f")         \
    KAVIL_SIMD_PRAGMA(GCC diagnostic push)     \
    KAVIL_SIMD_PRAGMA(GCC diagnostic ignored "-Wuninitialized")
#else
#define KAVIL_AVX512_BEGIN                                      \
    KAVIL_SIMD_TARGET_BEGIN("avx512f")                          \
    KAVIL_SIMD_PRAGMA(GCC diagnostic push)                      \
    KAVIL_SIMD_PRAGMA(GCC diagnostic ignored "-Wuninitialized") \
    KAVIL_SIMD_PRAGMA(GCC diagnostic ignored "-Wmaybe-uninitialized")
#endif
#define KAVIL_AVX512_END KAVIL_SIMD_PRAGMA(GCC diagnostic pop) KAVIL_SIMD_TARGET_END

KAVIL_AVX512_BEGIN
namespace kavil::simd::avx512 {

template <typename T>
struct Ops;

template <>
struct Ops<float> {
    using T = float;
    using V = __m512;
    using M = __mmask16;  // one bit per lane
    static constexpr size_t kLanes = 16;
    static constexpr int kRegisters = 32;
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
    static V neg(V a) {
        return _mm512_castsi512_ps(_mm512_xor_epi32(_mm512_set1_epi32(INT32_MIN), _mm512_castps_si512(a)));
    }
    static V min(V a, V b) { return _mm512_min_ps(a, b); }
    static V max(V a, V b) { return _mm512_max_ps(a, b); }
    static M eq(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
    static M le(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static M notFinite(V a) {
        return _mm512_cmp_ps_mask(abs(a), _mm512_set1_ps(std::numeric_limits<T>::max()), _CMP_NLE_UQ);
    }
    static M noMask() { return 0; }
    static M orMask(M a, M b) { return static_cast<M>(a | b); }
    static V select(M m, V t, V f) { return _mm512_mask_blend_ps(m, f, t); }
    static uint64_t bits(M m) { return static_cast<uint64_t>(m); }
};

template <>
struct Ops<double> {
    using T = double;
    using V = __m512d;
    using M = __mmask8;
    static constexpr size_t kLanes = 8;
    static constexpr int kRegisters = 32;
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
    static V neg(V a) {
        return _mm512_castsi512_pd(_mm512_xor_epi64(_mm512_set1_epi64(INT64_MIN), _mm512_castpd_si512(a)));
    }
    static V min(V a, V b) { return _mm512_min_pd(a, b); }
    static V max(V a, V b) { return _mm512_max_pd(a, b); }
    static M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static M le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static M notFinite(V a) {
        return _mm512_cmp_pd_mask(abs(a), _mm512_set1_pd(std::numeric_limits<T>::max()), _CMP_NLE_UQ);
    }
    static M noMask() { return 0; }
    static M orMask(M a, M b) { return static_cast<M>(a | b); }
    static V select(M m, V t, V f) { return _mm512_mask_blend_pd(m, f, t); }
    static uint64_t bits(M m) { return static_cast<uint64_t>(m); }
};

}  // namespace kavil::simd::avx512
KAVIL_AVX512_END
