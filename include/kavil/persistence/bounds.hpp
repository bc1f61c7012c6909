#pragma once
// Bounds that several persistence paths and the bindings apply alike: the
// radii and coordinates they accept, and the pairs they drop as too short.
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace kavil::persistence {

// +inf is the untruncated filtration (and -0.0 passes); NaN and negative
// radii mean nothing.
inline bool validMaxRadius(double r) { return !std::isnan(r) && r >= 0.0; }

// Coordinates of magnitude at most this (dim > 0) have squared differences
// that sum to at most DBL_MAX / 4, so no distance computation can overflow.
inline double coordinateBound(uint64_t dim) { return 0.25 * std::sqrt(DBL_MAX / static_cast<double>(dim)); }

// Each engine's last step drops the pairs that die above 0 after a lifetime
// shorter than this either way; a pair dying at 0 stays.
inline constexpr double kShortPairLifetime = 1e-5;

inline bool isShortPair(double birth, double death) {
    const double life = death - birth;
    return death > 0.0 && -kShortPairLifetime < life && life < kShortPairLifetime;
}

}  // namespace kavil::persistence
