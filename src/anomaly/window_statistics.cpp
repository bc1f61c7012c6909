// Exact z-scores and feature distances of one baseline window, missing
// ticks left out.
#include "kavil/anomaly/window_statistics.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kavil::anomaly {

namespace {

// A missing value adds 0.0 in place of being skipped: the same sum, since
// a sum that starts at +0.0 never becomes -0.0, and no branch.
template <typename T>
double orZero(T v) {
    return std::isnan(v) ? 0.0 : static_cast<double>(v);
}

// Uses the population variance (squares divided by n); a NaN current value, no values or zero
// variance give 0. Example: history 1, 2, 3 has mean 2 and squares 2, variance 2/3, so a current 4
// gives 2 / 0.816 ≈ 2.449.
double zFrom(double current, size_t n, double mean, double squares) {
    if (std::isnan(current) || n == 0) return 0.0;
    const double variance = squares / static_cast<double>(n);
    return variance > 0.0 ? (current - mean) / std::sqrt(variance) : 0.0;
}

template <typename T>
double zScoreOf(double current, std::span<const T> history) {
    // A NaN current value returns 0 before the history is read.
    if (std::isnan(current)) return 0.0;
    size_t n = 0;
    double sum = 0.0;
    for (const T v : history) {
        sum += orZero(v);
        // n counts only the non-NaN entries, so the mean divides by the values actually present.
        n += !std::isnan(v);
    }
    if (n == 0) return 0.0;
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (const T v : history) {
        const double d = static_cast<double>(v) - mean;
        // A NaN entry's d is NaN and is dropped by the select, adding 0.
        squares += std::isnan(v) ? 0.0 : d * d;
    }
    return zFrom(current, n, mean, squares);
}

// Four windows side by side: each sum is still added in window order, but
// the four chains of additions overlap instead of waiting on each other.
template <typename T>
void zScoresOf(std::span<const T> series, size_t window, std::span<const size_t> points, double* out) {
    // Each point needs at least `window` values before it: its window is the `window` values just
    // before the point, excluding the point itself, which is the current value.
    size_t k = 0;
    for (; k + 4 <= points.size(); k += 4) {
        const T* x0 = series.data() + (points[k] - window);
        const T* x1 = series.data() + (points[k + 1] - window);
        const T* x2 = series.data() + (points[k + 2] - window);
        const T* x3 = series.data() + (points[k + 3] - window);
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        size_t n0 = 0, n1 = 0, n2 = 0, n3 = 0;
        // The four sums and counts follow the same order and operations as zScoreOf, so each
        // result matches the single-window path exactly.
        for (size_t i = 0; i < window; ++i) {
            s0 += orZero(x0[i]);
            s1 += orZero(x1[i]);
            s2 += orZero(x2[i]);
            s3 += orZero(x3[i]);
            n0 += !std::isnan(x0[i]);
            n1 += !std::isnan(x1[i]);
            n2 += !std::isnan(x2[i]);
            n3 += !std::isnan(x3[i]);
        }
        const double m0 = n0 > 0 ? s0 / static_cast<double>(n0) : 0.0;
        const double m1 = n1 > 0 ? s1 / static_cast<double>(n1) : 0.0;
        const double m2 = n2 > 0 ? s2 / static_cast<double>(n2) : 0.0;
        const double m3 = n3 > 0 ? s3 / static_cast<double>(n3) : 0.0;
        double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
        for (size_t i = 0; i < window; ++i) {
            const double d0 = static_cast<double>(x0[i]) - m0;
            const double d1 = static_cast<double>(x1[i]) - m1;
            const double d2 = static_cast<double>(x2[i]) - m2;
            const double d3 = static_cast<double>(x3[i]) - m3;
            q0 += std::isnan(x0[i]) ? 0.0 : d0 * d0;
            q1 += std::isnan(x1[i]) ? 0.0 : d1 * d1;
            q2 += std::isnan(x2[i]) ? 0.0 : d2 * d2;
            q3 += std::isnan(x3[i]) ? 0.0 : d3 * d3;
        }
        out[k] = zFrom(static_cast<double>(series[points[k]]), n0, m0, q0);
        out[k + 1] = zFrom(static_cast<double>(series[points[k + 1]]), n1, m1, q1);
        out[k + 2] = zFrom(static_cast<double>(series[points[k + 2]]), n2, m2, q2);
        out[k + 3] = zFrom(static_cast<double>(series[points[k + 3]]), n3, m3, q3);
    }
    // The last 0 to 3 points go through the single-window path, with the same results.
    for (; k < points.size(); ++k)
        out[k] = zScoreOf(static_cast<double>(series[points[k]]), series.subspan(points[k] - window, window));
}

// Per-coordinate sums and NaN counts; the usual handful of features needs
// no allocation.
class CoordinateSums {
public:
    // Up to kSmall coordinates use the zeroed inline arrays; more allocate zeroed vectors and
    // point the accessors at them.
    explicit CoordinateSums(size_t dim) {
        if (dim > kSmall) {
            largeSums_.assign(dim, 0.0);
            largeMissing_.assign(dim, 0);
            sums_ = largeSums_.data();
            missing_ = largeMissing_.data();
        }
    }
    double* sums() { return sums_; }
    size_t* missing() { return missing_; }

private:
    static constexpr size_t kSmall = 16;
    std::array<double, kSmall> smallSums_{};
    std::array<size_t, kSmall> smallMissing_{};
    std::vector<double> largeSums_;
    std::vector<size_t> largeMissing_;
    double* sums_ = smallSums_.data();
    size_t* missing_ = smallMissing_.data();
};

}  // namespace

