// SSE2 kernels of the vector table.  Only the x86-64 baseline is used, so
// the table is filled the same way on every machine.
//
// Bit-identity with the plain loop rests on three rules: element-wise vector
// steps run only when the written array overlaps no read array; reductions
// keep one scalar accumulator in index order; products and sums are rounded
// separately (the build disables contraction into fused multiply-add).
#include "kavil/vector_ops/vector_ops.hpp"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kavil/simd/sse2.hpp"

namespace kavil::vector_ops {
namespace {

// True when the first n elements of a and of b share any byte.
template <typename T, typename U>
inline bool overlaps(const T* a, const U* b, size_t n) {
    if (n == 0) return false;
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + n * sizeof(U) && pb < pa + n * sizeof(T);
}

// SSE2 register operations for one element type.
template <typename T>
using Sse = simd::sse2::Ops<T>;

// Four registers per step: 8 float64 or 16 float32 elements.
template <typename T>
inline constexpr size_t kStep = 4 * Sse<T>::kLanes;

// ---- element-wise kernels of two arrays: a[i] = f(a[i], b[i]) ----

template <typename T, typename VOp, typename SOp>
inline void binaryInPlace(T* a, const T* b, size_t n, VOp vop, SOp sop, bool pairStep) {
    using S = Sse<T>;
    constexpr size_t L = S::kLanes;
    size_t i = 0;
    if (!overlaps(a, b, n)) {
        if (n >= kStep<T>) {
            for (; i + kStep<T> <= n; i += kStep<T>) {
                const auto r0 = vop(S::load(a + i), S::load(b + i));
                const auto r1 = vop(S::load(a + i + L), S::load(b + i + L));
                const auto r2 = vop(S::load(a + i + 2 * L), S::load(b + i + 2 * L));
                const auto r3 = vop(S::load(a + i + 3 * L), S::load(b + i + 3 * L));
                S::store(a + i, r0);
                S::store(a + i + L, r1);
                S::store(a + i + 2 * L, r2);
                S::store(a + i + 3 * L, r3);
            }
        }
        if constexpr (std::is_same_v<T, float>) {
            if (pairStep)
                for (; i + 2 <= n; i += 2) S::store2(a + i, vop(S::load2(a + i), S::load2(b + i)));
        }
    }
    for (; i + 4 <= n; i += 4) {
        a[i] = sop(a[i], b[i]);
        a[i + 1] = sop(a[i + 1], b[i + 1]);
        a[i + 2] = sop(a[i + 2], b[i + 2]);
        a[i + 3] = sop(a[i + 3], b[i + 3]);
    }
    for (; i < n; ++i) a[i] = sop(a[i], b[i]);
}

template <typename T>
void addKernel(T* a, const T* b, size_t n) {
    binaryInPlace(a, b, n, [](auto x, auto y) { return Sse<T>::add(x, y); }, [](T x, T y) { return x + y; }, true);
}
template <typename T>
void subKernel(T* a, const T* b, size_t n) {
    binaryInPlace(a, b, n, [](auto x, auto y) { return Sse<T>::sub(x, y); }, [](T x, T y) { return x - y; }, true);
}
template <typename T>
void mulKernel(T* a, const T* b, size_t n) {
    binaryInPlace(a, b, n, [](auto x, auto y) { return Sse<T>::mul(x, y); }, [](T x, T y) { return x * y; }, true);
}
template <typename T>
void elementMinKernel(T* a, const T* b, size_t n) {
    binaryInPlace(a, b, n, [](auto x, auto y) { return Sse<T>::min(x, y); },
                  [](T x, T y) { return x < y ? x : y; }, false);
}
template <typename T>
void elementMaxKernel(T* a, const T* b, size_t n) {
    binaryInPlace(a, b, n, [](auto x, auto y) { return Sse<T>::max(x, y); },
                  [](T x, T y) { return x > y ? x : y; }, false);
}

// y[i] = alpha * x[i] + y[i]
template <typename T>
void axpyKernel(T alpha, const T* x, T* y, size_t n) {
    using S = Sse<T>;
    constexpr size_t L = S::kLanes;
    size_t i = 0;
    if (!overlaps(y, x, n) && n >= kStep<T>) {
        const auto va = S::set1(alpha);
        for (; i + kStep<T> <= n; i += kStep<T>)
            for (size_t r = 0; r < 4; ++r)
                S::store(y + i + r * L, S::add(S::mul(va, S::load(x + i + r * L)), S::load(y + i + r * L)));
    }
    for (; i + 4 <= n; i += 4) {
        y[i] = alpha * x[i] + y[i];
        y[i + 1] = alpha * x[i + 1] + y[i + 1];
        y[i + 2] = alpha * x[i + 2] + y[i + 2];
        y[i + 3] = alpha * x[i + 3] + y[i + 3];
    }
    for (; i < n; ++i) y[i] = alpha * x[i] + y[i];
}

// c[i] = a[i] * b[i] + c[i], the product rounded before the sum.
template <typename T>
void fmaKernel(const T* a, const T* b, T* c, size_t n) {
    using S = Sse<T>;
    constexpr size_t L = S::kLanes;
    size_t i = 0;
    if (!overlaps(c, a, n) && !overlaps(c, b, n)) {
        if (n >= kStep<T>) {
            for (; i + kStep<T> <= n; i += kStep<T>)
                for (size_t r = 0; r < 4; ++r) {
                    const size_t k = i + r * L;
                    S::store(c + k, S::add(S::mul(S::load(a + k), S::load(b + k)), S::load(c + k)));
                }
        }
        if constexpr (std::is_same_v<T, float>) {
            for (; i + 2 <= n; i += 2)
                S::store2(c + i, S::add(S::mul(S::load2(a + i), S::load2(b + i)), S::load2(c + i)));
        }
    }
    for (; i + 4 <= n; i += 4) {
        c[i] = a[i] * b[i] + c[i];
        c[i + 1] = a[i + 1] * b[i + 1] + c[i + 1];
        c[i + 2] = a[i + 2] * b[i + 2] + c[i + 2];
        c[i + 3] = a[i + 3] * b[i + 3] + c[i + 3];
    }
    for (; i < n; ++i) c[i] = a[i] * b[i] + c[i];
}

// ---- element-wise kernels of one array ----

template <typename T, typename VOp, typename SOp>
inline void unaryInPlace(T* a, size_t n, VOp vop, SOp sop) {
    using S = Sse<T>;
    constexpr size_t L = S::kLanes;
    size_t i = 0;
    if (n >= kStep<T>) {
        for (; i + kStep<T> <= n; i += kStep<T>) {
            S::store(a + i, vop(S::load(a + i)));
            S::store(a + i + L, vop(S::load(a + i + L)));
            S::store(a + i + 2 * L, vop(S::load(a + i + 2 * L)));
            S::store(a + i + 3 * L, vop(S::load(a + i + 3 * L)));
        }
    }
    for (; i + 4 <= n; i += 4) {
        a[i] = sop(a[i]);
        a[i + 1] = sop(a[i + 1]);
        a[i + 2] = sop(a[i + 2]);
        a[i + 3] = sop(a[i + 3]);
    }
    for (; i < n; ++i) a[i] = sop(a[i]);
}

// Sign-bit operations, so NaN payloads and zeros keep their bits.
template <typename T>
T clearSign(T x) {
    return std::copysign(x, T(1));
}
template <typename T>
T flipSign(T x) {
    return -x;
}

template <typename T>
void absKernel(T* a, size_t n) {
    unaryInPlace(a, n, [](auto v) { return Sse<T>::abs(v); }, [](T x) { return clearSign(x); });
}
template <typename T>
void negKernel(T* a, size_t n) {
    unaryInPlace(a, n, [](auto v) { return Sse<T>::neg(v); }, [](T x) { return flipSign(x); });
}
template <typename T>
void scaleKernel(T* a, T s, size_t n) {
    const auto vs = Sse<T>::set1(s);
    unaryInPlace(a, n, [vs](auto v) { return Sse<T>::mul(vs, v); }, [s](T x) { return s * x; });
}
template <typename T>
void sqrtKernel(T* a, size_t n) {
    unaryInPlace(a, n, [](auto v) { return Sse<T>::sqrt(v); }, [](T x) { return std::sqrt(x); });
}

template <typename T>
T reluScalar(T x) {
    return x < T(0) ? T(0) : x;
}
template <typename T>
T clampScalar(T x, T lo, T hi) {
    if (lo > x) x = lo;
    if (x > hi) x = hi;
    return x;
}

template <typename T>
void reluPlain(T* a, size_t n) {
    for (size_t i = 0; i < n; ++i) a[i] = reluScalar(a[i]);
}
template <typename T>
void clampPlain(T* a, T lo, T hi, size_t n) {
    for (size_t i = 0; i < n; ++i) a[i] = clampScalar(a[i], lo, hi);
}

// Vectorised twins of the second float32 set.  max(lo, x) is `lo > x ? lo : x`
// and min(hi, x) is `hi < x ? hi : x`, so NaN elements pass unchanged; relu is
// max(0, x), which also keeps -0.
void reluVectorF32(float* a, size_t n) {
    unaryInPlace(a, n, [](auto v) { return Sse<float>::max(Sse<float>::zero(), v); },
                 [](float x) { return reluScalar(x); });
}
void clampVectorF32(float* a, float lo, float hi, size_t n) {
    const auto vlo = Sse<float>::set1(lo);
    const auto vhi = Sse<float>::set1(hi);
    unaryInPlace(a, n, [vlo, vhi](auto v) { return Sse<float>::min(vhi, Sse<float>::max(vlo, v)); },
                 [lo, hi](float x) { return clampScalar(x, lo, hi); });
}

// Library functions, one call per element.
template <typename T>
T expScalar(T x) {
    return std::exp(x);
}
template <typename T>
T logScalar(T x) {
    return std::log(x);
}
template <typename T>
T tanhScalar(T x) {
    return std::tanh(x);
}
template <typename T>
T sigmoidScalar(T x) {
    return T(1) / (std::exp(-x) + T(1));
}

template <typename T, T (*F)(T)>
void mapKernel(T* a, size_t n) {
    for (size_t i = 0; i < n; ++i) a[i] = F(a[i]);
}

// ---- reductions: one accumulator, four terms per step, index order ----

template <typename T>
T sumKernel(const T* a, size_t n) {
    T s = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s = s + a[i];
        s = s + a[i + 1];
        s = s + a[i + 2];
        s = s + a[i + 3];
    }
    for (; i < n; ++i) s = s + a[i];
    return s;
}

template <typename T>
T dotKernel(const T* a, const T* b, size_t n) {
    T s = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s = s + a[i] * b[i];
        s = s + a[i + 1] * b[i + 1];
        s = s + a[i + 2] * b[i + 2];
        s = s + a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

template <typename T>
T normKernel(const T* a, size_t n) {
    return std::sqrt(dotKernel(a, a, n));
}

template <typename T>
T squaredDistanceKernel(const T* a, const T* b, size_t n) {
    T s = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const T d0 = a[i] - b[i];
        const T d1 = a[i + 1] - b[i + 1];
        const T d2 = a[i + 2] - b[i + 2];
        const T d3 = a[i + 3] - b[i + 3];
        s = s + d0 * d0;
        s = s + d1 * d1;
        s = s + d2 * d2;
        s = s + d3 * d3;
    }
    for (; i < n; ++i) {
        const T d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

// The first element starts the running value; a later element replaces it
// only when strictly greater (smaller), so NaN is kept only at index 0.
template <typename T>
T maxKernel(const T* a, size_t n) {
    if (n == 0) return 0;
    T m = a[0];
    for (size_t i = 1; i < n; ++i)
        if (a[i] > m) m = a[i];
    return m;
}
template <typename T>
T minKernel(const T* a, size_t n) {
    if (n == 0) return 0;
    T m = a[0];
    for (size_t i = 1; i < n; ++i)
        if (a[i] < m) m = a[i];
    return m;
}

float euclideanDistanceF32(const float* a, const float* b, size_t n) {
    return std::sqrt(squaredDistanceKernel(a, b, n));
}

float cosineDistanceF32(const float* a, const float* b, size_t n) {
    const float na = normKernel(a, n);
    const float nb = normKernel(b, n);
    if (na == 0.0f || nb == 0.0f) return 1.0f;
    float c = dotKernel(a, b, n) / (nb * na);
    if (c < -1.0f) c = -1.0f;
    if (c > 1.0f) c = 1.0f;
    return 1.0f - c;
}

// ---- matrix kernels (A row-major, m rows of n) ----

// A plain loop, reading memory afresh at every step, so an y that overlaps A
// or x sees exactly what the sequential loop sees.
template <typename T>
void gemvKernel(T alpha, const T* A, const T* x, T beta, T* y, size_t m, size_t n) {
    if (beta != T(1))
        for (size_t i = 0; i < m; ++i) y[i] = beta * y[i];
    for (size_t i = 0; i < m; ++i) {
        const T* row = A + i * n;
        T s = 0;
        size_t j = 0;
        for (; j + 4 <= n; j += 4) {
            s = s + row[j] * x[j];
            s = s + row[j + 1] * x[j + 1];
            s = s + row[j + 2] * x[j + 2];
            s = s + row[j + 3] * x[j + 3];
        }
        for (; j < n; ++j) s = s + row[j] * x[j];
        y[i] = s * alpha + y[i];
    }
}

template <typename T>
void gerKernel(T alpha, const T* x, const T* y, T* A, size_t m, size_t n) {
    using S = Sse<T>;
    constexpr size_t L = S::kLanes;
    if (m == 0 || n == 0) return;
    const uintptr_t aBegin = reinterpret_cast<uintptr_t>(A);
    const uintptr_t aEnd = aBegin + m * n * sizeof(T);  // m * n elements of A are addressable
    auto inA = [&](const T* p, size_t count) {
        const uintptr_t b = reinterpret_cast<uintptr_t>(p);
        return b < aEnd && aBegin < b + count * sizeof(T);
    };
    if (inA(x, m) || inA(y, n)) {
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j) A[i * n + j] = (alpha * x[i]) * y[j] + A[i * n + j];
        return;
    }
    for (size_t i = 0; i < m; ++i) {
        const T ax = alpha * x[i];
        T* row = A + i * n;
        size_t j = 0;
        if (n >= kStep<T>) {
            const auto vax = S::set1(ax);
            for (; j + kStep<T> <= n; j += kStep<T>)
                for (size_t r = 0; r < 4; ++r) {
                    const size_t k = j + r * L;
                    S::store(row + k, S::add(S::mul(vax, S::load(y + k)), S::load(row + k)));
                }
        }
        for (; j < n; ++j) row[j] = ax * y[j] + row[j];
    }
}

// ---- bytes ----

void copyBytes(uint8_t* dst, const uint8_t* src, size_t len) {
    if (len < 16 || overlaps(dst, src, len)) {
        // Forward single-byte copies: an overlapping destination re-reads
        // bytes already written, as the sequential loop does.
        for (size_t i = 0; i < len; ++i) {
            volatile uint8_t b = src[i];
            dst[i] = b;
        }
        return;
    }
    std::memcpy(dst, src, len);
}

void fillBytes(uint8_t* dst, int32_t value, size_t len) {
    if (len > 0) std::memset(dst, static_cast<unsigned char>(value & 0xFF), len);
}

// 2^bits - 1 in 32-bit arithmetic; bits of 32 or more saturate to all ones.
uint32_t quantLevels(uint32_t bits) {
    return bits >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << bits) - 1u;
}

// Conversions between bytes and floats, which only this table makes, call
// their instructions directly.  Truncation toward zero through cvttps2dq: NaN
// and out-of-range values give 0x80000000, whose low byte is 0.
void quantizeU8(const float* x, size_t n, uint32_t bits, uint8_t* q) {
    const float levels = static_cast<float>(quantLevels(bits));
    auto one = [levels](float v) -> float {
        if (0.0f > v) v = 0.0f;
        if (1.0f < v) v = 1.0f;
        return v * levels + 0.5f;
    };
    size_t i = 0;
    // Four at a time reads ahead of the writes, so only when q and x are apart.
    const size_t fours = overlaps(q, x, n) ? 0 : n;
    for (; i + 4 <= fours; i += 4) {
        const __m128 v = _mm_setr_ps(one(x[i]), one(x[i + 1]), one(x[i + 2]), one(x[i + 3]));
        alignas(16) int32_t t[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(t), _mm_cvttps_epi32(v));
        q[i] = static_cast<uint8_t>(t[0] & 0xFF);
        q[i + 1] = static_cast<uint8_t>(t[1] & 0xFF);
        q[i + 2] = static_cast<uint8_t>(t[2] & 0xFF);
        q[i + 3] = static_cast<uint8_t>(t[3] & 0xFF);
    }
    for (; i < n; ++i) q[i] = static_cast<uint8_t>(_mm_cvtt_ss2si(_mm_set_ss(one(x[i]))) & 0xFF);
}

void dequantizeU8(const uint8_t* q, size_t n, uint32_t bits, float* x) {
    const float r = 1.0f / static_cast<float>(quantLevels(bits));
    if (!overlaps(x, q, n) && n >= kStep<float>) {
        const __m128 vr = _mm_set1_ps(r);
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m128 v = _mm_setr_ps(q[i], q[i + 1], q[i + 2], q[i + 3]);
            _mm_storeu_ps(x + i, _mm_mul_ps(v, vr));
        }
        for (; i < n; ++i) x[i] = static_cast<float>(q[i]) * r;
        return;
    }
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(q[i]) * r;
}

}  // namespace

