#pragma once
// Bounds that several persistence paths and the bindings apply alike: the
// radii and coordinates they accept, and the pairs they drop as too short.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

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

// Edges are numbered by uint32_t; `reserved` values at the top of that range
// stay free for markers.
inline void checkEdgeCount(size_t m, uint32_t reserved = 0) {
    if (m > std::numeric_limits<uint32_t>::max() - reserved)
        throw std::length_error("too many edges within the radius");
}

}  // namespace kavil::persistence
