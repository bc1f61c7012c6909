#pragma once
// Seeded random point clouds for the strategy tests.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

namespace kavil::persistence::testing {

// n x dim coordinates drawn uniformly from [lo, hi), row-major.
inline std::vector<double> uniformCloud(uint64_t n, uint64_t dim, uint32_t seed, double lo = 0.0, double hi = 1.0) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> p(n * dim);
    for (double& v : p) v = u(g);
    return p;
}

// n x dim coordinates drawn from the standard normal distribution, row-major.
inline std::vector<double> gaussianCloud(uint64_t n, uint64_t dim, uint32_t seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> x(0.0, 1.0);
    std::vector<double> p(n * dim);
    for (double& v : p) v = x(g);
    return p;
}

// k Gaussian blobs (standard deviation 0.5) around centres drawn in [-3, 3]^dim.
inline std::vector<double> blobCloud(uint64_t n, uint64_t dim, uint32_t k, uint32_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> centre(-3.0, 3.0);
    std::normal_distribution<double> spread(0.0, 0.5);
    std::vector<double> centres(k * dim);
    for (double& c : centres) c = centre(g);
    std::vector<double> pts(n * dim);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t c = g() % k;
        for (uint64_t j = 0; j < dim; ++j) pts[i * dim + j] = centres[c * dim + j] + spread(g);
    }
    return pts;
}

// The distance of points a and b, squares summed in coordinate order as the
// radius graph sums them.
inline double pointDistance(const std::vector<double>& pts, uint64_t dim, int32_t a, int32_t b) {
    double s = 0.0;
    for (uint64_t j = 0; j < dim; ++j) {
        const double d = pts[a * dim + j] - pts[b * dim + j];
        s += d * d;
    }
    return std::sqrt(s);
}

// The length of the given rank among the lengths of all pairs, shortest first.
inline double pairLengthOfRank(const std::vector<double>& pts, uint64_t dim, uint64_t rank) {
    const auto n = static_cast<int32_t>(pts.size() / dim);
    std::vector<double> lengths;
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b) lengths.push_back(pointDistance(pts, dim, a, b));
    std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(rank), lengths.end());
    return lengths[rank];
}

// The radius at which the mean degree is `degree`.
inline double radiusForDegree(const std::vector<double>& pts, uint64_t dim, double degree) {
    return pairLengthOfRank(pts, dim,
                            static_cast<uint64_t>(std::lround(degree * static_cast<double>(pts.size() / dim) / 2.0)));
}

// A radius-graph case: n points of dim coordinates within `radius`.
struct GraphCase {
    uint64_t n;
    uint64_t dim;
    double radius;
    double spacing;    // > 0: coordinates are multiples of it (ties and coincident points)
    double far = 0.0;  // > 0: the last point moved this far out along the first coordinate
};

inline void PrintTo(const GraphCase& c, std::ostream* os) {
    *os << "n " << c.n << ", dim " << c.dim << ", radius " << c.radius << ", spacing " << c.spacing << ", far "
        << c.far;
}

// The case's points: uniform in [lo, hi), or 0 to 5 spacings.
inline std::vector<double> graphCaseCloud(const GraphCase& c, uint64_t seed, double lo, double hi) {
    std::mt19937_64 rng(seed);
    std::vector<double> pts(c.n * c.dim);
    for (double& x : pts)
        x = c.spacing > 0.0 ? c.spacing * static_cast<double>(rng() % 6)
                            : std::uniform_real_distribution<double>(lo, hi)(rng);
    if (c.far > 0.0) pts[(c.n - 1) * c.dim] = c.far;
    return pts;
}

}  // namespace kavil::persistence::testing
