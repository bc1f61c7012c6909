#pragma once
// Persistence landscapes: the first few landscape functions of a diagram,
// sampled on a uniform grid.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavil::algorithms {

struct PersistenceLandscape {
    // num_levels rows; row k holds the (k+1)-th landscape function at the grid
    // points x_j = x_min + j * (x_max - x_min) / (G - 1), G the row length.
    std::vector<std::vector<double>> landscape_levels;
    double x_min = 0.0;  // smallest birth of the selected pairs (0.0 when none)
    double x_max = 0.0;  // largest death of the selected pairs (1.0 when none)
    int32_t num_levels = 0;
};

// Landscape of the pairs with a finite death after their birth, on
// G = max(100, (x_max - x_min) / resolution) grid points (a quotient that is
// NaN, infinite or beyond int32 gives 100).  A negative num_levels raises
// std::length_error "vector too long"; a grid too large for memory,
// std::bad_alloc.
template <typename T>
PersistenceLandscape computePersistenceLandscape(std::span<const T> diagram, size_t n_pairs, int32_t num_levels,
                                                 double resolution);

// "PersistenceLandscape(levels=L, x=[x_min, x_max])", numbers as printf's %f.
std::string formatPersistenceLandscape(const PersistenceLandscape& landscape);

extern template PersistenceLandscape computePersistenceLandscape<float>(std::span<const float>, size_t, int32_t,
                                                                        double);
extern template PersistenceLandscape computePersistenceLandscape<double>(std::span<const double>, size_t, int32_t,
                                                                         double);

}  // namespace kavil::algorithms
