#pragma once
// Seeded random point clouds for the strategy tests.
#include <cstdint>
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

}  // namespace kavil::persistence::testing
