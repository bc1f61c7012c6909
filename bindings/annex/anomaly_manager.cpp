// anomaly submodule: AnomalyReport, AnomalyDetectionManager (not bound yet).
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerAnomalyManager(py::module_& m) {}

}  // namespace kavil::bindings
