// Market anomaly detector: price and volume z-scores, topology distance,
// combined events, the sliding baseline and the series scan.
#include "kavil/anomaly/market_anomaly_detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "kavil/anomaly/record_bytes.hpp"
#include "kavil/anomaly/window_statistics.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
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
constexpr ZTexts kVolumeTexts{"volume", "Critical volume spike (z=", "Volume anomaly detected (z=",
                              "No volume anomaly"};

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

MarketAnomalyDetector::Screen MarketAnomalyDetector::screen(double price, float volume,
                                                           const Features& features) const {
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
        const double d = featureDistance(features, feature_history_.view());
        s.keep(topologyScore(d, config_.topology_anomaly_threshold), d);
    }
    return s;
}

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectSingleAnomaly(int64_t timestamp_ns, double price,
                                                                               float volume,
                                                                               const Features& features) const {
    return screen(price, volume, features).event(timestamp_ns);
}

void MarketAnomalyDetector::append(double price, float volume, const Features& features) {
    const size_t limit = config_.lookback_window;
    price_history_.push(price);
    price_history_.keepLatest(limit);
    volume_history_.push(volume);
    volume_history_.keepLatest(limit);
    feature_history_.push(features);
    feature_history_.keepLatest(limit);
}

bool MarketAnomalyDetector::updateAndDetect(int64_t timestamp_ns, double price, float volume,
                                            const Features& features, AnomalyEvent& out) {
    out = detectSingleAnomaly(timestamp_ns, price, volume, features);
    append(price, volume, features);
    return out.anomaly_score > 0.0;
}

std::vector<MarketAnomalyDetector::AnomalyEvent> MarketAnomalyDetector::detectAnomalies(
    const std::vector<int64_t>& timestamps, const std::vector<double>& prices, const std::vector<float>& volumes,
    const std::vector<Features>& topological_features) {
    const size_t n = timestamps.size();
    if (prices.size() < n) throw std::invalid_argument("prices must hold at least as many entries as timestamps");
    if (volumes.size() < n) throw std::invalid_argument("volumes must hold at least as many entries as timestamps");
    if (topological_features.size() < n)
        throw std::invalid_argument("topological_features must hold at least as many entries as timestamps");
    const size_t w = std::min(n, config_.lookback_window);
    price_history_.assign(std::span(prices).first(w));
    volume_history_.assign(std::span(volumes).first(w));
    feature_history_.assign(std::span(topological_features).first(w));
    std::vector<AnomalyEvent> events;
    uint64_t resultBytes = 0;
    for (size_t j = w; j < n; ++j) {
        // The same as updateAndDetect, but texts are only built for the
        // points that are reported.
        const Screen s = screen(prices[j], volumes[j], topological_features[j]);
        if (s.retained > 0) {
            AnomalyEvent e = s.event(timestamps[j]);
            resultBytes = checkedAdd(resultBytes, heldBytes(e), "anomaly event list size");
            guardAllocation(resultBytes);
            events.push_back(std::move(e));
        }
        append(prices[j], volumes[j], topological_features[j]);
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
    price_history_.assign(std::span(prices).last(std::min(prices.size(), limit)));
    volume_history_.assign(std::span(volumes).last(std::min(volumes.size(), limit)));
    feature_history_.assign(std::span(topological_features).last(std::min(topological_features.size(), limit)));
}

void MarketAnomalyDetector::resetNormalBehavior() {
    price_history_.clear();
    volume_history_.clear();
    feature_history_.clear();
}

}  // namespace kavil::anomaly
