#pragma once
// Distance between two coordinate runs of length dim, one pair at a time.
// These are the definitions every distance of the geometry code matches bit
// for bit: the matrix computer's lane engine reproduces them exactly, and the
// nearest-neighbour search can call them directly.
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "kavil/algorithms/point_checks.hpp"
#include "kavil/vector_ops/vector_ops.hpp"

namespace kavil::algorithms {

// Coordinates per manhattan chunk: 16 floats or 8 doubles (one stack buffer).
template <typename T>
inline constexpr size_t kManhattanChunk = std::is_same_v<T, float> ? 16 : 8;

// sqrt of the table's squared distance: one running sum in index order.
template <typename T>
T tableEuclideanDistance(const T* a, const T* b, size_t dim) {
    const auto& ops = vector_ops::getVectorOps();
    if constexpr (std::is_same_v<T, float>)
        return std::sqrt(ops.squaredDistanceF32(a, b, dim));
    else
        return std::sqrt(ops.squaredDistanceF64(a, b, dim));
}

// Sum of |a - b| by chunks: each chunk summed on its own, then added to the total.
template <typename T>
T tableManhattanDistance(const T* a, const T* b, size_t dim) {
    const auto& ops = vector_ops::getVectorOps();
    constexpr size_t chunk = kManhattanChunk<T>;
    T buffer[chunk];
    T total = 0;
    for (size_t c0 = 0; c0 < dim; c0 += chunk) {
        const size_t len = dim - c0 < chunk ? dim - c0 : chunk;
        for (size_t k = 0; k < len; ++k) buffer[k] = a[c0 + k];
        if constexpr (std::is_same_v<T, float>) {
            ops.subF32(buffer, b + c0, len);
            ops.absF32(buffer, len);
            total = total + ops.sumF32(buffer, len);
        } else {
            ops.subF64(buffer, b + c0, len);
            ops.absF64(buffer, len);
            total = total + ops.sumF64(buffer, len);
        }
    }
    return total;
}

// 1 - clamp(dot / (|b| |a|)); exactly 1 when either norm is exactly 0.
template <typename T>
T cosineFromParts(T dot, T normA, T normB) {
    if (normA == T(0) || normB == T(0)) return T(1);
    T c = dot / (normB * normA);
    if (c < T(-1)) c = T(-1);
    if (c > T(1)) c = T(1);
    return T(1) - c;
}

template <typename T>
T tableCosineDistance(const T* a, const T* b, size_t dim) {
    const auto& ops = vector_ops::getVectorOps();
    if constexpr (std::is_same_v<T, float>)
        return cosineFromParts(ops.dotF32(a, b, dim), ops.normF32(a, dim), ops.normF32(b, dim));
    else
        return cosineFromParts(ops.dotF64(a, b, dim), ops.normF64(a, dim), ops.normF64(b, dim));
}

// Largest |a_k - b_k|, replacing the running value only when strictly greater.
template <typename T>
T chebyshevDistance(const T* a, const T* b, size_t dim) {
    T m = 0;
    for (size_t k = 0; k < dim; ++k) {
        const T d = std::fabs(a[k] - b[k]);
        if (d > m) m = d;
    }
    return m;
}

// The scalar euclidean kernel: the same sum as the table's, written out.
template <typename T>
T euclideanDistance(const T* a, const T* b, size_t dim) {
    T s = 0;
    for (size_t k = 0; k < dim; ++k) {
        const T d = a[k] - b[k];
        s = s + d * d;
    }
    return checkFiniteResult(std::sqrt(s), "euclidean distance");
}

}  // namespace kavil::algorithms
