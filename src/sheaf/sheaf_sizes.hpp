#pragma once
// Argument and size checks shared by the engine, the builder and its benchmark.
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "kavil/core/checked_math.hpp"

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

}  // namespace kavil::sheaf
