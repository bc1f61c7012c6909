// Anomaly detection manager: the process-wide instance, its five detector
// slots and the combined run over one batch.
#include "kavil/anomaly/anomaly_detection_manager.hpp"

#include <mutex>
#include <utility>

namespace kavil::anomaly {

namespace {

// The slot's detector, created from Config's defaults when the slot is empty.
template <typename Config, typename Detector>
std::shared_ptr<Detector> heldOrDefault(std::shared_mutex& lock, std::shared_ptr<Detector>& slot) {
    std::unique_lock<std::shared_mutex> guard(lock);
    if (!slot) slot = std::make_shared<Detector>(Config{});
    return slot;
}

// The new detector is built before the lock is taken, and the old share is
// released after it is let go, so a large detector's destruction never
// blocks the other slots.
template <typename Detector, typename Config>
void replace(std::shared_mutex& lock, std::shared_ptr<Detector>& slot, const Config& config) {
    auto fresh = std::make_shared<Detector>(config);
    {
        std::unique_lock<std::shared_mutex> guard(lock);
        slot.swap(fresh);
    }
}

}  // namespace

AnomalyDetectionManager& AnomalyDetectionManager::instance() {
    static AnomalyDetectionManager manager;
    return manager;
}

void AnomalyDetectionManager::setBettiDetectorConfig(const BettiChangeDetector::ChangeConfig& config) {
    replace(manager_lock_, betti_detector_, config);
}

void AnomalyDetectionManager::setDriftDetectorConfig(const LifetimeDriftDetector::DriftConfig& config) {
    replace(manager_lock_, drift_detector_, config);
}

void AnomalyDetectionManager::setMarketDetectorConfig(const MarketAnomalyDetector::MarketConfig& config) {
    replace(manager_lock_, market_detector_, config);
}

void AnomalyDetectionManager::setPvalueConfig(const OnlinePValueCalculator::PValueConfig& config) {
    replace(manager_lock_, pvalue_calculator_, config);
}

void AnomalyDetectionManager::setRegimeConfig(const RegimeChangeDetector::RegimeConfig& config) {
    replace(manager_lock_, regime_detector_, config);
}

std::shared_ptr<BettiChangeDetector> AnomalyDetectionManager::getBettiDetector() {
    return heldOrDefault<BettiChangeDetector::ChangeConfig>(manager_lock_, betti_detector_);
}

std::shared_ptr<LifetimeDriftDetector> AnomalyDetectionManager::getDriftDetector() {
    return heldOrDefault<LifetimeDriftDetector::DriftConfig>(manager_lock_, drift_detector_);
}

std::shared_ptr<MarketAnomalyDetector> AnomalyDetectionManager::getMarketDetector() {
    return heldOrDefault<MarketAnomalyDetector::MarketConfig>(manager_lock_, market_detector_);
}

std::shared_ptr<OnlinePValueCalculator> AnomalyDetectionManager::getPvalueCalculator() {
    return heldOrDefault<OnlinePValueCalculator::PValueConfig>(manager_lock_, pvalue_calculator_);
}

std::shared_ptr<RegimeChangeDetector> AnomalyDetectionManager::getRegimeDetector() {
    return heldOrDefault<RegimeChangeDetector::RegimeConfig>(manager_lock_, regime_detector_);
}

AnomalyDetectionManager::AnomalyReport AnomalyDetectionManager::detectAllAnomalies(
    const std::vector<int64_t>& timestamps, const std::vector<double>& prices, const std::vector<float>& volumes,
    const std::vector<std::vector<double>>& betti_sequences, const std::vector<std::vector<float>>& lifetime_sequences,
    const std::vector<std::vector<float>>& topological_features) {
    // Shares taken one at a time; the detectors run with no lock held, so a
    // setter may replace one meanwhile and this run keeps the one it took.
    const auto betti = getBettiDetector();
    const auto drift = getDriftDetector();
    const auto market = getMarketDetector();
    const auto regime = getRegimeDetector();

    AnomalyReport report;
    report.betti_changes = betti->detectChanges(betti_sequences, timestamps);
    report.drift_points = drift->detectDrift(lifetime_sequences, timestamps);
    report.market_anomalies = market->detectAnomalies(timestamps, prices, volumes, topological_features);
    report.regime_changes = regime->detectRegimeChanges(topological_features, timestamps);

    double sum = 0.0;
    for (const auto& c : report.betti_changes) sum += c.change_magnitude;
    for (const auto& d : report.drift_points) sum += d.drift_score;
    for (const auto& e : report.market_anomalies) sum += e.anomaly_score;
    for (const auto& r : report.regime_changes) sum += r.change_confidence;
    const size_t count = report.betti_changes.size() + report.drift_points.size() + report.market_anomalies.size() +
                         report.regime_changes.size();
    report.overall_anomaly_score = count > 0 ? sum / static_cast<double>(count) : 0.0;
    report.summary_report = formatSummaryReport(report);
    return report;
}

}  // namespace kavil::anomaly
