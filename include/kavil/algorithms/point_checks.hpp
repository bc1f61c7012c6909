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
#include <string_view>
#include <vector>

namespace kavil::algorithms {

inline std::string withName(std::string_view name, std::string_view suffix) {
    std::string s(name);
    s += suffix;
    return s;
}

inline uint64_t checkedShapeProduct(uint64_t rows, uint64_t dim, std::string_view name) {
    if (dim != 0 && rows > std::numeric_limits<uint64_t>::max() / dim)
        throw std::invalid_argument(withName(name, " shape overflows size_t"));
    return rows * dim;
}

inline uint64_t checkedSquare(uint64_t n, std::string_view name) {
    if (n != 0 && n > std::numeric_limits<uint64_t>::max() / n)
        throw std::invalid_argument(withName(name, " size overflows size_t"));
    return n * n;
}

inline uint64_t checkedMultiply(uint64_t a, uint64_t b, std::string_view name) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::invalid_argument(withName(name, " size overflows size_t"));
    return a * b;
}

template <typename T>
void checkFiniteArray(const T* values, uint64_t count, std::string_view name) {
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
void checkSafeDistanceRange(std::span<const T> values, uint64_t dim, std::string_view name) {
    const double bound = safeDistanceBound<T>(dim);
    for (const T v : values) {
        if (!std::isfinite(v)) throw std::invalid_argument(withName(name, " values must be finite"));
        if (std::fabs(static_cast<double>(v)) > bound)
            throw std::invalid_argument(withName(name, " values exceed safe distance range"));
    }
}

// The library's own entry check: rows or dim may be 0 (nothing to check).
template <typename T>
void validatePointSpan(std::span<const T> span, uint64_t rows, uint64_t dim, std::string_view name) {
    if (dim != 0 && rows > std::numeric_limits<uint64_t>::max() / dim)
        throw std::invalid_argument(withName(name, " shape overflows size_t"));
    const uint64_t count = rows * dim;
    if (span.size() < count) throw std::invalid_argument(withName(name, " span is smaller than rows * dim"));
    checkSafeDistanceRange<T>(span.first(static_cast<size_t>(count)), dim, name);
}

// The standard library words its own length error differently on each
// platform; callers rely on this text.
template <typename T>
void checkVectorLength(uint64_t count) {
    if (count > std::vector<T>().max_size()) throw std::length_error("vector too long");
}

template <typename T>
T checkFiniteResult(T value, std::string_view name) {
    if (!std::isfinite(value)) throw std::overflow_error(withName(name, " overflowed"));
    return value;
}

// True when the extents multiply, without overflow, to exactly count: the
// condition for copying count values into an array of that shape.
inline bool shapeMatchesCount(const std::vector<uint64_t>& shape, uint64_t count) {
    for (uint64_t e : shape)
        if (e == 0) return count == 0;
    uint64_t product = 1;
    for (uint64_t e : shape)
        if (__builtin_mul_overflow(product, e, &product)) return false;
    return product == count;
}

}  // namespace kavil::algorithms
