// Online p-value calculator: empirical p-values, multiple-testing
// adjustments, effect size, confidence half-width, sample windows.
#include "kavil/anomaly/online_pvalue_calculator.hpp"

#include <cmath>
#include <mutex>

#include "kavil/anomaly/nan_last_order.hpp"

namespace kavil::anomaly {

OnlinePValueCalculator::OnlinePValueCalculator(const PValueConfig& config) : config_(config) {}

double OnlinePValueCalculator::computePValue(double test_statistic,
                                             const std::vector<double>& null_distribution) const {
    // A NaN statistic is never significant.
    if (null_distribution.empty() || std::isnan(test_statistic)) return 1.0;
    const double threshold = std::fabs(test_statistic);
    size_t count = 0;
    for (const double x : null_distribution)
        if (std::fabs(x) >= threshold) ++count;  // NaN values never count
    return static_cast<double>(count) / static_cast<double>(null_distribution.size());
}

double OnlinePValueCalculator::computeEmpiricalPValue(double test_statistic,
                                                      const std::vector<double>& sample_distribution) const {
    return computePValue(test_statistic, sample_distribution);
}

std::vector<double> OnlinePValueCalculator::bonferroniCorrection(const std::vector<double>& p_values) const {
    const double n = static_cast<double>(p_values.size());
    std::vector<double> adjusted(p_values.size());
    for (size_t i = 0; i < p_values.size(); ++i) {
        const double scaled = n * p_values[i];
        adjusted[i] = scaled < 1.0 ? scaled : 1.0;
    }
    return adjusted;
}

std::vector<double> OnlinePValueCalculator::benjaminiHochbergFdr(const std::vector<double>& p_values) const {
    const size_t n = p_values.size();
    std::vector<double> adjusted(n);
    if (n == 0) return adjusted;
    const std::vector<size_t> order = nanLastOrder(p_values);
    const double count = static_cast<double>(n);
    double running = 1.0;
    for (size_t k = n; k > 0; --k) {
        const size_t at = order[k - 1];
        const double raw = count * p_values[at] / static_cast<double>(k);
        const double capped = raw < 1.0 ? raw : 1.0;  // NaN gives 1.0
        if (k == n || capped < running) running = capped;
        adjusted[at] = running;
    }
    return adjusted;
}

void OnlinePValueCalculator::updateNullDistribution(double new_sample) {
    std::unique_lock lock(window_lock_);
    null_window_.push(new_sample);
    null_window_.keepLatest(kWindowCapacity);
}

void OnlinePValueCalculator::updateSampleDistribution(double new_sample) {
    std::unique_lock lock(window_lock_);
    sample_window_.push(new_sample);
    sample_window_.keepLatest(kWindowCapacity);
}

std::vector<double> OnlinePValueCalculator::nullWindow() const {
    std::shared_lock lock(window_lock_);
    const std::span<const double> values = null_window_.view();
    return {values.begin(), values.end()};
}

std::vector<double> OnlinePValueCalculator::sampleWindow() const {
    std::shared_lock lock(window_lock_);
    const std::span<const double> values = sample_window_.view();
    return {values.begin(), values.end()};
}

bool OnlinePValueCalculator::isSignificant(double p_value) const { return p_value < config_.significance_level; }

std::vector<bool> OnlinePValueCalculator::multipleTestingSignificance(const std::vector<double>& p_values) const {
    const std::vector<double> adjusted =
        config_.enable_fdr_control ? benjaminiHochbergFdr(p_values) : bonferroniCorrection(p_values);
    std::vector<bool> significant(adjusted.size());
    for (size_t i = 0; i < adjusted.size(); ++i) significant[i] = adjusted[i] < config_.significance_level;
    return significant;
}

double OnlinePValueCalculator::computeEffectSize(double sample_mean, double null_mean, double sample_std,
                                                 double null_std) const {
    const double pooled = std::sqrt((sample_std * sample_std + null_std * null_std) * 0.5);
    if (pooled <= 0.0) return 0.0;
    return (sample_mean - null_mean) / pooled;
}

double OnlinePValueCalculator::computeConfidenceInterval(const std::vector<double>& samples,
                                                         double confidence_level) const {
    if (samples.empty()) return 0.0;
    const double n = static_cast<double>(samples.size());
    double sum = 0.0;
    for (const double x : samples) sum += x;
    const double mean = sum / n;
    double squares = 0.0;
    for (const double x : samples) squares += (x - mean) * (x - mean);
    const double se = std::sqrt(squares / n / n);
    const double z = confidence_level > 0.98 ? 2.576 : confidence_level > 0.97 ? 2.326 : 1.96;
    return z * se;
}

}  // namespace kavil::anomaly
