// anomaly submodule: MarketConfig, AnomalyEvent, MarketAnomalyDetector (not bound yet).
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerMarketAnomaly(py::module_& m) {}

}  // namespace kavil::bindings
