// Exact z-scores and feature distances of one baseline window, missing
// ticks left out.
#include "kavil/anomaly/window_statistics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace kavil::anomaly {

namespace {

template <typename T>
double zScoreOf(double current, std::span<const T> history) {
    if (std::isnan(current)) return 0.0;
    size_t n = 0;
    double sum = 0.0;
    for (const T v : history) {
        if (std::isnan(v)) continue;
        sum += static_cast<double>(v);
        ++n;
    }
    if (n == 0) return 0.0;
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (const T v : history) {
        if (std::isnan(v)) continue;
        const double d = static_cast<double>(v) - mean;
        squares += d * d;
    }
    const double variance = squares / static_cast<double>(n);
    return variance > 0.0 ? (current - mean) / std::sqrt(variance) : 0.0;
}

// Per-coordinate sums and NaN counts; the usual handful of features needs
// no allocation.
class CoordinateSums {
public:
    explicit CoordinateSums(size_t dim) {
        if (dim > kSmall) {
            large_.assign(dim, {});
            entries_ = large_.data();
        }
    }
    struct Entry {
        double sum = 0.0;
        size_t missing = 0;
    };
    Entry& operator[](size_t i) { return entries_[i]; }

private:
    static constexpr size_t kSmall = 16;
    std::array<Entry, kSmall> small_{};
    std::vector<Entry> large_;
    Entry* entries_ = small_.data();
};

}  // namespace

double zScore(double current, std::span<const double> history) { return zScoreOf(current, history); }

double zScore(double current, std::span<const float> history) { return zScoreOf(current, history); }

double featureDistance(std::span<const float> current, std::span<const std::vector<float>> history) {
    if (history.empty()) return 0.0;
    const size_t dim = current.size();
    CoordinateSums sums(dim);
    for (const std::vector<float>& h : history) {
        const size_t m = std::min(dim, h.size());
        const float* values = h.data();
        for (size_t i = 0; i < m; ++i) {
            if (std::isnan(values[i])) ++sums[i].missing;
            else sums[i].sum += static_cast<double>(values[i]);
        }
    }
    double squares = 0.0;
    size_t used = 0;
    for (size_t i = 0; i < dim; ++i) {
        const size_t count = history.size() - sums[i].missing;
        if (std::isnan(current[i]) || count == 0) continue;
        const double diff = static_cast<double>(current[i]) - sums[i].sum / static_cast<double>(count);
        squares += diff * diff;
        ++used;
    }
    return std::sqrt(squares) / std::sqrt(static_cast<double>(used) + 1e-10);
}

}  // namespace kavil::anomaly
