// Lifetime drift detector: unweighted EMD, sorted-sample Wasserstein mean,
// histogram KL divergence, batch and online drift with an adaptive threshold.
#include "kavil/anomaly/lifetime_drift_detector.hpp"

#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "kavil/anomaly/nan_last_order.hpp"
#include "kavil/anomaly/result_guard.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/core/total_order.hpp"

namespace kavil::anomaly {

namespace {

using Distribution = LifetimeDriftDetector::Distribution;
using Sorted = std::span<const float>;
constexpr size_t kBins = LifetimeDriftDetector::kHistogramBins;
using Histogram = std::array<uint64_t, kBins>;

// Bin of v in `bins` bins from lo over `range`.  The position is clamped
// before it is converted: NaN and anything at or past the top go to the last
// bin, anything below lo to the first.
size_t binIndex(float v, float lo, float range, size_t bins) {
    const float t = ((v - lo) / range) * static_cast<float>(bins);
    if (t < 0.0f) return 0;
    if (!(t < static_cast<float>(bins))) return bins - 1;
    const size_t index = static_cast<size_t>(t);
    return index < bins ? index : bins - 1;
}

// Counts in integers: a float count stops growing at 2^24.
template <typename Counts>
void countInto(std::span<const float> values, float lo, float hi, Counts& counts) {
    float range = hi - lo;
    if (range <= 0.0f) range = 1.0f;
    for (const float v : values) ++counts[binIndex(v, lo, range, counts.size())];
}

// Counts of an unsorted sample over its own range, its ends found by a scan
// in the NaN-last order: no sort is needed for a histogram alone.
template <typename Counts>
void countOverRange(std::span<const float> values, Counts& counts) {
    if (values.empty() || counts.size() == 0) return;
    float lo = values[0], hi = values[0];
    for (const float v : values) {
        if (nanLastLess(v, lo)) lo = v;
        if (nanLastLess(hi, v)) hi = v;
    }
    countInto(values, lo, hi, counts);
}

// The histogram of a sorted sample, whose ends are its smallest and largest values.
Histogram sortedHistogram(Sorted sorted) {
    Histogram counts{};
    if (!sorted.empty()) countInto(sorted, sorted.front(), sorted.back(), counts);
    return counts;
}

double klDivergence(const Histogram& h1, const Histogram& h2) {
    double s1 = 0.0, s2 = 0.0;
    for (size_t k = 0; k < kBins; ++k) {
        s1 += static_cast<double>(h1[k]);
        s2 += static_cast<double>(h2[k]);
    }
    if (s1 <= 0.0 || s2 <= 0.0) return 0.0;
    double kl = 0.0;
    for (size_t k = 0; k < kBins; ++k) {
        const double p = static_cast<double>(h1[k]) / s1 + 1e-10;
        const double q = static_cast<double>(h2[k]) / s2 + 1e-10;
        kl += p * std::log(p / q);
    }
    return kl;
}

double slicedWasserstein(Sorted a, Sorted b) {
    if (a.empty() || b.empty()) return 0.0;
    const size_t m = std::min(a.size(), b.size());
    double sum = 0.0;
    for (size_t i = 0; i < m; ++i) {
        // Equal values are no distance apart, equal infinities included
        // (inf - inf would be NaN); a float32 value past its range is one.
        if (a[i] == b[i]) continue;
        sum += std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
    }
    return sum / static_cast<double>(m);
}

// Walks the merged samples one step at a time.  Once one sample is
// exhausted the other is passed on its own, so no value (+inf included)
// can stall the walk.
double earthMovers(Sorted a, Sorted b) {
    if (a.empty() && b.empty()) return 0.0;
    const size_t n1 = a.size(), n2 = b.size();
    const double step1 = 1.0 / static_cast<double>(n1);
    const double step2 = 1.0 / static_cast<double>(n2);
    double f1 = 0.0, f2 = 0.0, emd = 0.0;
    size_t i = 0, j = 0;
    while (i < n1 && j < n2) {
        const bool takeA = !nanLastLess(b[j], a[i]);
        const bool takeB = !nanLastLess(a[i], b[j]);
        if (takeA) {
            f1 += step1;
            ++i;
        }
        if (takeB) {
            f2 += step2;
            ++j;
        }
        emd += std::fabs(f1 - f2);
    }
    for (; i < n1; ++i) {
        f1 += step1;
        emd += std::fabs(f1 - f2);
    }
    for (; j < n2; ++j) {
        f2 += step2;
        emd += std::fabs(f1 - f2);
    }
    return emd;
}

// A sample sorted once, with its histogram, for every score against it.
struct Prepared {
    std::vector<float> sorted;
    Histogram histogram;

