#pragma once
// Groups of the error submodule; registerError runs them in this order, since
// the classes of several areas interleave in the submodule.
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerErrorCodes(py::module_& m);            // ErrorCode, CallContract
void registerCircuitBreakerConfig(py::module_& m);  // CircuitBreakerConfig
void registerErrorEvent(py::module_& m);            // ErrorEvent
void registerCircuitBreaker(py::module_& m);        // CircuitBreakerState, CircuitBreakerStats, CircuitBreaker
void registerRetry(py::module_& m);                 // RetryConfig, RetryStats, RetryBackoffManager
void registerObservability(py::module_& m);         // ObservabilityConfig, ObservabilityStats, ErrorObservability
void registerErrorHandlingManager(py::module_& m);  // ErrorHandlingStats, ErrorHandlingManager

}  // namespace kavil::bindings
