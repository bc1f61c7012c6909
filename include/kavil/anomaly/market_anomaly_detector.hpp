#pragma once
// Market observations (price, volume, topological features) screened against
// a sliding baseline of recent ones: z-scores of price and volume, the
// distance of the features from the baseline mean, folded into one event.
// Missing ticks (NaN) are left out of the baseline and are no anomaly.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kavil/anomaly/sliding_history.hpp"
#include "kavil/core/signal_check.hpp"

namespace kavil::anomaly {

class MarketAnomalyDetector {
public:
    struct MarketConfig {
        double price_change_threshold = 0.02;  // stored only
        double volume_spike_threshold = 3.0;   // stored only
        double topology_anomaly_threshold = 0.15;
        size_t lookback_window = 100;
        bool enable_volume_analysis = true;
        bool enable_price_analysis = true;
        bool enable_topology_analysis = true;
    };

    struct AnomalyEvent {
        int64_t timestamp_ns = 0;
        std::string anomaly_type;
        double anomaly_score = 0.0;
        double p_value = 0.0;
        std::string description;
        std::vector<double> contributing_factors;
        bool is_critical = false;
    };

    using Features = std::vector<float>;

    explicit MarketAnomalyDetector(const MarketConfig& config);

    // Primes the baseline with the first lookback_window points, then tests
    // every later point against the points before it; the anomalous ones in
    // order.  std::invalid_argument when prices, volumes or features are
    // shorter than timestamps; a call that fails, that way or any other, or
    // stops for a signal (Interrupted), leaves the baseline as it was.
    std::vector<AnomalyEvent> detectAnomalies(const std::vector<int64_t>& timestamps, const std::vector<double>& prices,
                                              const std::vector<float>& volumes,
                                              const std::vector<Features>& topological_features);

    // The enabled tests against the baseline, folded into one event.
    AnomalyEvent detectSingleAnomaly(int64_t timestamp_ns, double price, float volume,
                                     const Features& topological_features) const;

    // Writes the event for the observation against the baseline as it
    // stands, then adds the observation to the baseline; returns whether
    // the event scores above 0.  A call stopped for a signal (Interrupted)
    // leaves the baseline and `out` as they were.
    bool updateAndDetect(int64_t timestamp_ns, double price, float volume, const Features& topological_features,
                         AnomalyEvent& out);

    AnomalyEvent detectPriceAnomaly(double current_price, const std::vector<double>& price_history) const;
    AnomalyEvent detectVolumeAnomaly(float current_volume, const std::vector<float>& volume_history) const;
    AnomalyEvent detectTopologyAnomaly(const Features& current_features,
                                       const std::vector<Features>& feature_history) const;
    AnomalyEvent detectCombinedAnomaly(const std::vector<double>& factor_scores,
                                       const std::vector<std::string>& factor_names) const;

    // Replaces the baseline by the latest lookback_window entries of each
    // list; a call stopped for a signal (Interrupted) leaves the old one.
    void updateNormalBehavior(const std::vector<double>& prices, const std::vector<float>& volumes,
                              const std::vector<Features>& topological_features);
    void resetNormalBehavior();

    std::span<const double> priceHistory() const noexcept { return price_history_.view(); }
    std::span<const float> volumeHistory() const noexcept { return volume_history_.view(); }
    std::span<const Features> featureHistory() const noexcept { return feature_history_.view(); }

private:
    // Scores the observation without building texts: the series scan only
    // needs the full event for the points it reports.
    struct Screen;
    Screen screen(double price, float volume, const Features& features, SignalPoll* poll = nullptr) const;

    // The anomalous points of the series, each tested against the w points
    // before it; the baseline is neither read nor changed.
    std::vector<AnomalyEvent> scan(std::span<const int64_t> timestamps, std::span<const double> p,
                                   std::span<const float> v, std::span<const Features> f, size_t w) const;

    // Replaces the three histories by copies of the entries given, all or
    // none: a signal that comes while they are copied aside leaves the old ones.
    void replaceBaseline(std::span<const double> prices, std::span<const float> volumes,
                         std::span<const Features> features);

    void append(double price, float volume, Features features);

    const MarketConfig config_;
    SlidingHistory<double> price_history_;
    SlidingHistory<float> volume_history_;
    SlidingHistory<Features> feature_history_;
};

}  // namespace kavil::anomaly
