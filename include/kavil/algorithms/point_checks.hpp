#pragma once
// Checks shared by every geometric computation: overflow-checked size
// products, finiteness, and a magnitude bound that keeps every distance kernel
// finite.  Messages are the checked name followed by a fixed suffix.
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

namespace kavil::algorithms {

inline std::string withName(const char* name, const char* suffix) {
    std::string s(name);
    s += suffix;
    return s;
}

inline uint64_t checkedShapeProduct(uint64_t rows, uint64_t dim, const char* name) {
    if (dim != 0 && rows > std::numeric_limits<uint64_t>::max() / dim)
        throw std::invalid_argument(withName(name, " shape overflows size_t"));
    return rows * dim;
}

inline uint64_t checkedSquare(uint64_t n, const char* name) {
    if (n != 0 && n > std::numeric_limits<uint64_t>::max() / n)
        throw std::invalid_argument(withName(name, " size overflows size_t"));
    return n * n;
}

inline uint64_t checkedMultiply(uint64_t a, uint64_t b, const char* name) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::invalid_argument(withName(name, " size overflows size_t"));
    return a * b;
}

template <typename T>
void checkFiniteArray(const T* values, uint64_t count, const char* name) {
    for (uint64_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) throw std::invalid_argument(withName(name, " must contain only finite values"));
}

// 0.5 * sqrt(sqrt(M) / dim): a squared distance stays below sqrt(M) and a
// product of two squared norms below M.
template <typename T>
double safeDistanceBound(uint64_t dim) {
    const double m = static_cast<double>(std::numeric_limits<T>::max());
    if (dim == 0) return m;
    return 0.5 * std::sqrt(std::sqrt(m) / static_cast<double>(dim));
}

template <typename T>
void checkSafeDistanceRange(std::span<const T> values, uint64_t dim, const char* name) {
    const double bound = safeDistanceBound<T>(dim);
    for (const T v : values) {
        if (!std::isfinite(v)) throw std::invalid_argument(withName(name, " values must be finite"));
        if (std::fabs(static_cast<double>(v)) > bound)
            throw std::invalid_argument(withName(name, " values exceed safe distance range"));
    }
}

// The library's own entry check: rows or dim may be 0 (nothing to check).
template <typename T>
void validatePointSpan(std::span<const T> span, uint64_t rows, uint64_t dim, const char* name) {
    if (dim != 0 && rows > std::numeric_limits<uint64_t>::max() / dim)
        throw std::invalid_argument(withName(name, " shape overflows size_t"));
    const uint64_t count = rows * dim;
    if (span.size() < count) throw std::invalid_argument(withName(name, " span is smaller than rows * dim"));
    checkSafeDistanceRange<T>(span.first(static_cast<size_t>(count)), dim, name);
}

template <typename T>
T checkFiniteResult(T value, const char* name) {
    if (!std::isfinite(value)) throw std::overflow_error(withName(name, " overflowed"));
    return value;
}

}  // namespace kavil::algorithms
