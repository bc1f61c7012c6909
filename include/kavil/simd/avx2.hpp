/*
 * Ops<T> wraps each intrinsic behind one name, so a kernel template written over T builds for
 * float or double alike. V is a data register and M a comparison mask held in the same register
 * type. eq, le and notFinite set every bit of a true lane and clear a false one; orMask merges
 * masks, select blends by them and bits packs them into an integer.
 */
#pragma once
// AVX2 register operations for float and double, under the AVX2 target: the
// names and lane results of sse2.hpp, eight floats or four doubles at a time.
// Kernels that use them open KAVIL_AVX2_BEGIN ... KAVIL_AVX2_END around their
// own code and call it only where the processor runs AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "kavil/simd/target.hpp"

#define KAVIL_AVX2_BEGIN KAVIL_SIMD_TARGET_BEGIN("avx2")
#define KAVIL_AVX2_END KAVIL_SIMD_TARGET_END

KAVIL_AVX2_BEGIN
namespace kavil::simd::avx2 {

// Declared only, so Ops of any type other than float or double fails to compile.
template <typename T>
struct Ops;

template <>
struct Ops<float> {
    using T = float;
    using V = __m256;
    using M = __m256;
    // 256-bit registers hold 256 / 32 = 8 floats.
    static constexpr size_t kLanes = 8;
    static constexpr int kRegisters = 16;
    static V zero() { return _mm256_setzero_ps(); }
    static V set1(T x) { return _mm256_set1_ps(x); }
    // Unaligned load: p needs kLanes readable elements but no particular alignment; store has the
    // same rule.
    static V load(const T* p) { return _mm256_loadu_ps(p); }
    static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V div(V a, V b) { return _mm256_div_ps(a, b); }
    static V sqrt(V a) { return _mm256_sqrt_ps(a); }
    // Clears only the sign bit, so -3.5 gives 3.5 and a NaN keeps its payload.
    static V abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static V neg(V a) { return _mm256_xor_ps(_mm256_set1_ps(-0.0f), a); }
    // When either lane is NaN, the lane of b is returned; max behaves the same way.
    static V min(V a, V b) { return _mm256_min_ps(a, b); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
    static M eq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static M le(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    // Unordered not-less-or-equal: |a| > max is true for infinity, and any NaN compares true, so
    // both count as not finite.
    static M notFinite(V a) {
        return _mm256_cmp_ps(abs(a), _mm256_set1_ps(std::numeric_limits<T>::max()), _CMP_NLE_UQ);
    }
    static M noMask() { return _mm256_setzero_ps(); }
    static M orMask(M a, M b) { return _mm256_or_ps(a, b); }
    // blendv takes t where the mask lane's top bit is set and f elsewhere, hence the swapped
    // argument order.
    static V select(M m, V t, V f) { return _mm256_blendv_ps(f, t, m); }
    // Bit i is the sign bit of lane i, so lanes 0 and 3 true give 9; the double version yields
    // four bits.
    static uint64_t bits(M m) { return static_cast<uint64_t>(_mm256_movemask_ps(m)); }
};

template <>
struct Ops<double> {
    using T = double;
    using V = __m256d;
    using M = __m256d;
    static constexpr size_t kLanes = 4;
    static constexpr int kRegisters = 16;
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
    static V neg(V a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a); }
    static V min(V a, V b) { return _mm256_min_pd(a, b); }
    static V max(V a, V b) { return _mm256_max_pd(a, b); }
    static M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static M le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static M notFinite(V a) {
        return _mm256_cmp_pd(abs(a), _mm256_set1_pd(std::numeric_limits<T>::max()), _CMP_NLE_UQ);
    }
    static M noMask() { return _mm256_setzero_pd(); }
    static M orMask(M a, M b) { return _mm256_or_pd(a, b); }
    static V select(M m, V t, V f) { return _mm256_blendv_pd(f, t, m); }
    static uint64_t bits(M m) { return static_cast<uint64_t>(_mm256_movemask_pd(m)); }
};

}  // namespace kavil::simd::avx2
KAVIL_AVX2_END
