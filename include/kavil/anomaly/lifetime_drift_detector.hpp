#pragma once
// Drift of a lifetime distribution: a current sample against a reference
// through an unweighted earth mover's sum, a sorted-sample Wasserstein mean
// and a 50-bin Kullback-Leibler divergence, with an adaptive threshold; in
// batch and online.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavil::anomaly {

class LifetimeDriftDetector {
public:
    struct DriftConfig {
        double drift_threshold = 0.1;
        size_t reference_window_size = 500;
        size_t detection_window_size = 100;
        bool enable_adaptive_threshold = true;
        std::string distance_metric = "wasserstein";  // stored only
        double wasserstein_order = 2.0;               // stored only
    };

    struct DriftPoint {
        int64_t timestamp_ns = 0;
        double drift_score = 0.0;
        double p_value = 0.0;
        std::vector<float> reference_lifetimes;
        std::vector<float> current_lifetimes;
        double distance_value = 0.0;
        bool is_drift_detected = false;
    };

    using Distribution = std::vector<float>;

    explicit LifetimeDriftDetector(const DriftConfig& config);

    // Batch scan: the first reference_window_size vectors form the
    // reference, every later window of detection_window_size vectors is
    // compared with it; the drifting windows in order.  Each detection moves
    // the adaptive threshold when that is enabled, unless the move would
    // leave it infinite or NaN (an essential class's infinite lifetime
    // scores inf): it then stays where it was.  The result is refused
    // with std::bad_alloc before it outgrows the memory limit.
    std::vector<DriftPoint> detectDrift(const std::vector<Distribution>& lifetime_sequences,
                                        const std::vector<int64_t>& timestamps);

    DriftPoint detectSingleDrift(const Distribution& reference_lifetimes, const Distribution& current_lifetimes,
                                 int64_t timestamp_ns) const;

    // Appends to the history, which is never trimmed; once a reference and a
    // detection window fit, writes `out` and returns its drift flag.  `out`
    // is untouched before.  The history's copy, the reference built from its
    // oldest entries, a window and the record's copies are each refused with
    // std::bad_alloc naming them ("the lifetime history needs ...") where
    // they do not fit; a call that fails, or stops for a signal
    // (Interrupted), leaves the history, the reference and `out` as they were.
    bool updateAndDetect(const Distribution& new_lifetimes, int64_t timestamp_ns, DriftPoint& out);

    // Mean absolute difference of the i-th smallest values over the smaller
    // sample's size, a pair of equal values (equal infinities too)
    // contributing 0; 0 when either is empty.  `num_projections` is not read.
    double computeSlicedWassersteinDistance(const Distribution& dist1, const Distribution& dist2,
                                            int num_projections) const;
    // The same distance, sorting the two vectors in place instead of copies.
    double computeSlicedWassersteinDistance(Distribution&& dist1, Distribution&& dist2, int num_projections) const;

    // Sum of |F1 - F2| over the steps of the merged empirical distribution
    // functions, not weighted by the gaps between values.  NaN sorts after
    // every number and equals every other NaN.
    double computeEmdDistance(const Distribution& dist1, const Distribution& dist2) const;

    // KL(dist1 || dist2) of 50-bin histograms, each over its own sample's
    // range; 0 when either is empty.
    double computeKlDivergence(const Distribution& dist1, const Distribution& dist2) const;

    void updateReferenceDistribution(const Distribution& new_reference);
    void resetReference();

    // Counts of `bins` equal-width bins from the smallest to the largest
    // value (NaN counting as the largest); the largest value, NaN and
    // anything past the range land in the last bin.
    static std::vector<float> lifetimeHistogram(const Distribution& values, size_t bins);

    static constexpr size_t kHistogramBins = 50;

    double adaptiveThreshold() const noexcept { return adaptive_threshold_; }
    const Distribution& referenceDistribution() const noexcept { return reference_distribution_; }

private:
    const DriftConfig config_;
    Distribution reference_distribution_;
    std::vector<Distribution> lifetime_history_;
    double adaptive_threshold_;
};

}  // namespace kavil::anomaly
