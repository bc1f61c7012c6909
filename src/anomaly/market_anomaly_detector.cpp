// Market anomaly detector: price and volume z-scores, topology distance,
// combined events, the sliding baseline and the series scan.
#include "kavil/anomaly/market_anomaly_detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kavil/anomaly/record_bytes.hpp"
#include "kavil/anomaly/result_guard.hpp"
#include "kavil/anomaly/running_window.hpp"
#include "kavil/anomaly/window_statistics.hpp"
#include "kavil/core/text_format.hpp"

namespace kavil::anomaly {

namespace {

using Event = MarketAnomalyDetector::AnomalyEvent;
using Features = MarketAnomalyDetector::Features;

constexpr double kZFloor = 2.0;
constexpr double kZScale = 0.25;
constexpr double kZCritical = 3.0;
constexpr double kCombinedCritical = 0.8;

double positivePart(double x) { return x > 0.0 ? x : 0.0; }

double zAnomalyScore(double z) { return positivePart((std::fabs(z) - kZFloor) * kZScale); }

double topologyScore(double d, double t) { return positivePart((d - t) / (t + 1e-10)); }

struct ZTexts {
    const char* type;
    const char* critical;
    const char* detected;
    const char* none;
};
constexpr ZTexts kPriceTexts{"price", "Critical price spike (z=", "Price anomaly detected (z=", "No price anomaly"};
constexpr ZTexts kVolumeTexts{"volume",
                              "Critical volume spike (z=", "Volume anomaly detected (z=", "No volume anomaly"};

Event zEvent(double z, const ZTexts& texts) {
    const double absZ = std::fabs(z);
    Event e;
    e.anomaly_type = texts.type;
    e.anomaly_score = zAnomalyScore(z);
    e.p_value = 2.0 * (1.0 - 0.5 * (1.0 + std::erf(absZ / std::sqrt(2.0))));
    e.is_critical = absZ > kZCritical;
    if (e.anomaly_score > 0.0) {
        e.description = e.is_critical ? texts.critical : texts.detected;
        text::appendFixed(e.description, z);
        e.description += ')';
        e.contributing_factors = {absZ};
    } else {
        e.description = texts.none;
    }
    return e;
}

Event topologyEvent(double d, double t) {
    Event e;
    e.anomaly_type = "topology";
    e.anomaly_score = topologyScore(d, t);
    e.p_value = std::exp(-d);
    e.is_critical = d > 1.5 * t;
    if (e.anomaly_score > 0.0) {
        e.description = e.is_critical ? "Critical topological anomaly" : "Topological anomaly detected";
        e.contributing_factors = {d};
    } else {
        e.description = "No topology anomaly";
    }
    return e;
}

// (sum + max(0, largest)) / 2 over the scores.
Event combinedEvent(std::span<const double> scores) {
    Event e;
    e.anomaly_type = "combined";
    if (scores.empty()) {
        e.p_value = 1.0;
        e.description = "No anomaly factors";
        return e;
    }
    double sum = 0.0, largest = 0.0;
    for (const double s : scores) {
        sum += s;
        if (s > largest) largest = s;
    }
    e.anomaly_score = (sum + largest) / 2.0;
    e.p_value = std::exp(-e.anomaly_score);
    e.is_critical = largest > kCombinedCritical;
    e.description = "Combined anomaly (factors: ";
    text::appendUnsigned(e.description, scores.size());
    e.description += ')';
    e.contributing_factors.assign(scores.begin(), scores.end());
    return e;
}

// Points of a block that a test's running sums could not clear, and the
// test's exact statistic for each.
struct Pending {
    static constexpr size_t kDone = std::numeric_limits<size_t>::max();
    std::vector<size_t> points;
    std::vector<double> values;

    void clear() {
        points.clear();
        values.clear();
    }
    size_t next(size_t at) const { return at < points.size() ? points[at] : kDone; }
};

constexpr size_t kScanBlock = 4096;

// Values read between two asks for signals: a few milliseconds.
constexpr uint64_t kPollValues = uint64_t{1} << 20;

}  // namespace

// The tests that ran and scored above 0, in price, volume, topology order:
// their scores and their statistics (|z| or the feature distance).
struct MarketAnomalyDetector::Screen {
    std::array<double, 3> scores{};
    std::array<double, 3> factors{};
    size_t retained = 0;

    void keep(double score, double factor) {
        if (!(score > 0.0)) return;
        scores[retained] = score;
        factors[retained] = factor;
        ++retained;
    }

