// Regime change detector: the deterministic k-means, runs of one label as
// regimes, the changes between consecutive regimes and the incremental update.
#include "kavil/anomaly/regime_change_detector.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "kavil/anomaly/feature_blocks.hpp"
#include "kavil/anomaly/nearest_centre.hpp"
#include "kavil/anomaly/result_guard.hpp"
#include "kavil/anomaly/table_guard.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/core/text_format.hpp"

namespace kavil::anomaly {

namespace {

using Features = RegimeChangeDetector::Features;
using Regime = RegimeChangeDetector::Regime;

constexpr int kKmeansIterations = 10;
constexpr const char* kKmeans = "the k-means step";

// Feature values measured or added between two asks for signals: a few milliseconds.
constexpr uint64_t kPollValues = uint64_t{1} << 20;

std::vector<double> columnMeans(std::span<const Features> window) {
    if (window.empty()) return {};
    const size_t dim = window[0].size();
    std::vector<double> means(dim, 0.0);
    for (const Features& v : window) {
        const size_t m = std::min(dim, v.size());
        for (size_t p = 0; p < m; ++p) means[p] += static_cast<double>(v[p]);
    }
    const double count = static_cast<double>(window.size());
    for (double& x : means) x /= count;
    return means;
}

// How close the point that ends a run lies to its own centroid: 1 at the
// centroid, 0 from a squared distance of its length on (or a NaN distance).
double stability(double squaredDistance, size_t length) {
    return 1.0 - std::min(1.0, squaredDistance / (static_cast<double>(length) + 1e-10));
}

// Cosine over the positions both have; 0 for an empty or zero vector.
double cosine(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.empty() || b.empty()) return 0.0;
    const size_t m = std::min(a.size(), b.size());
    double dot = 0.0, aa = 0.0, bb = 0.0;
    for (size_t p = 0; p < m; ++p) {
        dot += a[p] * b[p];
        aa += a[p] * a[p];
        bb += b[p] * b[p];
    }
    const double norms = std::sqrt(aa) * std::sqrt(bb);
    return norms > 0.0 ? dot / norms : 0.0;
}

// Bytes a regime holds, with the Python numbers its features become.
uint64_t heldBytes(const Regime& r) {
    return sizeof(Regime) + r.description.size() +
           r.characteristic_features.size() * (sizeof(double) + kPythonNumberBytes);
}

// The nearest centre of every vector: from `blocks` when the vectors are
// all of one length, else one vector at a time.  In parts of about a poll's
// work each (a multiple of the eight vectors of a block), asking `poll`
// between them.
void nearestOfAll(const std::vector<Features>& features, const FeatureBlocks* blocks,
                  const std::vector<Features>& centres, size_t limit, std::vector<Nearest>& out, SignalPoll& poll) {
    const size_t n = features.size();
    out.resize(n);
    if (n == 0) return;
    const uint64_t perVector = saturatingMul(centres.size(), std::min(limit, features[0].size()) + 1);
    constexpr size_t kLanes = FeatureBlocks::kLanes;
    const size_t part = std::max<uint64_t>(1, kPollValues / std::max<uint64_t>(perVector, 1) / kLanes) * kLanes;
    for (size_t first = 0; first < n; first += part) {
        const size_t count = std::min(part, n - first);
        if (blocks != nullptr) {
            blocks->nearest(centres, out.data() + first, first, count);
        } else {
            forEachNearest(std::span(features).subspan(first, count), centres, limit,
                           [&](size_t i, const Nearest& nearest) { out[first + i] = nearest; });
        }
        poll.step(saturatingMul(count, perVector));
    }
}

// k-means over `features`, whose blocks (when they are all of one length)
// are `blocks`.
std::vector<Features> kmeans(const std::vector<Features>& features, size_t k, const FeatureBlocks* blocks,
                             SignalPoll& poll) {
    if (features.empty() || k == 0) return {};
    const size_t n = features.size();
    const size_t kk = std::min(k, n);
    const size_t dim = features[0].size();
    // The seeds copy distinct input vectors; the updated centroids and their
    // sums are k' rows of the first vector's length, which no other vector bounds.
    const uint64_t centres = tableBytes(kk, dim, 2 * sizeof(float), false);
    const uint64_t labels = tableBytes(n, 1, sizeof(Nearest), false);
    guardAllocation(centres, kKmeans);
    guardAllocation(labels, kKmeans);
    return allocatingFor(kKmeans, saturatingAdd(centres, labels), [&] {
        std::vector<Features> centroids;
        centroids.reserve(kk);
        for (size_t i = 0; i < kk; ++i)
            centroids.push_back(features[static_cast<size_t>(static_cast<unsigned __int128>(i) * n / kk)]);
        std::vector<float> sums(kk * dim);
        std::vector<uint64_t> counts(kk);
        std::vector<Nearest> nearest;
        for (int iteration = 0; iteration < kKmeansIterations; ++iteration) {
            // Vectors of one length have exactly `dim` positions: the limit
            // only matters to the others.
            nearestOfAll(features, blocks, centroids, dim, nearest, poll);
            std::fill(sums.begin(), sums.end(), 0.0f);
            std::fill(counts.begin(), counts.end(), 0);
            // Members are added in input order, in float32.
            if (blocks != nullptr) {
                blocks->accumulate(nearest.data(), sums.data(), counts.data());
            } else {
                for (size_t i = 0; i < n; ++i) {
                    const Features& v = features[i];
                    const size_t c = nearest[i].index;
                    ++counts[c];
                    float* sum = sums.data() + c * dim;
                    const size_t m = std::min(dim, v.size());
                    for (size_t p = 0; p < m; ++p) sum[p] += v[p];
                }
            }
            poll.step(saturatingMul(n, dim + 1));
            for (size_t c = 0; c < kk; ++c) {
                if (counts[c] == 0) continue;
                const float count = static_cast<float>(counts[c]);
                const float* sum = sums.data() + c * dim;
                centroids[c].assign(sum, sum + dim);
                for (float& x : centroids[c]) x /= count;
            }
        }
        return centroids;
    });
}

}  // namespace

