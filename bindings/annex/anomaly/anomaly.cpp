// anomaly submodule: one registration per detector group, in the order the
// classes appear in the submodule.
#include "annex/anomaly/groups.hpp"

namespace kavil::bindings {

void registerAnomaly(py::module_& m) {
    registerBettiChange(m);
    registerLifetimeDrift(m);
    registerMarketAnomaly(m);
    registerPValue(m);
    registerRegimeChange(m);
    registerAnomalyManager(m);
}

}  // namespace kavil::bindings
