// Betti change detector: KS statistic and p-value, chi-square distance,
// batch and online window comparison, linear trend.
#include "kavil/anomaly/betti_change_detector.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "kavil/anomaly/power_of_two_scale.hpp"
#include "kavil/anomaly/record_bytes.hpp"
#include "kavil/anomaly/result_guard.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/core/total_order.hpp"

namespace kavil::anomaly {

namespace {

using Sequence = std::vector<double>;

// Betti values summed or compared between two asks for signals: a few milliseconds.
constexpr uint64_t kPollValues = uint64_t{1} << 20;

// Adds `entry` into `sum` over the positions both have.
void addOverlap(Sequence& sum, const Sequence& entry) {
    const size_t m = std::min(sum.size(), entry.size());
    for (size_t k = 0; k < m; ++k) sum[k] += entry[k];
}

void divideBy(Sequence& sum, size_t w) {
    const double divisor = static_cast<double>(w);
    for (double& v : sum) v /= divisor;
}

// Mean of entries first .. first + w - 1, as long as the first entry, into `mean`.
void batchMeanInto(Sequence& mean, const std::vector<Sequence>& entries, size_t first, size_t w) {
    mean.assign(entries[first].size(), 0.0);
    for (size_t j = first; j < first + w; ++j) addOverlap(mean, entries[j]);
    divideBy(mean, w);
}

// Sorted copies for the Kolmogorov-Smirnov walk, kept between calls.
struct KsScratch {
    Sequence a, b;
};

// The KS statistic D of two samples: 0 when either is empty.  NaN values
// sort after every number and count as equal to each other.
double ksOf(const Sequence& seq1, const Sequence& seq2, KsScratch& scratch) {
    if (seq1.empty() || seq2.empty()) return 0.0;
    Sequence& a = scratch.a;
    Sequence& b = scratch.b;
    a.assign(seq1.begin(), seq1.end());
    b.assign(seq2.begin(), seq2.end());
    std::sort(a.begin(), a.end(), NanLastLess{});
    std::sort(b.begin(), b.end(), NanLastLess{});
    const size_t n1 = a.size(), n2 = b.size();
    const double step1 = 1.0 / static_cast<double>(n1);
    const double step2 = 1.0 / static_cast<double>(n2);
    double f1 = 0.0, f2 = 0.0, d = 0.0;
    size_t i = 0, j = 0;
    while (i < n1 || j < n2) {
        double v;
        if (i == n1)
            v = b[j];
        else if (j == n2)
            v = a[i];
        else
            v = nanLastLess(b[j], a[i]) ? b[j] : a[i];
        // Every unread value is at least v, so "not above v" means equal to
        // it; the copy v came from passes at least one element.
        for (; i < n1 && !nanLastLess(v, a[i]); ++i) f1 += step1;
        for (; j < n2 && !nanLastLess(v, b[j]); ++j) f2 += step2;
        d = std::max(d, std::fabs(f1 - f2));
    }
    return d;
}

// max(chi-square of seq1 against seq2 position by position, d).
double distanceWith(const Sequence& seq1, const Sequence& seq2, double d) {
    double chi = 0.0;
    const size_t m = std::min(seq1.size(), seq2.size());
    for (size_t i = 0; i < m; ++i) {
        if (seq2[i] > 0.0) {
            const double diff = seq1[i] - seq2[i];
            chi += diff * diff / seq2[i];
        }
    }
    // A NaN chi-square leaves the KS statistic.
    return chi > d ? chi : d;
}

// 2 exp(-2 lambda^2) for samples of n1 and n2 values with KS statistic d.
double pValueWith(uint64_t n1, uint64_t n2, double d) {
    if (n1 == 0 || n2 == 0) return 1.0;
    const double x = static_cast<double>(n1 * n2) / static_cast<double>(n1 + n2);
    const double lambda = std::sqrt(x) * d;
    return 2.0 * std::exp(-2.0 * lambda * lambda);
}

// True when every sum of the values, any of them in any order, is exact:
// they are finite multiples of one power of two 2^e whose magnitudes add
// up to below 2^(52 + e) (a bit to spare for the rounding of the total).
// Betti numbers, integers, always are; then sliding window sums are the
// window sums exactly.
bool sumsAreExact(const std::vector<Sequence>& rows) {
    int lowest = std::numeric_limits<int>::max();
    double total = 0.0;
    for (const Sequence& row : rows) {
        for (const double v : row) {
            if (!std::isfinite(v)) return false;
            if (v == 0.0) continue;
            const uint64_t bits = std::bit_cast<uint64_t>(v);
            const int field = static_cast<int>((bits >> 52) & 0x7ff);
            uint64_t significand = bits & ((uint64_t{1} << 52) - 1);
            // v = significand * 2^exponent, as integers
            int exponent = -1074;
            if (field != 0) {
                significand |= uint64_t{1} << 52;
                exponent = field - 1075;
            }
            lowest = std::min(lowest, exponent + std::countr_zero(significand));
            total += std::fabs(v);
        }
    }
    return lowest == std::numeric_limits<int>::max() || total < std::ldexp(1.0, 52 + lowest);
}

// Coordinate-wise sums of `w` consecutive rows, slid one row at a time; a
// row shorter than a coordinate adds nothing there.  Exact when the rows
// pass sumsAreExact, as every sum it forms is a sum of some of the values.
class SlidingRowSums {
public:
    SlidingRowSums(const std::vector<Sequence>& rows, size_t first, size_t w, size_t width)
        : rows_(rows), first_(first), w_(w), sums_(width, 0.0) {
        for (size_t j = first; j < first + w; ++j) addOverlap(sums_, rows[j]);
    }