RegimeChangeDetector::RegimeChangeDetector(const RegimeConfig& config) : config_(config) {}

std::vector<Features> RegimeChangeDetector::kmeansCentroids(const std::vector<Features>& features, size_t k) const {
    const std::optional<FeatureBlocks> blocks = FeatureBlocks::of(features);
    SignalPoll poll(kPollValues);
    return kmeans(features, k, blocks ? &*blocks : nullptr, poll);
}

std::vector<RegimeChangeDetector::Regime> RegimeChangeDetector::detectRegimes(
    const std::vector<Features>& topological_features, const std::vector<int64_t>& timestamps) const {
    std::vector<Regime> regimes;
    const std::vector<Features>& f = topological_features;
    const size_t n = f.size();
    const size_t minDuration = config_.min_regime_duration;
    if (n < minDuration || timestamps.empty() || std::min(config_.num_regimes, n) < 2) return regimes;
    if (timestamps.size() < n)
        throw std::invalid_argument("timestamps must hold at least as many entries as topological_features");
    const std::optional<FeatureBlocks> blocks = FeatureBlocks::of(f);
    const FeatureBlocks* blocked = blocks ? &*blocks : nullptr;
    SignalPoll poll(kPollValues);
    const std::vector<Features> centroids = kmeans(f, config_.num_regimes, blocked, poll);
    std::vector<Nearest> nearest;
    nearestOfAll(f, blocked, centroids, kAllPositions, nearest, poll);

    // One-point regimes of long vectors make a result many times the input.
    GrowingResultGuard guard("the regime list");
    auto emit = [&](size_t label, size_t start, size_t length, double stabilityScore, int64_t end) {
        Regime r;
        r.regime_id = static_cast<int32_t>(label);
        r.characteristic_features = columnMeans(std::span(f).subspan(start, length));
        r.stability_score = stabilityScore;
        r.start_timestamp_ns = timestamps[start];
        r.end_timestamp_ns = end;
        r.duration_points = length;
        r.description = characterizeRegime(r.characteristic_features);
        guard.append(regimes, heldBytes(r), [&] { return std::move(r); });
        poll.step(saturatingMul(length, f[start].size() + 1));
    };
    // The first point is not classified: its run always carries label 0.
    size_t label = 0, start = 0, length = 1;
    for (size_t i = 1; i < n; ++i) {
        if (nearest[i].index == label) {
            ++length;
            continue;
        }
        // A run too short to be a regime vanishes without joining a neighbour.
        if (length >= minDuration)
            emit(label, start, length, stability(nearest[i].squared_distance, f[i].size()), timestamps[i - 1]);
        label = nearest[i].index;
        start = i;
        length = 1;
    }
    if (length >= minDuration) emit(label, start, length, 1.0, timestamps.back());
    return regimes;
}

