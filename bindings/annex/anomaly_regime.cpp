// anomaly submodule: RegimeConfig, Regime, RegimeChange, HMMModel, RegimeChangeDetector (not bound yet).
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerRegimeChange(py::module_& m) {}

}  // namespace kavil::bindings
