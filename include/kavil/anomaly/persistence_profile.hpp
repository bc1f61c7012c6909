#pragma once
// Summary statistics of a persistence diagram, a plain record for Python
// callers; no detector fills or reads it.
#include <cstddef>
#include <vector>

namespace kavil::anomaly {

struct PersistenceProfile {
    size_t num_bins = 0;
    size_t total_pairs = 0;
    double birth_mean = 0.0;
    double death_mean = 0.0;
    double persistence_mean = 0.0;
    double birth_variance = 0.0;
    double death_variance = 0.0;
    double persistence_variance = 0.0;
    std::vector<size_t> birth_histogram;
    std::vector<size_t> death_histogram;
    std::vector<size_t> persistence_histogram;
};

}  // namespace kavil::anomaly
