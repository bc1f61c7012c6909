#pragma once
// The allocation guard for a rows x cols table whose sizes come from Python
// (a configured number of regimes, the length of a feature vector).
#include <cstdint>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::anomaly {

// Throws std::bad_alloc when the table, and the Python rows of numbers it
// becomes when `returned` to Python, would not fit in memory; an overflowing
// product is refused the same way.
inline void guardTable(uint64_t rows, uint64_t cols, uint64_t elementSize, bool returned) {
    const uint64_t cells = saturatingMul(rows, cols);
    guardAllocation(cells, elementSize, returned ? cells : 0, returned ? rows : 0);
}

}  // namespace kavil::anomaly
