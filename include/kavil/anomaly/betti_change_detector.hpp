#pragma once
// Change points in a stream of Betti-number vectors: the mean of a window of
// earlier vectors against the mean of a window of later ones, in batch and
// online, plus a least-squares trend of one Betti sequence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavil::anomaly {

class BettiChangeDetector {
public:
    struct ChangeConfig {
        double significance_level = 0.05;  // stored only
        size_t min_window_size = 100;
        size_t max_window_size = 1000;
        bool enable_trend_detection = true;  // stored only
        double min_change_threshold = 0.1;
    };

    struct ChangePoint {
        int64_t timestamp_ns = 0;
        size_t window_index = 0;
        std::vector<double> betti_before;
        std::vector<double> betti_after;
        double change_magnitude = 0.0;
        double p_value = 0.0;
        std::string change_type;
    };

    struct TrendInfo {
        bool is_trending = false;
        double trend_slope = 0.0;
        double trend_strength = 0.0;
        std::string trend_direction;
    };

    explicit BettiChangeDetector(const ChangeConfig& config);

    // Batch scan with windows of min_window_size; the change points whose
    // magnitude reaches min_change_threshold, in window order.  Empty when
    // the window is 0 or does not fit twice, or with fewer than 2 timestamps.
    std::vector<ChangePoint> detectChanges(const std::vector<std::vector<double>>& betti_sequences,
                                           const std::vector<int64_t>& timestamps) const;

    ChangePoint detectSingleChange(const std::vector<double>& betti_before, const std::vector<double>& betti_after,
                                   int64_t timestamp_ns) const;

    // Appends to the history; once two windows fit, writes `out` and returns
    // whether its magnitude reaches the threshold.  `out` is untouched before.
    // A call that fails, or stops for a signal (Interrupted), leaves the
    // history and `out` as they were.
    bool updateAndDetect(const std::vector<double>& new_betti, int64_t timestamp_ns, ChangePoint& out);

    // max(chi-square of seq1 against seq2 position by position, KS statistic).
    double computeStatisticalDistance(const std::vector<double>& seq1, const std::vector<double>& seq2) const;

    // 2 exp(-2 lambda^2), the asymptotic two-sample KS tail; not clamped, so
    // it exceeds 1 for small lambda.
    double computePValue(const std::vector<double>& seq1, const std::vector<double>& seq2) const;

    // Least-squares line against the index.  Values whose squares would
    // leave the double range are fitted as a copy scaled by a power of two.
    TrendInfo analyzeTrend(const std::vector<double>& betti_sequence) const;

    // Two-sample Kolmogorov-Smirnov statistic: 0 when either is empty.  NaN
    // values sort after every number and count as equal to each other.
    static double ksStatistic(const std::vector<double>& seq1, const std::vector<double>& seq2);

private:
    // The change point of two mean vectors whose distance and KS statistic are known.
    static ChangePoint changePoint(const std::vector<double>& before, const std::vector<double>& after,
                                   int64_t timestamp_ns, double magnitude, double d);

    const ChangeConfig config_;
    std::vector<std::vector<double>> betti_history_;
};

}  // namespace kavil::anomaly
