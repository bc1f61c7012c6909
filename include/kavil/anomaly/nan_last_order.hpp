#pragma once
// The permutation that sorts float64 values in the shared NaN-last order
// (numbers ascending, -0.0 equal to 0.0, then +inf, then every NaN equal),
// equal values by position: a stable LSD radix sort of order-preserving
// integer keys, several times faster than a comparison sort of positions.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavil::anomaly {

// An unsigned key whose integer order is the NaN-last order of the values.
uint64_t nanLastKey(double value) noexcept;

// Positions 0 .. n-1 in the order of (value, position).
std::vector<size_t> nanLastOrder(std::span<const double> values);

}  // namespace kavil::anomaly
