#pragma once
// Groups of the anomaly submodule, one source file each; registerAnomaly runs
// them in this order.  Detectors and the calculator are bound with
// std::shared_ptr holders, since the anomaly manager hands out the ones it
// keeps; records keep the default holder.
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerBettiChange(py::module_& m);     // PersistenceProfile, ChangeConfig, ChangePoint, TrendInfo,
                                              // BettiChangeDetector
void registerLifetimeDrift(py::module_& m);   // DriftConfig, DriftPoint, LifetimeDriftDetector
void registerMarketAnomaly(py::module_& m);   // MarketConfig, AnomalyEvent, MarketAnomalyDetector
void registerPValue(py::module_& m);          // PValueConfig, OnlinePValueCalculator
void registerRegimeChange(py::module_& m);    // RegimeConfig, Regime, RegimeChange, HMMModel, RegimeChangeDetector
void registerAnomalyManager(py::module_& m);  // AnomalyReport, AnomalyDetectionManager

}  // namespace kavil::bindings