    Event event(int64_t timestamp_ns) const {
        Event e;
        if (retained == 0) {
            e.anomaly_type = "none";
            e.p_value = 1.0;
            e.description = "No anomaly detected";
        } else {
            e = combinedEvent(std::span<const double>(scores.data(), retained));
            e.contributing_factors.assign(factors.begin(), factors.begin() + static_cast<std::ptrdiff_t>(retained));
        }
        e.timestamp_ns = timestamp_ns;
        return e;
    }
};

MarketAnomalyDetector::MarketAnomalyDetector(const MarketConfig& config) : config_(config) {}

MarketAnomalyDetector::Screen MarketAnomalyDetector::screen(double price, float volume, const Features& features,
                                                            SignalPoll* poll) const {
    Screen s;
    if (config_.enable_price_analysis && !price_history_.empty()) {
        const double z = zScore(price, price_history_.view());
        s.keep(zAnomalyScore(z), std::fabs(z));
    }
    if (config_.enable_volume_analysis && !volume_history_.empty()) {
        const double z = zScore(static_cast<double>(volume), volume_history_.view());
        s.keep(zAnomalyScore(z), std::fabs(z));
    }
    if (config_.enable_topology_analysis && !feature_history_.empty()) {
        const double d = featureDistance(features, feature_history_.view(), poll);
        s.keep(topologyScore(d, config_.topology_anomaly_threshold), d);
    }
    return s;
}

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectSingleAnomaly(int64_t timestamp_ns, double price,
                                                                               float volume,
                                                                               const Features& features) const {
    return screen(price, volume, features).event(timestamp_ns);
}

void MarketAnomalyDetector::append(double price, float volume, Features features) {
    // Room in all three first: a refusal leaves no history a point longer
    // than the others.
    price_history_.reserveOneMore("the price history");
    volume_history_.reserveOneMore("the volume history");
    feature_history_.reserveOneMore("the feature history");
    const size_t limit = config_.lookback_window;
    price_history_.push(price);
    price_history_.keepLatest(limit);
    volume_history_.push(volume);
    volume_history_.keepLatest(limit);
    feature_history_.push(std::move(features));
    feature_history_.keepLatest(limit);
}

bool MarketAnomalyDetector::updateAndDetect(int64_t timestamp_ns, double price, float volume, const Features& features,
                                            AnomalyEvent& out) {
    checkSignals();
    SignalPoll poll(kPollValues);
    AnomalyEvent event = screen(price, volume, features, &poll).event(timestamp_ns);
    Features entry = features;
    // The last moment a signal can be answered with nothing left behind.
    checkSignals();
    out = std::move(event);
    append(price, volume, std::move(entry));
    return out.anomaly_score > 0.0;
}

std::vector<MarketAnomalyDetector::AnomalyEvent> MarketAnomalyDetector::detectAnomalies(
    const std::vector<int64_t>& timestamps, const std::vector<double>& prices, const std::vector<float>& volumes,
    const std::vector<Features>& topological_features) {
    checkSignals();
    const size_t n = timestamps.size();
    if (prices.size() < n) throw std::invalid_argument("prices must hold at least as many entries as timestamps");
    if (volumes.size() < n) throw std::invalid_argument("volumes must hold at least as many entries as timestamps");
    if (topological_features.size() < n)
        throw std::invalid_argument("topological_features must hold at least as many entries as timestamps");
    // Each point j >= w is tested against the w points before it, and the
    // last w points become the baseline.
    const size_t w = std::min(n, config_.lookback_window);
    const std::span<const double> p = std::span(prices).first(n);
    const std::span<const float> v = std::span(volumes).first(n);
    const std::span<const Features> f = std::span(topological_features).first(n);
    // The scan reads the series alone: the baseline is replaced once it is
    // done, so a scan that fails leaves the old one.
    std::vector<AnomalyEvent> events = scan(timestamps, p, v, f, w);
    replaceBaseline(p.last(w), v.last(w), f.last(w));
    return events;
}

std::vector<MarketAnomalyDetector::AnomalyEvent> MarketAnomalyDetector::scan(std::span<const int64_t> timestamps,
                                                                             std::span<const double> p,
                                                                             std::span<const float> v,
                                                                             std::span<const Features> f,
                                                                             size_t w) const {
    const size_t n = p.size();
    std::vector<AnomalyEvent> events;
    if (w == 0) return events;

    // Running sums clear most points of each test; the rest are computed
    // over their windows exactly, so the scores are those of updateAndDetect.
    // A block of points at a time: the exact passes run several windows
    // side by side, and the lists stay small.
    const double t = config_.topology_anomaly_threshold;
    RunningMoments<double> priceWindow(p, w);
    RunningMoments<float> volumeWindow(v, w);
    RunningFeatureMeans featureWindow(f, w, t);
    Pending price, volume, topology;
    GrowingResultGuard guard("the anomaly event list");
    SignalPoll poll(kPollValues);
    for (size_t first = w; first < n; first += kScanBlock) {
        const size_t last = std::min(n, first + kScanBlock);
        price.clear();
        volume.clear();
        topology.clear();
        for (size_t j = first; j < last; ++j) {
            if (config_.enable_price_analysis) {
                priceWindow.moveTo(j);
                if (!priceWindow.certainlyQuiet(p[j])) price.points.push_back(j);
            }
            if (config_.enable_volume_analysis) {
                volumeWindow.moveTo(j);
                if (!volumeWindow.certainlyQuiet(static_cast<double>(v[j]))) volume.points.push_back(j);
            }
            if (config_.enable_topology_analysis) {
                featureWindow.moveTo(j);
                if (!featureWindow.certainlyQuiet(f[j])) topology.points.push_back(j);
            }
        }
        price.values.resize(price.points.size());
        zScores(p, w, price.points, price.values.data());
        volume.values.resize(volume.points.size());
        zScores(v, w, volume.points, volume.values.data());
        poll.step((last - first) + (price.points.size() + volume.points.size()) * w);
        topology.values.resize(topology.points.size());
        for (size_t k = 0; k < topology.points.size(); ++k) {
            const size_t j = topology.points[k];
            topology.values[k] = featureDistance(f[j], f.subspan(j - w, w), &poll);
        }
        // The points some test could not clear, in order, with every test
        // that ran on them.
        size_t a = 0, b = 0, c = 0;
        while (true) {
            const size_t j = std::min({price.next(a), volume.next(b), topology.next(c)});
            if (j == Pending::kDone) break;
            Screen s;
            if (price.next(a) == j) {
                const double z = price.values[a++];
                s.keep(zAnomalyScore(z), std::fabs(z));
            }
            if (volume.next(b) == j) {
                const double z = volume.values[b++];
                s.keep(zAnomalyScore(z), std::fabs(z));
            }
            if (topology.next(c) == j) {
                const double d = topology.values[c++];
                s.keep(topologyScore(d, t), d);
            }
            if (s.retained == 0) continue;
            AnomalyEvent e = s.event(timestamps[j]);
            guard.append(events, heldBytes(e), [&] { return std::move(e); });
        }
    }
    return events;
}

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectPriceAnomaly(
    double current_price, const std::vector<double>& price_history) const {
    return zEvent(zScore(current_price, std::span<const double>(price_history)), kPriceTexts);
}

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectVolumeAnomaly(
    float current_volume, const std::vector<float>& volume_history) const {
    return zEvent(zScore(static_cast<double>(current_volume), std::span<const float>(volume_history)), kVolumeTexts);
}

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectTopologyAnomaly(
    const Features& current_features, const std::vector<Features>& feature_history) const {
    const double t = config_.topology_anomaly_threshold;
    return topologyEvent(featureDistance(current_features, feature_history), t);
}

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectCombinedAnomaly(
    const std::vector<double>& factor_scores, const std::vector<std::string>&) const {
    return combinedEvent(factor_scores);
}

void MarketAnomalyDetector::updateNormalBehavior(const std::vector<double>& prices, const std::vector<float>& volumes,
                                                 const std::vector<Features>& topological_features) {
    // Only the latest lookback_window entries of each would survive the trim.
    const size_t limit = config_.lookback_window;
    replaceBaseline(std::span(prices).last(std::min(prices.size(), limit)),
                    std::span(volumes).last(std::min(volumes.size(), limit)),
                    std::span(topological_features).last(std::min(topological_features.size(), limit)));
}

void MarketAnomalyDetector::replaceBaseline(std::span<const double> prices, std::span<const float> volumes,
                                            std::span<const Features> features) {
    // In place where the storage held has room, as on every call after the
    // first with the same sizes: nothing is allocated, so nothing can fail.
    // Otherwise all three are copied aside before any is replaced.  Either
    // way a copy that fails leaves the old baseline whole.  A signal is
    // answered before the baseline changes: here, and once the copies are made.
    checkSignals();
    if (price_history_.assignsInPlace(prices) && volume_history_.assignsInPlace(volumes) &&
        feature_history_.assignsInPlace(features)) {
        price_history_.assign(prices);
        volume_history_.assign(volumes);
        feature_history_.assign(features);
        return;
    }
    SlidingHistory<double> price;
    price.assign(prices);
    SlidingHistory<float> volume;
    volume.assign(volumes);
    SlidingHistory<Features> feature;
    feature.assign(features);
    // A signal that came while they were copied is answered before the old ones go.
    checkSignals();
    price_history_ = std::move(price);
    volume_history_ = std::move(volume);
    feature_history_ = std::move(feature);
}

void MarketAnomalyDetector::resetNormalBehavior() {
    price_history_.clear();
    volume_history_.clear();
    feature_history_.clear();
}

}  // namespace kavil::anomaly
