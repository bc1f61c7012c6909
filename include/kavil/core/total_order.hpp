#pragma once
// One total order for floating-point keys that may hold NaN: numbers
// ascending (-0.0 equal to 0.0), then +inf, then NaN, every NaN equal to
// every other.  Unlike `<`, it is a strict weak order for every input.
#include <cmath>
#include <vector>

#include "kavil/core/merge_sort.hpp"

namespace kavil {

template <typename T>
constexpr bool nanLastLess(T a, T b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

struct NanLastLess {
    template <typename T>
    constexpr bool operator()(T a, T b) const noexcept {
        return nanLastLess(a, b);
    }
};

// Stable, and bounds-safe whatever the values are.
template <typename T>
void sortNanLast(std::vector<T>& values) {
    mergeSort(values, NanLastLess{});
}

}  // namespace kavil