    explicit Prepared(const Distribution& values) : sorted(sortedNanLast(values)), histogram(sortedHistogram(sorted)) {}
};

struct Score {
    double distance;  // the larger of the EMD sum and the Wasserstein mean
    double p_value;
};

Score score(const Prepared& reference, const Prepared& current) {
    const double sw = slicedWasserstein(reference.sorted, current.sorted);
    const double emd = earthMovers(reference.sorted, current.sorted);
    return {emd > sw ? emd : sw, 2.0 * std::exp(-klDivergence(reference.histogram, current.histogram))};
}

LifetimeDriftDetector::DriftPoint driftPoint(int64_t timestamp_ns, const Score& s, Distribution reference,
                                             Distribution current, double threshold) {
    LifetimeDriftDetector::DriftPoint dp;
    dp.timestamp_ns = timestamp_ns;
    dp.drift_score = s.distance;
    dp.p_value = s.p_value;
    dp.reference_lifetimes = std::move(reference);
    dp.current_lifetimes = std::move(current);
    dp.distance_value = s.distance;
    dp.is_drift_detected = s.distance > threshold;
    return dp;
}

// Lifetimes scored between two asks for signals: a few milliseconds.
constexpr uint64_t kPollLifetimes = uint64_t{1} << 20;

constexpr const char* kHistory = "the lifetime history";
constexpr const char* kWindow = "the drift window";
constexpr const char* kPoint = "the drift point";

// A copy of `values`, priced as `what`.
Distribution copyOf(const Distribution& values, const char* what) {
    return guardedAllocation(pricedBytes(values.size(), sizeof(float), 0, 0), what, [&] { return values; });
}

// Rows first .. first + count - 1 laid end to end.
Distribution concatenate(const std::vector<Distribution>& rows, size_t first, size_t count) {
    size_t total = 0;
    for (size_t k = first; k < first + count; ++k) total += rows[k].size();
    return guardedAllocation(pricedBytes(total, sizeof(float), 0, 0), kWindow, [&] {
        Distribution out;
        out.reserve(total);
        for (size_t k = first; k < first + count; ++k) out.insert(out.end(), rows[k].begin(), rows[k].end());
        return out;
    });
}

// Appends a copy of `values` to the history, which is never trimmed: the
// list's own growth and the copy are priced apart.
void appendToHistory(std::vector<Distribution>& history, const Distribution& values) {
    guardedRoomForOne(history, kHistory);
    guardedAllocation(pricedBytes(values.size(), sizeof(float), 0, 0), kHistory, [&] { history.push_back(values); });
}

}  // namespace

LifetimeDriftDetector::LifetimeDriftDetector(const DriftConfig& config)
    : config_(config), adaptive_threshold_(config.drift_threshold) {}

std::vector<float> LifetimeDriftDetector::lifetimeHistogram(const Distribution& values, size_t bins) {
    std::vector<uint64_t> counts(bins, 0);
    countOverRange(values, counts);
    return std::vector<float>(counts.begin(), counts.end());
}

double LifetimeDriftDetector::computeKlDivergence(const Distribution& dist1, const Distribution& dist2) const {
    Histogram h1{}, h2{};
    countOverRange(dist1, h1);
    countOverRange(dist2, h2);
    return klDivergence(h1, h2);
}

double LifetimeDriftDetector::computeSlicedWassersteinDistance(const Distribution& dist1, const Distribution& dist2,
                                                               int) const {
    if (dist1.empty() || dist2.empty()) return 0.0;
    return slicedWasserstein(sortedNanLast(dist1), sortedNanLast(dist2));
}

double LifetimeDriftDetector::computeSlicedWassersteinDistance(Distribution&& dist1, Distribution&& dist2, int) const {
    if (dist1.empty() || dist2.empty()) return 0.0;
    sortNanLast(dist1);
    sortNanLast(dist2);
    return slicedWasserstein(dist1, dist2);
}

double LifetimeDriftDetector::computeEmdDistance(const Distribution& dist1, const Distribution& dist2) const {
    return earthMovers(sortedNanLast(dist1), sortedNanLast(dist2));
}

LifetimeDriftDetector::DriftPoint LifetimeDriftDetector::detectSingleDrift(const Distribution& reference_lifetimes,
                                                                           const Distribution& current_lifetimes,
                                                                           int64_t timestamp_ns) const {
    const Score s = score(Prepared(reference_lifetimes), Prepared(current_lifetimes));
    return driftPoint(timestamp_ns, s, copyOf(reference_lifetimes, kPoint), copyOf(current_lifetimes, kPoint),
                      adaptive_threshold_);
}

std::vector<LifetimeDriftDetector::DriftPoint> LifetimeDriftDetector::detectDrift(
    const std::vector<Distribution>& lifetime_sequences, const std::vector<int64_t>& timestamps) {
    std::vector<DriftPoint> points;
    const size_t r = config_.reference_window_size;
    const size_t d = config_.detection_window_size;
    const size_t n = lifetime_sequences.size();
    if (n < r || d > n) return points;
    const Distribution reference = concatenate(lifetime_sequences, 0, r);
    const Prepared preparedReference(reference);
    // Every point carries copies of the reference and its window, and nearly
    // every window can drift: the result may dwarf the input.
    GrowingResultGuard guard("the drift point list");
    // A call stopped part way (Ctrl-C, memory) leaves the threshold as it found it.
    const double threshold = adaptive_threshold_;
    SignalPoll poll(kPollLifetimes);
    try {
        for (size_t i = r; i <= n - d; ++i) {
            Distribution current = concatenate(lifetime_sequences, i, d);
            poll.step(reference.size() + current.size() + 1);
            const Score s = score(preparedReference, Prepared(current));
            if (!(s.distance > adaptive_threshold_)) continue;
            const uint64_t bytes =
                saturatingAdd(sizeof(DriftPoint), saturatingMul(reference.size() + current.size(), sizeof(float)));
            const int64_t timestamp = i < timestamps.size() ? timestamps[i] : static_cast<int64_t>(i);
            guard.append(points, bytes,
                         [&] { return driftPoint(timestamp, s, reference, std::move(current), adaptive_threshold_); });
            if (config_.enable_adaptive_threshold) {
                // An infinite score (an essential class's lifetime) would leave an
                // infinite threshold that no later window could pass.
                const double moved = (s.distance * 0.5) * config_.drift_threshold + adaptive_threshold_ * 0.5;
                if (std::isfinite(moved)) adaptive_threshold_ = moved;
            }
        }
    } catch (...) {
        adaptive_threshold_ = threshold;
        throw;
    }
    return points;
}

bool LifetimeDriftDetector::updateAndDetect(const Distribution& new_lifetimes, int64_t timestamp_ns, DriftPoint& out) {
    checkSignals();
    appendToHistory(lifetime_history_, new_lifetimes);
    const size_t n = lifetime_history_.size();
    const size_t r = config_.reference_window_size;
    const size_t d = config_.detection_window_size;
    // Written so that no window size from Python can wrap.
    if (n < r || d > n - r) return false;
    // A call that fails or stops for a signal from here on takes its entry
    // back out of the history and keeps no reference it built, so a retry
    // counts the entry once: what is built is stored only when nothing more
    // can fail.
    try {
        SignalPoll poll(kPollLifetimes);
        const bool building = reference_distribution_.empty() && r > 0;
        Distribution built;
        if (building) built = concatenate(lifetime_history_, 0, r);
        const Distribution& reference = building ? built : reference_distribution_;
        Distribution current = concatenate(lifetime_history_, n - d, d);
        poll.step(reference.size() + current.size() + 1);
        const Prepared preparedReference(reference);
        poll.step(reference.size() + 1);
        const Prepared preparedCurrent(current);
        poll.step(current.size() + 1);
        const Score s = score(preparedReference, preparedCurrent);
        // The record carries a copy of the reference and the window itself.
        DriftPoint point =
            driftPoint(timestamp_ns, s, copyOf(reference, kPoint), std::move(current), adaptive_threshold_);
        // The last moment a signal can be answered with nothing left behind.
        checkSignals();
        if (building) reference_distribution_ = std::move(built);
        out = std::move(point);
        return out.is_drift_detected;
    } catch (...) {
        lifetime_history_.pop_back();
        throw;
    }
}

void LifetimeDriftDetector::updateReferenceDistribution(const Distribution& new_reference) {
    reference_distribution_ = copyOf(new_reference, "the reference distribution");
}

void LifetimeDriftDetector::resetReference() { reference_distribution_.clear(); }

}  // namespace kavil::anomaly