double zScore(double current, std::span<const double> history) { return zScoreOf(current, history); }

double zScore(double current, std::span<const float> history) { return zScoreOf(current, history); }

void zScores(std::span<const double> series, size_t window, std::span<const size_t> points, double* out) {
    zScoresOf(series, window, points, out);
}

void zScores(std::span<const float> series, size_t window, std::span<const size_t> points, double* out) {
    zScoresOf(series, window, points, out);
}

// Averages each coordinate over the history, then returns the root mean square of the current
// vector's differences from those means over the coordinates it used. Example: current (3, NaN),
// history (1, 5) and (2, NaN): coordinate 0 has mean 1.5 and difference 1.5, coordinate 1 is
// skipped, so the result is about 1.5.
double featureDistance(std::span<const float> current, std::span<const std::vector<float>> history, SignalPoll* poll) {
    if (history.empty()) return 0.0;
    const size_t dim = current.size();
    CoordinateSums coordinates(dim);
    double* sums = coordinates.sums();
    size_t* missing = coordinates.missing();
    for (const std::vector<float>& h : history) {
        // History rows longer than the current vector are cut to its length.
        const size_t m = std::min(dim, h.size());
        const float* values = h.data();
        // Each coordinate's sum is its own chain, in history order.
        for (size_t i = 0; i < m; ++i) {
            sums[i] += orZero(values[i]);
            missing[i] += std::isnan(values[i]);
        }
        // The poll is optional and is stepped by one row's work at a time.
        if (poll != nullptr) poll->step(m + 1);
    }
    double squares = 0.0;
    size_t used = 0;
    for (size_t i = 0; i < dim; ++i) {
        // A row too short for coordinate i adds no NaN here, so it counts as a 0 in that
        // coordinate's mean.
        const size_t count = history.size() - missing[i];
        if (std::isnan(current[i]) || count == 0) continue;
        const double diff = static_cast<double>(current[i]) - sums[i] / static_cast<double>(count);
        squares += diff * diff;
        ++used;
    }
    // The 1e-10 keeps the divisor non-zero when no coordinate was used, so that case returns 0.
    return std::sqrt(squares) / std::sqrt(static_cast<double>(used) + 1e-10);
}

}  // namespace kavil::anomaly
