#pragma once
// The nearest of a few centres (k-means centroids, HMM emission means) to
// feature vectors of possibly other lengths, as the regime detector and its
// HMM measure it.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "kavil/core/total_order.hpp"

namespace kavil::anomaly {

struct Nearest {
    size_t index;
    double squared_distance;
};

// A `limit` that leaves every position both vectors have.
inline constexpr size_t kAllPositions = std::numeric_limits<size_t>::max();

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
    auto distanceTo = [&](const Centre& c) { return squaredDistance(v.data(), c.data(), std::min(common, c.size())); };
    Nearest best{0, distanceTo(centres[0])};
    for (size_t c = 1; c < centres.size(); ++c) {
        const double d = distanceTo(centres[c]);
        if (nanLastLess(d, best.squared_distance)) best = {c, d};
    }
    return best;
}

// nearestCentre of every vector, handed to visit(i, nearest) in order.
// Four vectors of one length are measured together: their four sums for a
// centre are independent chains that run side by side, each still added in
// position order, so the results are bit for bit those of nearestCentre
// at a fraction of the time (one sum alone waits on every addition).
template <typename Row, typename Centre, typename Visit>
void forEachNearest(std::span<const Row> vectors, const std::vector<Centre>& centres, size_t limit, Visit&& visit) {
    constexpr size_t kGroup = 4;
    const size_t n = vectors.size();
    size_t i = 0;
    for (; i + kGroup <= n; i += kGroup) {
        const size_t m = std::min(limit, vectors[i].size());
        bool sameLength = true;
        for (size_t j = 1; j < kGroup; ++j) sameLength = sameLength && std::min(limit, vectors[i + j].size()) == m;
        if (!sameLength) {
            for (size_t j = 0; j < kGroup; ++j) visit(i + j, nearestCentre(vectors[i + j], centres, limit));
            continue;
        }
        const float* v0 = vectors[i].data();
        const float* v1 = vectors[i + 1].data();
        const float* v2 = vectors[i + 2].data();
        const float* v3 = vectors[i + 3].data();
        Nearest best[kGroup];
        for (size_t c = 0; c < centres.size(); ++c) {
            const auto* x = centres[c].data();
            const size_t length = std::min(m, centres[c].size());
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (size_t p = 0; p < length; ++p) {
                const double xp = static_cast<double>(x[p]);
                const double d0 = static_cast<double>(v0[p]) - xp;
                const double d1 = static_cast<double>(v1[p]) - xp;
                const double d2 = static_cast<double>(v2[p]) - xp;
                const double d3 = static_cast<double>(v3[p]) - xp;
                s0 += d0 * d0;
                s1 += d1 * d1;
                s2 += d2 * d2;
                s3 += d3 * d3;
            }
            const double sums[kGroup] = {s0, s1, s2, s3};
            for (size_t j = 0; j < kGroup; ++j)
                if (c == 0 || nanLastLess(sums[j], best[j].squared_distance)) best[j] = {c, sums[j]};
        }
        for (size_t j = 0; j < kGroup; ++j) visit(i + j, best[j]);
    }
    for (; i < n; ++i) visit(i, nearestCentre(vectors[i], centres, limit));
}

}  // namespace kavil::anomaly
