// error submodule: ErrorHandlingStats, ErrorHandlingManager.
#include <pybind11/stl.h>

#include "common/constructed_class.hpp"
#include "common/result_lists.hpp"
#include "common/str_arg.hpp"
#include "annex/error/groups.hpp"
#include "kavil/error/error_handling_manager.hpp"

namespace kavil::bindings {

using error::CallContract;
using error::ErrorCode;
using error::ErrorHandlingManager;
using ErrorHandlingStats = ErrorHandlingManager::ErrorHandlingStats;

// Registered last by registerError, because ErrorHandlingStats nests CircuitBreakerStats,
// RetryStats and ObservabilityStats, and the getters return CircuitBreaker, RetryBackoffManager
// and ErrorObservability, all bound by earlier groups. log_error is wrapped in a lambda so the
// operation name and message arrive as Str; an omitted error_message is an empty Str, and contract
// must be a CallContract, registered with the error codes. get_health_issues goes through
// pricedResult, while is_healthy and the stats methods bind the member functions directly.
void registerErrorHandlingManager(py::module_& m) {
    // Reading a field gives a view into this record (kept alive by it).
    constructedClass<ErrorHandlingStats>(m, "ErrorHandlingStats")
        .def(py::init<>())
        .def_readwrite("circuit_breaker_stats", &ErrorHandlingStats::circuit_breaker_stats)
        .def_readwrite("retry_stats", &ErrorHandlingStats::retry_stats)
        .def_readwrite("observability_stats", &ErrorHandlingStats::observability_stats);

    // No constructor: the process-wide object is reached through instance()
    // only, and Python never owns it. Components come back as shared
    // pointers, so one replaced in the manager stays valid in Python.
    constructedClass<ErrorHandlingManager, std::unique_ptr<ErrorHandlingManager, py::nodelete>>(m,
                                                                                                "ErrorHandlingManager")
        .def_static("instance", &ErrorHandlingManager::instance, py::return_value_policy::reference,
                    "Get the global ErrorHandlingManager singleton")
        .def("set_circuit_breaker_config", &ErrorHandlingManager::setCircuitBreakerConfig, py::arg("config"),
             "Set the circuit breaker configuration")
        .def("set_retry_config", &ErrorHandlingManager::setRetryConfig, py::arg("config"),
             "Set the retry configuration")
        .def("set_observability_config", &ErrorHandlingManager::setObservabilityConfig, py::arg("config"),
             "Set the observability configuration")
        .def("get_circuit_breaker", &ErrorHandlingManager::getCircuitBreaker, "Get the CircuitBreaker instance")
        .def("get_retry_manager", &ErrorHandlingManager::getRetryManager, "Get the RetryBackoffManager instance")
        .def("get_observability", &ErrorHandlingManager::getObservability, "Get the ErrorObservability instance")
        .def(
            "log_error",
            [](ErrorHandlingManager& manager, const Str& operation, ErrorCode code, const CallContract& contract,
               const Str& message) { manager.logError(operation, code, contract, message); },
            py::arg("operation_name"), py::arg("error_code"), py::arg("contract"), py::arg("error_message") = Str{},
            "Log an error through the observability system")
        .def("get_stats", &ErrorHandlingManager::getStats, "Get combined error handling statistics")
        .def("reset_stats", &ErrorHandlingManager::resetStats, "Reset all error handling statistics")
        .def("is_healthy", &ErrorHandlingManager::isHealthy, "Check if the error handling system is healthy")
        .def("get_health_issues",
             pricedResult(&ErrorHandlingManager::getHealthIssues, "ErrorHandlingManager.get_health_issues"),
             "Get a list of health issue descriptions");
}

}  // namespace kavil::bindings
