#pragma once
// A float sample sorted in the shared NaN-last order (numbers ascending,
// then +inf, then NaN), the form every lifetime distance walks.  A stable
// LSD radix sort of order-preserving 32-bit keys: several times faster than
// a comparison sort on the samples of a drift scan.
#include <cstdint>
#include <span>
#include <vector>

namespace kavil::anomaly {

// An unsigned key whose integer order is the NaN-last order of the values.
uint32_t nanLastFloatKey(float value) noexcept;

// The values ascending in that order; -0.0 comes back as 0.0 and every NaN
// as one quiet NaN, which changes no distance computed from them.
std::vector<float> sortedNanLast(std::span<const float> values);

}  // namespace kavil::anomaly
