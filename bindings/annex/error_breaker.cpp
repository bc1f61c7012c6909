/*
 * Defines the two circuit breaker registration functions with empty bodies.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerCircuitBreakerConfig(py::module_& m) {}
void registerCircuitBreaker(py::module_& m) {}

}  // namespace kavil::bindings