std::vector<RegimeChangeDetector::RegimeChange> RegimeChangeDetector::detectRegimeChanges(
    const std::vector<Features>& topological_features, const std::vector<int64_t>& timestamps) const {
    std::vector<RegimeChange> changes;
    const std::vector<Regime> regimes = detectRegimes(topological_features, timestamps);
    if (regimes.size() < 2) return changes;
    changes.reserve(regimes.size() - 1);
    for (size_t i = 1; i < regimes.size(); ++i) {
        const Regime& from = regimes[i - 1];
        const Regime& to = regimes[i];
        RegimeChange& c = changes.emplace_back();
        c.timestamp_ns = to.start_timestamp_ns;
        c.from_regime_id = from.regime_id;
        c.to_regime_id = to.regime_id;
        // A NaN cosine (infinite features) counts as 0.
        c.change_confidence = 1.0 - std::max(0.0, cosine(from.characteristic_features, to.characteristic_features));
        c.change_description = "Regime ";
        text::appendSigned(c.change_description, from.regime_id);
        c.change_description += " -> ";
        text::appendSigned(c.change_description, to.regime_id);
    }
    return changes;
}

bool RegimeChangeDetector::updateAndDetect(const Features& new_features, int64_t timestamp_ns, RegimeChange& out) {
    // A call that fails (a refused k-means, say) or stops for a signal takes
    // its entry back out of both histories, so they stay the same length and
    // a retry counts it once.
    checkSignals();
    const size_t before = feature_history_.size();
    try {
        feature_history_.push_back(new_features);
        timestamp_history_.push_back(timestamp_ns);
        // Written as n / 2 < m so that no duration from Python can wrap 2 m.
        if (feature_history_.size() / 2 < config_.min_regime_duration) return false;
        std::vector<RegimeChange> changes = detectRegimeChanges(feature_history_, timestamp_history_);
        // The last moment a signal can be answered with nothing left behind.
        checkSignals();
        if (changes.empty()) return false;
        out = std::move(changes.back());
        return out.change_confidence >= config_.regime_change_threshold;
    } catch (...) {
        feature_history_.resize(before);
        timestamp_history_.resize(before);
        throw;
    }
}

std::vector<double> RegimeChangeDetector::extractRegimeFeatures(const std::vector<Features>& feature_window) const {
    return columnMeans(feature_window);
}

std::string RegimeChangeDetector::characterizeRegime(const std::vector<double>& features) const {
    if (features.empty()) return "unknown";
    double sum = 0.0;
    for (const double v : features) sum += v;
    const double mean = sum / static_cast<double>(features.size());
    if (mean < 0.2) return "low-activity";
    if (mean < 0.5) return "moderate";
    if (mean < 0.8) return "high-activity";
    return "extreme";  // NaN too
}

}  // namespace kavil::anomaly
