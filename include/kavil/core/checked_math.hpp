#pragma once
// Overflow-checked size arithmetic.  Every size that comes from Python goes
// through one of these before it is multiplied, added or allocated.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace kavil {

// Returns false on overflow; *out is only meaningful when true is returned.
inline bool mulOverflows(uint64_t a, uint64_t b, uint64_t* out) noexcept { return __builtin_mul_overflow(a, b, out); }
inline bool addOverflows(uint64_t a, uint64_t b, uint64_t* out) noexcept { return __builtin_add_overflow(a, b, out); }

// Saturating forms, for sizes that are only compared with a limit afterwards:
// an overflow reads as the largest value, which every limit refuses.
inline uint64_t saturatingMul(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
inline uint64_t saturatingAdd(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

template <typename Error = std::overflow_error>
inline uint64_t checkedMul(uint64_t a, uint64_t b, const std::string& what) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw Error(what);
    return r;
}

template <typename Error = std::overflow_error>
inline uint64_t checkedAdd(uint64_t a, uint64_t b, const std::string& what) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw Error(what);
    return r;
}

// Element count times element size, refused when it cannot be allocated as bytes.
template <typename T, typename Error = std::length_error>
inline size_t checkedBytes(uint64_t count, const std::string& what) {
    uint64_t r;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(sizeof(T)), &r) ||
        r > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        throw Error(what);
    return static_cast<size_t>(r);
}

}  // namespace kavil
