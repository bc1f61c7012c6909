#pragma once
// Process-wide holder of one detector of each kind, created with default
// configurations on first use and replaced whole by the setters; runs the
// Betti, drift, market and regime detectors over one batch for a combined
// report, and turns a report into alert lines on standard error.  The lock
// guards the five pointers only, never a running detector.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kavil/anomaly/betti_change_detector.hpp"
#include "kavil/anomaly/lifetime_drift_detector.hpp"
#include "kavil/anomaly/market_anomaly_detector.hpp"
#include "kavil/anomaly/online_pvalue_calculator.hpp"
#include "kavil/anomaly/regime_change_detector.hpp"

namespace kavil::anomaly {

class AnomalyDetectionManager {
public:
    struct AnomalyReport {
        std::vector<BettiChangeDetector::ChangePoint> betti_changes;
        std::vector<LifetimeDriftDetector::DriftPoint> drift_points;
        std::vector<MarketAnomalyDetector::AnomalyEvent> market_anomalies;
        std::vector<RegimeChangeDetector::RegimeChange> regime_changes;
        double overall_anomaly_score = 0.0;
        std::string summary_report;
    };

    // Created on the first call, destroyed at process exit.
    static AnomalyDetectionManager& instance();

    // Each replaces the detector of its kind by a new one built from the
    // configuration; a detector handed out before keeps its own state.
    void setBettiDetectorConfig(const BettiChangeDetector::ChangeConfig& config);
    void setDriftDetectorConfig(const LifetimeDriftDetector::DriftConfig& config);
    void setMarketDetectorConfig(const MarketAnomalyDetector::MarketConfig& config);
    void setPvalueConfig(const OnlinePValueCalculator::PValueConfig& config);
    void setRegimeConfig(const RegimeChangeDetector::RegimeConfig& config);

    // The held detector, created with the default configuration when none is.
    std::shared_ptr<BettiChangeDetector> getBettiDetector();
    std::shared_ptr<LifetimeDriftDetector> getDriftDetector();
    std::shared_ptr<MarketAnomalyDetector> getMarketDetector();
    std::shared_ptr<OnlinePValueCalculator> getPvalueCalculator();
    std::shared_ptr<RegimeChangeDetector> getRegimeDetector();

    // Betti changes, drift points, market anomalies and regime changes of
    // one batch, their mean score and the summary.  The detectors' own
    // errors propagate (the market detector's for too few prices, volumes or
    // features, the regime detector's for too few timestamps).
    AnomalyReport detectAllAnomalies(const std::vector<int64_t>& timestamps, const std::vector<double>& prices,
                                     const std::vector<float>& volumes,
                                     const std::vector<std::vector<double>>& betti_sequences,
                                     const std::vector<std::vector<float>>& lifetime_sequences,
                                     const std::vector<std::vector<float>>& topological_features);

    // A severity line for a score above 0.2 (HIGH above 0.5), then one line
    // per non-empty list of the report.
    std::vector<std::string> generateAlerts(const AnomalyReport& report) const;

    // Writes each alert as a "[kavil::anomaly] " line to standard error;
    // true when there was at least one.
    bool sendAlerts(const std::vector<std::string>& alerts) const;

    std::string formatSummaryReport(const AnomalyReport& report) const;

    // Public so tests can use a private manager; Python only sees instance().
    AnomalyDetectionManager() = default;
    AnomalyDetectionManager(const AnomalyDetectionManager&) = delete;
    AnomalyDetectionManager& operator=(const AnomalyDetectionManager&) = delete;

private:
    std::shared_ptr<BettiChangeDetector> betti_detector_;
    std::shared_ptr<LifetimeDriftDetector> drift_detector_;
    std::shared_ptr<MarketAnomalyDetector> market_detector_;
    std::shared_ptr<OnlinePValueCalculator> pvalue_calculator_;
    std::shared_ptr<RegimeChangeDetector> regime_detector_;
    std::shared_mutex manager_lock_;
};

}  // namespace kavil::anomaly