void fillVectorOps(VectorOps& t) {
    t.copyBytes = copyBytes;
    t.fillBytes = fillBytes;

    t.addF64 = addKernel<double>;
    t.subF64 = subKernel<double>;
    t.mulF64 = mulKernel<double>;
    t.scaleF64 = scaleKernel<double>;
    t.axpyF64 = axpyKernel<double>;
    t.fmaF64 = fmaKernel<double>;
    t.sumF64 = sumKernel<double>;
    t.maxF64 = maxKernel<double>;
    t.minF64 = minKernel<double>;
    t.dotF64 = dotKernel<double>;
    t.normF64 = normKernel<double>;
    t.squaredDistanceF64 = squaredDistanceKernel<double>;
    t.absF64 = absKernel<double>;
    t.negF64 = negKernel<double>;
    t.sqrtF64 = sqrtKernel<double>;
    t.expF64 = mapKernel<double, expScalar<double>>;
    t.logF64 = mapKernel<double, logScalar<double>>;
    t.reluF64 = reluPlain<double>;
    t.sigmoidF64 = mapKernel<double, sigmoidScalar<double>>;
    t.tanhF64 = mapKernel<double, tanhScalar<double>>;
    t.elementMinF64 = elementMinKernel<double>;
    t.elementMaxF64 = elementMaxKernel<double>;
    t.clampF64 = clampPlain<double>;

    t.fmaF32 = fmaKernel<float>;
    t.addF32 = addKernel<float>;
    t.subF32 = subKernel<float>;
    t.mulF32 = mulKernel<float>;
    t.scaleF32 = scaleKernel<float>;
    t.axpyF32 = axpyKernel<float>;
    t.sumF32 = sumKernel<float>;
    t.maxF32 = maxKernel<float>;
    t.minF32 = minKernel<float>;
    t.dotF32 = dotKernel<float>;
    t.normF32 = normKernel<float>;
    t.negF32 = negKernel<float>;
    t.sqrtF32 = sqrtKernel<float>;
    t.expF32 = mapKernel<float, expScalar<float>>;
    t.logF32 = mapKernel<float, logScalar<float>>;
    t.sigmoidF32 = mapKernel<float, sigmoidScalar<float>>;
    t.tanhF32 = mapKernel<float, tanhScalar<float>>;
    t.absF32 = absKernel<float>;
    t.reluF32 = reluPlain<float>;
    t.elementMinF32 = elementMinKernel<float>;
    t.elementMaxF32 = elementMaxKernel<float>;
    t.clampF32 = clampPlain<float>;
    t.squaredDistanceF32 = squaredDistanceKernel<float>;
    t.euclideanDistanceF32 = euclideanDistanceF32;
    t.cosineDistanceF32 = cosineDistanceF32;
    t.gemvF32 = gemvKernel<float>;
    t.gerF32 = gerKernel<float>;

    t.addF32B = addKernel<float>;
    t.subF32B = subKernel<float>;
    t.mulF32B = mulKernel<float>;
    t.scaleF32B = scaleKernel<float>;
    t.axpyF32B = axpyKernel<float>;
    t.fmaF32B = fmaKernel<float>;
    t.sumF32B = sumKernel<float>;
    t.maxF32B = maxKernel<float>;
    t.minF32B = minKernel<float>;
    t.dotF32B = dotKernel<float>;
    t.normF32B = normKernel<float>;
    t.negF32B = negKernel<float>;
    t.sqrtF32B = sqrtKernel<float>;
    t.expF32B = mapKernel<float, expScalar<float>>;
    t.logF32B = mapKernel<float, logScalar<float>>;
    t.reluF32B = reluVectorF32;
    t.sigmoidF32B = mapKernel<float, sigmoidScalar<float>>;
    t.tanhF32B = mapKernel<float, tanhScalar<float>>;
    t.absF32B = absKernel<float>;
    t.elementMinF32B = elementMinKernel<float>;
    t.elementMaxF32B = elementMaxKernel<float>;
    t.clampF32B = clampVectorF32;
    t.squaredDistanceF32B = squaredDistanceKernel<float>;
    t.gemvF32B = gemvKernel<float>;
    t.gerF32B = gerKernel<float>;

    t.quantizeU8 = quantizeU8;
    t.dequantizeU8 = dequantizeU8;

    t.gemvF64 = gemvKernel<double>;
    t.gerF64 = gerKernel<double>;
}

const VectorOps& getVectorOps() {
    // Function-local static: the first caller fills it, concurrent first
    // callers wait, everyone after pays one guard check.
    static const VectorOps table = [] {
        VectorOps t{};
        fillVectorOps(t);
        return t;
    }();
    return table;
}

}  // namespace kavil::vector_ops
