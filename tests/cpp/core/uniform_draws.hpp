#pragma once
// Reproducible test inputs: `count` draws uniform on [0, 1) from a seed.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kavil::testing {

inline std::vector<double> uniform(size_t count, uint64_t seed) {
    std::mt19937_64 draw(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> out(count);
    for (double& v : out) v = u(draw);
    return out;
}

// The same draws as floats.
inline std::vector<float> uniformFloats(size_t count, uint64_t seed) {
    const std::vector<double> v = uniform(count, seed);
    return {v.begin(), v.end()};
}

}  // namespace kavil::testing
