#pragma once
// The nearest of a few centres (k-means centroids, HMM emission means) to a
// feature vector of possibly another length, as the regime detector and its
// HMM measure it.
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "kavil/core/total_order.hpp"

namespace kavil::anomaly {

struct Nearest {
    size_t index;
    double squared_distance;
};

// Squared euclidean distance in float64 over the first `length` positions,
// summed in order.
template <typename A, typename B>
double squaredDistance(const A* a, const B* b, size_t length) {
    double sum = 0.0;
    for (size_t p = 0; p < length; ++p) {
        const double d = static_cast<double>(a[p]) - static_cast<double>(b[p]);
        sum += d * d;
    }
    return sum;
}

// Over the positions below `limit` that both vectors have.  Ties go to the
// lower index; a NaN distance counts as farther than any number.  `centres`
// must not be empty.
template <typename Centre>
Nearest nearestCentre(std::span<const float> v, const std::vector<Centre>& centres, size_t limit) {
    const size_t common = std::min(limit, v.size());
    auto distanceTo = [&](const Centre& c) {
        return squaredDistance(v.data(), c.data(), std::min(common, c.size()));
    };
    Nearest best{0, distanceTo(centres[0])};
    for (size_t c = 1; c < centres.size(); ++c) {
        const double d = distanceTo(centres[c]);
        if (nanLastLess(d, best.squared_distance)) best = {c, d};
    }
    return best;
}

}  // namespace kavil::anomaly
