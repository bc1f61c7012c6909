#pragma once
// Rescaling by a power of two for the statistics that square their inputs.
// Such a scale is exact, so a copy scaled by 2^shift rounds exactly as the
// original would with an unbounded exponent: values whose squares overflow
// or underflow are computed on the scaled copy and give its answer, scaled
// back, and values whose squares stay in range keep the unscaled path.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <span>

namespace kavil::anomaly {

// The shift that brings a finite, non-zero `largest` magnitude into [1, 2).
inline int unitShift(double largest) noexcept { return -std::ilogb(largest); }

// The shift that brings the largest magnitude of the values into [1, 2):
// nothing unless every value is finite and one is not zero.
inline std::optional<int> unitShift(std::span<const double> values) noexcept {
    double largest = 0.0;
    for (const double v : values) {
        if (!std::isfinite(v)) return std::nullopt;
        largest = std::max(largest, std::fabs(v));
    }
    if (largest == 0.0) return std::nullopt;
    return unitShift(largest);
}

// `x * 2^shift`, exact unless the result leaves the normal range.
inline double scaled(double x, int shift) noexcept { return shift == 0 ? x : std::ldexp(x, shift); }

// A square of `x` that neither overflowed nor fell below the normal range.
inline bool squareInRange(double x, double square) noexcept {
    return x == 0.0 || (square >= DBL_MIN && square <= DBL_MAX);
}

}  // namespace kavil::anomaly
