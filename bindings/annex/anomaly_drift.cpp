// anomaly submodule: DriftConfig, DriftPoint, LifetimeDriftDetector (not bound yet).
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerLifetimeDrift(py::module_& m) {}

}  // namespace kavil::bindings
