// error submodule: registration order of its groups.
#include "annex/error/groups.hpp"

namespace kavil::bindings {

void registerError(py::module_& m) {
    registerErrorCodes(m);
    registerCircuitBreakerConfig(m);
    registerErrorEvent(m);
    registerCircuitBreaker(m);
    registerRetry(m);
    registerObservability(m);
    registerErrorHandlingManager(m);
}

}  // namespace kavil::bindings
