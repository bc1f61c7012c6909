#pragma once
// The allocation guard for a rows x cols table whose sizes come from Python
// (a configured number of regimes, the length of a feature vector).
#include <cstdint>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::anomaly {

// The bytes of the table, and of the Python rows of numbers it becomes when
// `returned` to Python; an overflowing product saturates, which the guard
// refuses.
inline uint64_t tableBytes(uint64_t rows, uint64_t cols, uint64_t elementSize, bool returned) {
    const uint64_t cells = saturatingMul(rows, cols);
    return pricedBytes(cells, elementSize, returned ? cells : 0, returned ? rows : 0);
}

}  // namespace kavil::anomaly