    // The window's mean, as long as its first row, into `mean`.
    void meanInto(Sequence& mean) const {
        const double divisor = static_cast<double>(w_);
        const size_t length = rows_[first_].size();
        mean.resize(length);
        for (size_t k = 0; k < length; ++k) mean[k] = sums_[k] / divisor;
    }

    void advance() {
        const Sequence& leaving = rows_[first_];
        for (size_t k = 0; k < leaving.size(); ++k) sums_[k] -= leaving[k];
        addOverlap(sums_, rows_[first_ + w_]);
        ++first_;
    }

private:
    const std::vector<Sequence>& rows_;
    size_t first_;
    size_t w_;
    Sequence sums_;
};

struct TrendSums {
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    bool inRange = true;  // no square, sum or product left the normal range
};

// The least-squares sums of the values times 2^shift against their indices.
TrendSums trendSums(const Sequence& y, int shift) {
    const size_t n = y.size();
    const double xMean = (static_cast<double>(n) - 1.0) / 2.0;
    double sum = 0.0;
    for (const double v : y) sum += scaled(v, shift);
    const double yMean = sum / static_cast<double>(n);
    TrendSums s;
    for (size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i) - xMean;
        const double dy = scaled(y[i], shift) - yMean;
        const double square = dy * dy;
        s.inRange = s.inRange && squareInRange(dy, square);
        s.sxx += dx * dx;
        s.syy += square;
        s.sxy += dy * dx;
    }
    s.inRange = s.inRange && std::isfinite(s.syy) && std::isfinite(s.sxy) && std::isfinite(s.syy * s.sxx);
    return s;
}

}  // namespace

BettiChangeDetector::BettiChangeDetector(const ChangeConfig& config) : config_(config) {}

double BettiChangeDetector::ksStatistic(const Sequence& seq1, const Sequence& seq2) {
    KsScratch scratch;
    return ksOf(seq1, seq2, scratch);
}

double BettiChangeDetector::computePValue(const Sequence& seq1, const Sequence& seq2) const {
    return pValueWith(seq1.size(), seq2.size(), ksStatistic(seq1, seq2));
}

double BettiChangeDetector::computeStatisticalDistance(const Sequence& seq1, const Sequence& seq2) const {
    return distanceWith(seq1, seq2, ksStatistic(seq1, seq2));
}

BettiChangeDetector::ChangePoint BettiChangeDetector::detectSingleChange(const Sequence& betti_before,
                                                                         const Sequence& betti_after,
                                                                         int64_t timestamp_ns) const {
    KsScratch scratch;
    const double d = ksOf(betti_before, betti_after, scratch);
    return changePoint(betti_before, betti_after, timestamp_ns, distanceWith(betti_before, betti_after, d), d);
}

BettiChangeDetector::ChangePoint BettiChangeDetector::changePoint(const Sequence& before, const Sequence& after,
                                                                  int64_t timestamp_ns, double magnitude, double d) {
    ChangePoint cp;
    cp.timestamp_ns = timestamp_ns;
    cp.window_index = 0;
    cp.betti_before = before;
    cp.betti_after = after;
    cp.change_magnitude = magnitude;
    cp.p_value = pValueWith(before.size(), after.size(), d);
    cp.change_type = "statistical";
    return cp;
}

