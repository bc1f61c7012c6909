#pragma once
// Exact k-nearest neighbours by brute force, for float and double.
//
// Every row of a result holds exactly the k' smallest (distance, index) pairs
// in ascending order, equal distances by ascending index, whatever order the
// candidates were measured in.  Distances are bit-identical to the pair
// kernels below (the euclidean one is the distance matrix's own).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kavil/algorithms/distance_lanes.hpp"
#include "kavil/algorithms/point_checks.hpp"

namespace kavil::algorithms {

template <typename T>
class KNNComputer {
public:
    struct Config {
        enum class Algorithm : uint8_t { BRUTE_FORCE = 0 };
        // Values outside the members select the euclidean kernel.
        enum class Metric : uint8_t { EUCLIDEAN = 0, MANHATTAN = 1, COSINE = 2 };

        uint64_t k = 5;
        Algorithm algorithm = Algorithm::BRUTE_FORCE;  // stored only
        Metric metric = Metric::EUCLIDEAN;
        bool use_openmp = true;
    };

    struct Result {
        std::vector<T> distances;       // n_points x k, row-major
        std::vector<uint64_t> indices;  // n_points x k, row-major
        uint64_t n_points = 0;
        uint64_t k = 0;  // neighbours per row actually returned
    };

    KNNComputer() = default;
    explicit KNNComputer(const Config& config) : config_(config) {}

    // Neighbours of every point among the other points (k' = min(k, n - 1)).
    // `isa` pins the lane width of the euclidean tiles (tests compare
    // instruction sets with it); every choice gives the same result.
    Result compute(std::span<const T> points, uint64_t n_points, uint64_t dim, lanes::Isa isa = lanes::Isa::Best) const;
    Result computeBruteForce(std::span<const T> points, uint64_t n_points, uint64_t dim,
                             lanes::Isa isa = lanes::Isa::Best) const;
    // Neighbours of every query among the reference points (k' = min(k, n_ref)).
    Result computeQuery(std::span<const T> reference, uint64_t n_ref, std::span<const T> queries, uint64_t n_query,
                        uint64_t dim, lanes::Isa isa = lanes::Isa::Best) const;

    const Config& config() const { return config_; }

private:
    Config config_{};
};

// 1 - clamp(dot / sqrt(bb * aa)); a squared norm at or below 1e-10 counts as
// the zero vector (two of them: 0, one of them: 1).
template <typename T>
T cosineFromSums(T dot, T aa, T bb) {
    if (!std::isfinite(dot) || !std::isfinite(aa) || !std::isfinite(bb))
        throw std::overflow_error("cosine distance overflowed");
    const T eps = static_cast<T>(1e-10);
    const bool zeroA = aa <= eps;
    const bool zeroB = bb <= eps;
    if (zeroA && zeroB) return T(0);
    if (zeroA || zeroB) return T(1);
    const T s = checkFiniteResult(static_cast<T>(std::sqrt(bb * aa)), "cosine distance");
    T c = checkFiniteResult(static_cast<T>(dot / s), "cosine distance");
    if (c < T(-1)) c = T(-1);
    if (c > T(1)) c = T(1);
    return T(1) - c;
}

// Squared norm as the cosine kernel sums it: one running sum in index order.
template <typename T>
T squaredNorm(const T* a, size_t dim) {
    T s = 0;
    for (size_t k = 0; k < dim; ++k) s = s + a[k] * a[k];
    return s;
}

// One pass in index order: dot, aa and bb each a running sum in T.
template <typename T>
T cosineDistance(const T* a, const T* b, size_t dim) {
    T dot = 0, aa = 0, bb = 0;
    for (size_t k = 0; k < dim; ++k) {
        dot = dot + a[k] * b[k];
        aa = aa + a[k] * a[k];
        bb = bb + b[k] * b[k];
    }
    return cosineFromSums(dot, aa, bb);
}

// Plain running sum of |a_k - b_k| in index order (no chunks).
template <typename T>
T manhattanSumDistance(const T* a, const T* b, size_t dim) {
    T s = 0;
    for (size_t k = 0; k < dim; ++k) s = s + std::fabs(a[k] - b[k]);
    return checkFiniteResult(s, "manhattan distance");
}

// The metric dispatch of the neighbour search, one pair at a time; values
// outside the members give the distance matrix's scalar euclidean kernel.
template <typename T>
T knnDistance(const T* a, const T* b, size_t dim, typename KNNComputer<T>::Config::Metric metric);

extern template class KNNComputer<float>;
extern template class KNNComputer<double>;

}  // namespace kavil::algorithms
