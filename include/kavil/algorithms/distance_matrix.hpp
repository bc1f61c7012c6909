#pragma once
// Dense distance matrices of one point cloud (n x n, symmetric, zero
// diagonal) or between two point sets (n_a x n_b), in four metrics.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kavil/algorithms/distance_lanes.hpp"

namespace kavil::algorithms {

template <typename T>
class DistanceMatrixComputer {
public:
    struct Config {
        enum class Metric : uint8_t { EUCLIDEAN = 0, MANHATTAN = 1, COSINE = 2, CHEBYSHEV = 3 };
        Metric metric = Metric::EUCLIDEAN;
        bool use_simd = true;      // EUCLIDEAN in compute: table path; false allows the blocked path
        bool use_openmp = true;    // the `if` clause of every parallel loop
        uint64_t block_size = 64;  // tile edge of the blocked path; 0 disables it
    };
    using Metric = typename Config::Metric;

    // Called once with the element count of the result, after every check has
    // passed; returns where to write it (every element gets written).
    using OutputAllocator = std::function<T*(size_t count)>;

    explicit DistanceMatrixComputer(const Config& config = Config()) : config_(config) {}

    // Row-major n x n matrix of the first n * dim values of points.
    std::vector<T> compute(std::span<const T> points, size_t n_points, size_t dim) const;

    // Row-major n_a x n_b matrix, entry (i, j) from point i of set_a to point j of set_b.
    std::vector<T> computePairwise(std::span<const T> set_a, size_t n_a, std::span<const T> set_b, size_t n_b,
                                   size_t dim) const;

    // The same computations written straight into a buffer obtained from
    // allocate, so a caller that owns the result memory needs no second copy.
    // `isa` pins the lane width (tests compare instruction sets with it);
    // every choice gives the same bits.
    void computeInto(std::span<const T> points, size_t n_points, size_t dim, const OutputAllocator& allocate,
                     lanes::Isa isa = lanes::Isa::Best) const;
    void computePairwiseInto(std::span<const T> set_a, size_t n_a, std::span<const T> set_b, size_t n_b, size_t dim,
                             const OutputAllocator& allocate, lanes::Isa isa = lanes::Isa::Best) const;

    // The paths compute dispatches to; each validates its span again.
    std::vector<T> computeEuclidean(std::span<const T> points, size_t n, size_t dim) const;
    std::vector<T> computeBlockedEuclidean(std::span<const T> points, size_t n, size_t dim) const;
    std::vector<T> computeManhattan(std::span<const T> points, size_t n, size_t dim) const;

    const Config& config() const { return config_; }

private:
    enum class Path : uint8_t { Table, Blocked, Manhattan, Generic };
    Path selectPath(size_t n) const;
    void run(Path path, std::span<const T> points, size_t n, size_t dim, const OutputAllocator& allocate,
             lanes::Isa isa) const;
    std::vector<T> runToVector(Path path, std::span<const T> points, size_t n, size_t dim) const;

    Config config_;
};

extern template class DistanceMatrixComputer<float>;
extern template class DistanceMatrixComputer<double>;

}  // namespace kavil::algorithms
