#pragma once
// The allocation guard for a rows x cols table whose sizes come from Python
// (a configured number of regimes, the length of a feature vector).
#include <cstdint>
#include <string_view>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::anomaly {

// The bytes of the table, and of the Python rows of numbers it becomes when
// `returned` to Python, once the guard has let them through for `what`; an
// overflowing product is refused too.
inline uint64_t guardTable(uint64_t rows, uint64_t cols, uint64_t elementSize, bool returned, std::string_view what) {
    const uint64_t cells = saturatingMul(rows, cols);
    const uint64_t bytes = pricedBytes(cells, elementSize, returned ? cells : 0, returned ? rows : 0);
    guardAllocation(bytes, what);
    return bytes;
}

}  // namespace kavil::anomaly
