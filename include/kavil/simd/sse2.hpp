#pragma once
// SSE2 register operations for float and double, the x86-64 baseline: every
// processor runs them, so they need no target region.  Include this header
// at file scope, outside any target region, so that its functions are never
// compiled for a wider instruction set.
//
// The operations of the three instruction sets (sse2.hpp, avx2.hpp,
// avx512.hpp) have the same names and, lane by lane, the same results, so
// one kernel body instantiated on each gives the same bits; only SSE2 adds
// two-float loads and stores, for tails.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace kavil::simd::sse2 {

template <typename T>
struct Ops;

template <>
struct Ops<float> {
    using T = float;
    using V = __m128;
    using M = __m128;  // a comparison's lanes: all ones or all zeros
    static constexpr size_t kLanes = 4;
    static constexpr int kRegisters = 16;
    static V zero() { return _mm_setzero_ps(); }
    static V set1(T x) { return _mm_set1_ps(x); }
    static V load(const T* p) { return _mm_loadu_ps(p); }
    static void store(T* p, V v) { _mm_storeu_ps(p, v); }
    // Two elements through the low half of a register (movq, through the
    // intrinsics' unaligned 64-bit types).
    static V load2(const T* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
    static void store2(T* p, V v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v)); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V div(V a, V b) { return _mm_div_ps(a, b); }
    static V sqrt(V a) { return _mm_sqrt_ps(a); }
    // Sign-bit operations, so NaN payloads and zeros keep their bits.
    static V abs(V a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static V neg(V a) { return _mm_xor_ps(_mm_set1_ps(-0.0f), a); }
    // minps/maxps return the second operand unless the comparison holds:
    // exactly `a < b ? a : b` and `a > b ? a : b`, NaN and signed zeros included.
    static V min(V a, V b) { return _mm_min_ps(a, b); }
    static V max(V a, V b) { return _mm_max_ps(a, b); }
    static M eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
    static M le(V a, V b) { return _mm_cmple_ps(a, b); }
    // Infinite or NaN.
    static M notFinite(V a) { return _mm_cmpnle_ps(abs(a), _mm_set1_ps(std::numeric_limits<T>::max())); }
    static M noMask() { return _mm_setzero_ps(); }
    static M orMask(M a, M b) { return _mm_or_ps(a, b); }
    // t where m is set, f elsewhere.
    static V select(M m, V t, V f) { return _mm_or_ps(_mm_and_ps(m, t), _mm_andnot_ps(m, f)); }
    // Bit l set when lane l of m is.
    static uint64_t bits(M m) { return static_cast<uint64_t>(_mm_movemask_ps(m)); }
};

template <>
struct Ops<double> {
    using T = double;
    using V = __m128d;
    using M = __m128d;
    static constexpr size_t kLanes = 2;
    static constexpr int kRegisters = 16;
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
    static V neg(V a) { return _mm_xor_pd(_mm_set1_pd(-0.0), a); }
    static V min(V a, V b) { return _mm_min_pd(a, b); }
    static V max(V a, V b) { return _mm_max_pd(a, b); }
    static M eq(V a, V b) { return _mm_cmpeq_pd(a, b); }
    static M le(V a, V b) { return _mm_cmple_pd(a, b); }
    static M notFinite(V a) { return _mm_cmpnle_pd(abs(a), _mm_set1_pd(std::numeric_limits<T>::max())); }
    static M noMask() { return _mm_setzero_pd(); }
    static M orMask(M a, M b) { return _mm_or_pd(a, b); }
    static V select(M m, V t, V f) { return _mm_or_pd(_mm_and_pd(m, t), _mm_andnot_pd(m, f)); }
    static uint64_t bits(M m) { return static_cast<uint64_t>(_mm_movemask_pd(m)); }
};

}  // namespace kavil::simd::sse2
