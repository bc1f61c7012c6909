#pragma once
// Argument and size checks shared by the engine, the builder and its
// benchmark, and the zero stalks the engine and the benchmark lay out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kavil/core/checked_math.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/sheaf/stalk_data.hpp"

namespace kavil::sheaf {

// "<name> must be non-negative" (ValueError).
inline void checkNonNegative(int32_t value, const char* name) {
    if (value < 0) throw std::invalid_argument(std::string(name) + " must be non-negative");
}

// The sum of count x size over the parts of a layout, for the allocation
// guard; saturated when it does not fit in 64 bits, which the guard refuses.
inline uint64_t layoutBytes(std::initializer_list<std::pair<uint64_t, uint64_t>> parts) {
    uint64_t total = 0;
    for (const auto& [count, size] : parts) total = saturatingAdd(total, saturatingMul(count, size));
    return total;
}

// Stalks 0 .. n-1 with zero values, stalk i of dimensionOf(i), made one
// after another on this thread; asks for signals between blocks of them.
template <typename DimensionOf>
std::vector<parallel::StalkData> zeroStalks(size_t n, DimensionOf dimensionOf) {
    constexpr size_t kBlock = 4096;  // well under a millisecond of stalks
    std::vector<parallel::StalkData> stalks;
    stalks.reserve(n);
    for (size_t first = 0; first < n; first += kBlock) {
        checkSignals();
        const size_t end = std::min(n, first + kBlock);
        for (size_t i = first; i < end; ++i) stalks.emplace_back(static_cast<int32_t>(i), dimensionOf(i));
    }
    return stalks;
}

}  // namespace kavil::sheaf
