#pragma once
// The bytes a detector record holds with its lists and texts: what the
// allocation guards count for each record of a growing result, and for each
// record of a report list assigned from Python.
#include <cstdint>

#include "kavil/anomaly/betti_change_detector.hpp"
#include "kavil/anomaly/lifetime_drift_detector.hpp"
#include "kavil/anomaly/market_anomaly_detector.hpp"
#include "kavil/anomaly/regime_change_detector.hpp"

namespace kavil::anomaly {

inline uint64_t heldBytes(const BettiChangeDetector::ChangePoint& c) {
    return sizeof(c) + (uint64_t{c.betti_before.size()} + c.betti_after.size()) * sizeof(double) + c.change_type.size();
}

inline uint64_t heldBytes(const LifetimeDriftDetector::DriftPoint& d) {
    return sizeof(d) + (uint64_t{d.reference_lifetimes.size()} + d.current_lifetimes.size()) * sizeof(float);
}

inline uint64_t heldBytes(const MarketAnomalyDetector::AnomalyEvent& e) {
    return sizeof(e) + e.anomaly_type.size() + e.description.size() +
           uint64_t{e.contributing_factors.size()} * sizeof(double);
}

inline uint64_t heldBytes(const RegimeChangeDetector::RegimeChange& r) {
    return sizeof(r) + uint64_t{r.transition_features.size()} * sizeof(double) + r.change_description.size();
}

}  // namespace kavil::anomaly
