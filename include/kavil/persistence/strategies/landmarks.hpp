#pragma once
// Landmark selection: a subset of a cloud's points chosen by farthest-point
// sampling, a seeded permutation, a regular grid or local density.  Every
// method is deterministic (32-bit Mersenne twister with fixed seeds and fixed
// conversion rules), whatever the platform and the thread count.
#include <cstdint>
#include <span>
#include <vector>

namespace kavil::persistence {

enum class LandmarkMethod : int32_t {
    MAXMIN = 0,  // also taken for every value other than 1, 2 and 3
    RANDOM = 1,
    GRID = 2,
    DENSITY = 3,
};

// Point numbers without repetition, in the order of choice; min(n, count) of
// them.  Empty when dim, n or count is 0.  Throws std::length_error when
// dim x n overflows and std::invalid_argument for a buffer of another length
// or a non-finite coordinate.
std::vector<uint64_t> selectLandmarks(std::span<const double> points, uint64_t dim, uint64_t n, uint64_t count,
                                      LandmarkMethod method);

// The methods, for m <= n and a buffer already checked by selectLandmarks.
std::vector<uint64_t> maxMinLandmarks(std::span<const double> points, uint64_t dim, uint64_t n, uint64_t m);
std::vector<uint64_t> randomLandmarks(uint64_t n, uint64_t m);
std::vector<uint64_t> gridLandmarks(std::span<const double> points, uint64_t dim, uint64_t n, uint64_t m);
std::vector<uint64_t> densityLandmarks(std::span<const double> points, uint64_t dim, uint64_t n, uint64_t m);

// Euclidean distance summed in coordinate order; +inf as soon as a squared
// difference is not finite or the sum would pass DBL_MAX.
double guardedDistance(const double* a, const double* b, uint64_t dim);

}  // namespace kavil::persistence