std::vector<BettiChangeDetector::ChangePoint> BettiChangeDetector::detectChanges(
    const std::vector<Sequence>& betti_sequences, const std::vector<int64_t>& timestamps) const {
    std::vector<ChangePoint> changes;
    const size_t w = config_.min_window_size;
    const size_t n = betti_sequences.size();
    // Written as w > n / 2 so that no window size from Python can wrap.
    if (w == 0 || w > n / 2 || timestamps.size() < 2) return changes;
    // Aliased input rows can make the result far larger than the Python
    // objects behind it.
    GrowingResultGuard guard("the change point list");
    // Exactly summable values (integers above all) slide both windows' sums
    // along, a row in and a row out per position, and give the same means
    // as summing each window afresh.
    std::optional<SlidingRowSums> beforeSums, afterSums;
    if (sumsAreExact(betti_sequences)) {
        size_t width = 0;
        for (const Sequence& row : betti_sequences) width = std::max(width, row.size());
        beforeSums.emplace(betti_sequences, 0, w, width);
        afterSums.emplace(betti_sequences, w, w, width);
    }
    Sequence before, after;
    KsScratch scratch;
    SignalPoll poll(kPollValues);
    for (size_t i = w; i <= n - w; ++i) {
        if (beforeSums) {
            if (i > w) {
                beforeSums->advance();
                afterSums->advance();
            }
            beforeSums->meanInto(before);
            afterSums->meanInto(after);
        } else {
            batchMeanInto(before, betti_sequences, i - w, w);
            batchMeanInto(after, betti_sequences, i, w);
        }
        // The means' values, each summed over its window afresh where they do not slide.
        poll.step((beforeSums ? 1 : w) * (before.size() + after.size()) + 1);
        const double d = ksOf(before, after, scratch);
        const double magnitude = distanceWith(before, after, d);
        if (!(magnitude >= config_.min_change_threshold)) continue;
        const int64_t timestamp = i < timestamps.size() ? timestamps[i] : static_cast<int64_t>(i);
        ChangePoint cp = changePoint(before, after, timestamp, magnitude, d);
        guard.append(changes, heldBytes(cp), [&] { return std::move(cp); });
    }
    return changes;
}

bool BettiChangeDetector::updateAndDetect(const Sequence& new_betti, int64_t timestamp_ns, ChangePoint& out) {
    // The windows are read over the history as it will be, with the new
    // entry last, and the entry is appended only once the change point is
    // built: a call that fails or stops for a signal leaves the history as
    // it was.
    checkSignals();
    SignalPoll poll(kPollValues);
    const size_t n = betti_history_.size() + 1;
    auto entry = [&](size_t j) -> const Sequence& { return j + 1 < n ? betti_history_[j] : new_betti; };
    const size_t half = n / 2;
    size_t w = half < config_.min_window_size ? config_.min_window_size : half;
    if (config_.max_window_size < half) w = config_.max_window_size;
    // Each mean takes its length from the first non-empty entry of its window.
    auto windowMean = [&](size_t first) {
        Sequence mean;
        for (size_t j = first; j < first + w; ++j) {
            const Sequence& e = entry(j);
            if (mean.empty() && !e.empty()) mean.assign(e.size(), 0.0);
            addOverlap(mean, e);
            poll.step(e.size() + 1);
        }
        divideBy(mean, w);
        return mean;
    };
    std::optional<ChangePoint> change;
    if (w <= half) {
        const Sequence before = windowMean(n - 2 * w);
        const Sequence after = windowMean(n - w);
        change = detectSingleChange(before, after, timestamp_ns);
    }
    Sequence kept = new_betti;
    // A signal that came while the statistics were sorted or the entry
    // copied is answered here, the last moment the call can leave nothing behind.
    checkSignals();
    betti_history_.push_back(std::move(kept));
    if (!change) return false;
    out = std::move(*change);
    return out.change_magnitude >= config_.min_change_threshold;
}

BettiChangeDetector::TrendInfo BettiChangeDetector::analyzeTrend(const Sequence& betti_sequence) const {
    TrendInfo trend;
    trend.trend_direction = "stable";
    if (betti_sequence.size() < 2) return trend;
    TrendSums sums = trendSums(betti_sequence, 0);
    int shift = 0;
    if (!sums.inRange) {
        // Squares past the double range: the sums of a copy scaled near 1.
        if (const std::optional<int> toUnit = unitShift(betti_sequence)) {
            shift = *toUnit;
            sums = trendSums(betti_sequence, shift);
        }
    }
    if (sums.sxx <= 0.0 || sums.syy <= 0.0) return trend;
    trend.trend_slope = scaled(sums.sxy / sums.sxx, -shift);
    trend.trend_strength = std::fabs(sums.sxy / std::sqrt(sums.syy * sums.sxx));
    if (trend.trend_strength > 0.5) {
        trend.is_trending = true;
        trend.trend_direction = trend.trend_slope > 0.0 ? "increasing" : "decreasing";
    }
    return trend;
}

}  // namespace kavil::anomaly
