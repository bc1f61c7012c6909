// Online p-value calculator: empirical p-values, multiple-testing
// adjustments, effect size, confidence half-width, sample windows.
#include "kavil/anomaly/online_pvalue_calculator.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

#include "kavil/anomaly/nan_last_order.hpp"
#include "kavil/anomaly/power_of_two_scale.hpp"

namespace kavil::anomaly {

namespace {

// Result of pooledDeviation; a false inRange makes computeEffectSize retry with a power-of-two
// shift from unitShift.
struct Pooled {
    double value;
    bool inRange;  // no square or sum left the normal range
};

// sqrt((a^2 + b^2) / 2) of a and b times 2^shift.
Pooled pooledDeviation(double a, double b, int shift) {
    a = scaled(a, shift);
    b = scaled(b, shift);
    const double aa = a * a;
    const double bb = b * b;
    // Halving comes after the sum, so aa + bb can overflow even when each square is finite; the
    // check below then catches the infinite half.
    const double half = (aa + bb) * 0.5;
    // A subnormal or overflowing half, or a square that fails squareInRange, sets inRange false; a
    // zero half counts as in range.
    const bool inRange = squareInRange(a, aa) && squareInRange(b, bb) &&
                         (half == 0.0 || (half >= DBL_MIN && half <= DBL_MAX));
    return {std::sqrt(half), inRange};
}

// Standard error of the scaled samples, plus a flag that asks the caller to rescale and retry.
struct Spread {
    double se;
    bool inRange;  // no sum or square left the normal range
};

// Standard error of the mean (population variance) of the samples times 2^shift.
Spread standardError(const std::vector<double>& samples, int shift) {
    // Callers pass a non-empty vector; computeConfidenceInterval returns before this on empty
    // input, since n of zero would make the mean NaN.
    const double n = static_cast<double>(samples.size());
    double sum = 0.0;
    for (const double x : samples) sum += scaled(x, shift);
    const double mean = sum / n;
    double squares = 0.0;
    bool inRange = std::isfinite(mean);
    for (const double x : samples) {
        const double d = scaled(x, shift) - mean;
        const double square = d * d;
        inRange = inRange && squareInRange(d, square);
        squares += square;
    }
    // Population variance divided by n again gives the squared standard error: samples {1, 3} give
    // mean 2, squares 2, variance 2/2/2 = 0.5, se about 0.707.
    const double variance = squares / n / n;
    // Equal samples give zero squares and stay in range; any other variance below DBL_MIN has lost
    // precision to subnormals.
    inRange = inRange && std::isfinite(squares) && (squares == 0.0 || variance >= DBL_MIN);
    return {std::sqrt(variance), inRange};
}

}  // namespace

OnlinePValueCalculator::OnlinePValueCalculator(const PValueConfig& config) : config_(config) {}

// Two-sided: the share of the null values whose magnitude reaches |statistic|. Statistic -2 with
// null {1, -3, 2, NaN} counts -3 and 2, giving 2/4 = 0.5, since a NaN still counts in the
// denominator.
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

// Each p times the count, capped at 1; a NaN p fails the comparison and becomes 1.0, and empty
// input gives an empty result.
std::vector<double> OnlinePValueCalculator::bonferroniCorrection(const std::vector<double>& p_values) const {
    const double n = static_cast<double>(p_values.size());
    std::vector<double> adjusted(p_values.size());
    for (size_t i = 0; i < p_values.size(); ++i) {
        const double scaled = n * p_values[i];
        adjusted[i] = scaled < 1.0 ? scaled : 1.0;
    }
    return adjusted;
}

// Walks ranks from largest to smallest p, keeping a running minimum of n*p/k so the adjusted
// values never rise as p falls. Example {0.01, 0.04, 0.03}: k=3 gives 0.04, k=2 gives 0.045 and
// keeps 0.04, k=1 gives 0.03, so the result is {0.03, 0.04, 0.04}.
std::vector<double> OnlinePValueCalculator::benjaminiHochbergFdr(const std::vector<double>& p_values) const {
    const size_t n = p_values.size();
    std::vector<double> adjusted(n);
    if (n == 0) return adjusted;
    const NanLastRanking ranking(p_values);
    const double count = static_cast<double>(n);
    double running = 1.0;
    for (size_t k = n; k > 0; --k) {
        const size_t at = ranking.position(k - 1);
        // The ranking's value spares a read from afar; it lost only a zero's sign.
        const double ranked = ranking.value(k - 1);
        const double p = ranked == 0.0 ? p_values[at] : ranked;
        const double raw = count * p / static_cast<double>(k);
        const double capped = raw < 1.0 ? raw : 1.0;  // NaN gives 1.0
        if (k == n || capped < running) running = capped;
        adjusted[at] = running;
    }
    return adjusted;
}

void OnlinePValueCalculator::updateNullDistribution(double new_sample) {
    // Writers take the lock exclusively; each push is followed by a trim to kWindowCapacity.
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
    // The span is copied while the shared lock is held, so later pushes cannot change the returned
    // vector.
    const std::span<const double> values = null_window_.view();
    return {values.begin(), values.end()};
}

std::vector<double> OnlinePValueCalculator::sampleWindow() const {
    std::shared_lock lock(window_lock_);
    const std::span<const double> values = sample_window_.view();
    return {values.begin(), values.end()};
}

bool OnlinePValueCalculator::isSignificant(double p_value) const { return p_value < config_.significance_level; }

// FDR control picks Benjamini-Hochberg, otherwise Bonferroni; the same strict comparison as
// isSignificant.
std::vector<bool> OnlinePValueCalculator::multipleTestingSignificance(const std::vector<double>& p_values) const {
    const std::vector<double> adjusted =
        config_.enable_fdr_control ? benjaminiHochbergFdr(p_values) : bonferroniCorrection(p_values);
    std::vector<bool> significant(adjusted.size());
    for (size_t i = 0; i < adjusted.size(); ++i) significant[i] = adjusted[i] < config_.significance_level;
    return significant;
}

// Cohen-style d: the mean difference over the pooled deviation. Means 5 and 3 with deviations 3
// and 4 give sqrt(12.5) of about 3.536 and d of about 0.566.
double OnlinePValueCalculator::computeEffectSize(double sample_mean, double null_mean, double sample_std,
                                                 double null_std) const {
    int shift = 0;
    Pooled pooled = pooledDeviation(sample_std, null_std, shift);
    if (!pooled.inRange) {
        const double deviations[] = {sample_std, null_std};
        // Without a shift from unitShift, the unscaled result stands.
        if (const std::optional<int> toUnit = unitShift(deviations)) {
            shift = *toUnit;
            pooled = pooledDeviation(sample_std, null_std, shift);
        }
    }
    if (pooled.value <= 0.0) return 0.0;
    // The ratio is that of the scaled copy: the means take the same shift.
    return (scaled(sample_mean, shift) - scaled(null_mean, shift)) / pooled.value;
}

double OnlinePValueCalculator::computeConfidenceInterval(const std::vector<double>& samples,
                                                         double confidence_level) const {
    if (samples.empty()) return 0.0;
    int shift = 0;
    Spread spread = standardError(samples, shift);
    if (!spread.inRange) {
        if (const std::optional<int> toUnit = unitShift(samples)) {
            shift = *toUnit;
            spread = standardError(samples, shift);
        }
    }
    // 0.99 picks 2.576, 0.975 picks 2.326, and anything at or below 0.97 picks 1.96, the two-sided
    // 95% normal quantile.
    const double z = confidence_level > 0.98 ? 2.576 : confidence_level > 0.97 ? 2.326 : 1.96;
    // The shift of -shift undoes the scaling, so the half-width is in the samples' units.
    return scaled(z * spread.se, -shift);
}

}  // namespace kavil::anomaly
