#pragma once
// Running sums over the sliding baseline window of a series, a prefilter
// for the market detector's series scan.  From them, and from bounds on
// every rounding (their own and that of the exact per-window computation),
// it can tell that a point's z-score is at most 2, or its feature distance
// at most the threshold, so that the point scores 0, without a pass over
// the window.  A point it cannot clear is computed exactly, so the scan's
// results are those of the exact computation bit for bit.  NaN values are
// left out as the exact computation leaves them out; a window that holds an
// infinite value is never cleared.
#include <cstddef>
#include <span>
#include <vector>

namespace kavil::anomaly {

// Count, shifted sum and shifted sum of squares of the window's values.
template <typename T>
class RunningMoments {
public:
    RunningMoments(std::span<const T> series, size_t window);

    // The window becomes the `window` values before `point`, which must be
    // at least `window`.  Consecutive points cost O(1) amortised.
    void moveTo(size_t point);

    // True when the z-score of `current` against the window is certainly
    // at most 2 in absolute value (or 0).
    bool certainlyQuiet(double current);

private:
    void rebuild();
    void add(T value);
    void remove(T value);
    void refreshBounds();

    std::span<const T> series_;
    size_t window_;
    size_t period_;      // slides between rebuilds, which bound the rounding
    size_t end_ = 0;     // one past the window's last value
    size_t slides_ = 0;  // since the last rebuild
    size_t count_ = 0;   // values that are not NaN
    size_t infinite_ = 0;
    double shift_ = 0.0;  // near the window's mean, against cancellation
    double sum_ = 0.0;    // of value - shift
    double squares_ = 0.0;
    double spread_ = 0.0;  // largest |value - shift| since the rebuild
    // Bounds for the count and spread as they stand, good for a whole period.
    bool stale_ = true;
    double reciprocal_ = 0.0;  // 1 / count
    double meanError_ = 0.0;
    double varianceError_ = 0.0;
    double varianceShare_ = 0.0;  // of the variance the exact pass surely keeps
};

// Per-coordinate shifted sums of the window's feature vectors.
class RunningFeatureMeans {
public:
    RunningFeatureMeans(std::span<const std::vector<float>> rows, size_t window, double threshold);

    void moveTo(size_t point);

    // True when the feature distance of `current` from the window's mean
    // vector is certainly at most the threshold.
    bool certainlyQuiet(std::span<const float> current);

private:
    void rebuild();
    void grow(size_t length);
    // Slow paths, one value at a time: NaN and infinite values, short rows.
    void add(const std::vector<float>& row);
    void remove(const std::vector<float>& row);
    void refreshBounds();

    std::span<const std::vector<float>> rows_;
    size_t window_;
    double threshold_;
    size_t period_;
    size_t end_ = 0;
    size_t slides_ = 0;
    size_t infinite_ = 0;
    double spread_ = 0.0;
    // One entry per coordinate, as many as the longest row has.
    std::vector<double> shift_;
    std::vector<double> sum_;         // of value - shift over the present values
    std::vector<size_t> present_;     // vectors with a number here
    std::vector<size_t> missing_;     // vectors with NaN here
    std::vector<double> reciprocal_;  // 1 / (window - missing), 0 when no vector counts
    std::vector<double> offset_;      // present * shift * reciprocal: mean = sum * reciprocal + offset
    // Whether window row j (at j % window) is all numbers, none NaN or
    // infinite; the oldest row's slot is at `oldest_`.
    std::vector<unsigned char> finiteRows_;
    size_t oldest_ = 0;
    bool stale_ = true;
    bool everyCoordinateCounts_ = false;
    double error_ = 0.0;  // bound on the distance between our means and the exact ones
    size_t limitUsed_ = 0;
    double limit_ = -1.0;  // squared distance a vector of limitUsed_ coordinates may reach
};

}  // namespace kavil::anomaly
