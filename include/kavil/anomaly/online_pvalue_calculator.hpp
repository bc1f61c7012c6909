#pragma once
// Significance tools beside the detectors: empirical tail p-values,
// Bonferroni and Benjamini-Hochberg adjustments, effect sizes, normal
// confidence half-widths, and two bounded windows of recent samples.
#include <cstddef>
#include <shared_mutex>
#include <vector>

#include "kavil/anomaly/sliding_history.hpp"

namespace kavil::anomaly {

class OnlinePValueCalculator {
public:
    struct PValueConfig {
        double significance_level = 0.05;
        size_t min_samples = 30;  // stored only
        bool enable_fdr_control = true;
        double fdr_rate = 0.1;  // stored only
    };

    static constexpr size_t kWindowCapacity = 10000;

    explicit OnlinePValueCalculator(const PValueConfig& config);

    // Share of the values with |x| >= |t|: 1.0 for no values or a NaN t.
    double computePValue(double test_statistic, const std::vector<double>& null_distribution) const;
    double computeEmpiricalPValue(double test_statistic, const std::vector<double>& sample_distribution) const;

    // n p, capped at 1.0 (a NaN p gives 1.0).
    std::vector<double> bonferroniCorrection(const std::vector<double>& p_values) const;

    // Step-up adjustment in input order.  NaN ranks after every number and
    // adjusts to 1.0; ties keep input order and get equal values.
    std::vector<double> benjaminiHochbergFdr(const std::vector<double>& p_values) const;

    void updateNullDistribution(double new_sample);
    void updateSampleDistribution(double new_sample);

    bool isSignificant(double p_value) const;

    // Adjusted (BH with FDR control, Bonferroni without) below the level.
    std::vector<bool> multipleTestingSignificance(const std::vector<double>& p_values) const;

    // Difference of means over the pooled standard deviation; 0 when that is
    // not positive.  Deviations whose squares would leave the double range
    // are pooled, and the means divided, as a copy scaled by a power of two.
    double computeEffectSize(double sample_mean, double null_mean, double sample_std, double null_std) const;

    // Half-width z * se of the normal interval around the mean (population
    // variance); 0 for no samples.  Samples whose squares would leave the
    // double range are measured as a copy scaled by a power of two.
    double computeConfidenceInterval(const std::vector<double>& samples, double confidence_level) const;

    // Copies of the windows, oldest first.
    std::vector<double> nullWindow() const;
    std::vector<double> sampleWindow() const;

private:
    const PValueConfig config_;
    SlidingHistory<double> null_window_;
    SlidingHistory<double> sample_window_;
    mutable std::shared_mutex window_lock_;
};

}  // namespace kavil::anomaly
