#pragma once
// Persistence images: a Gaussian-smoothed histogram of a diagram over birth
// and persistence pixels.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavil::algorithms {

struct PersistenceImage {
    // resolution rows of resolution values: row = persistence pixel, column = birth pixel.
    std::vector<std::vector<double>> image;
    int32_t resolution = 0;
    double sigma = 0.0;  // Gaussian standard deviation, in pixels
    double birth_min = 0.0;
    double birth_max = 0.0;
    double persistence_min = 0.0;
    double persistence_max = 0.0;
};

// Image of the pairs with a finite death after their birth: each adds
// exp(-((i - F)^2 + (k - E)^2) / (2 sigma^2)) to the pixels within 3 sigma of
// its own position (F, E), where the smallest and largest birth and
// persistence map to pixels 0 and resolution - 1.  A sigma that is not
// positive and finite raises std::invalid_argument, a negative resolution
// std::length_error "vector too long", an image too large for memory
// std::bad_alloc.
template <typename T>
PersistenceImage computePersistenceImage(std::span<const T> diagram, size_t n_pairs, int32_t resolution, double sigma);

// "PersistenceImage(res=R, sigma=S)", sigma as printf's %f.
std::string formatPersistenceImage(const PersistenceImage& image);

extern template PersistenceImage computePersistenceImage<float>(std::span<const float>, size_t, int32_t, double);
extern template PersistenceImage computePersistenceImage<double>(std::span<const double>, size_t, int32_t, double);

}  // namespace kavil::algorithms
