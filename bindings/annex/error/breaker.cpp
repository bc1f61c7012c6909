// error submodule: CircuitBreakerConfig, CircuitBreakerState, CircuitBreakerStats, CircuitBreaker.
#include <pybind11/stl.h>

#include "common/constructed_class.hpp"
#include "common/result_lists.hpp"
#include "common/str_arg.hpp"
#include "common/str_list.hpp"
#include "annex/error/groups.hpp"
#include "kavil/error/circuit_breaker.hpp"

namespace kavil::bindings {

using error::CircuitBreaker;
using optimization::CircuitBreakerConfig;
using optimization::ErrorCode;
using CircuitBreakerStats = CircuitBreaker::CircuitBreakerStats;
using State = CircuitBreaker::State;

// Binds the breaker configuration as a default-constructible record whose four fields Python reads
// and assigns directly; registerError runs this before registerCircuitBreaker, whose constructor
// takes this config by const reference.
void registerCircuitBreakerConfig(py::module_& m) {
    // No value is checked on assignment here, so a failure count, a cooldown or
    // recovery_sample_ratio reaches the breaker exactly as Python sets it.
    constructedClass<CircuitBreakerConfig>(m, "CircuitBreakerConfig")
        .def(py::init<>())
        .def_readwrite("max_consecutive_failures", &CircuitBreakerConfig::max_consecutive_failures)
        .def_readwrite("cooldown_ms", &CircuitBreakerConfig::cooldown_ms)
        .def_readwrite("enable_automatic_recovery", &CircuitBreakerConfig::enable_automatic_recovery)
        .def_readwrite("recovery_sample_ratio", &CircuitBreakerConfig::recovery_sample_ratio);
}

// Registers the state enum and the stats record ahead of the breaker class, because get_state and
// get_stats return those types; the ErrorCode argument of record_failure depends on
// registerErrorCodes, which registerError runs first. The methods that take an operation name are
// lambdas so the name arrives as Str before the C++ call, while the rest bind the member functions
// directly.
void registerCircuitBreaker(py::module_& m) {
    // export_values also sets CLOSED, OPEN and HALF_OPEN as attributes of the submodule itself,
    // beside the ErrorCode names exported earlier.
    py::enum_<State>(m, "CircuitBreakerState")
        .value("CLOSED", State::CLOSED)
        .value("OPEN", State::OPEN)
        .value("HALF_OPEN", State::HALF_OPEN)
        .export_values();

    // The class object is held in a variable because pricedReader needs it to build the
    // failing_operations getter.
    auto stats = constructedClass<CircuitBreakerStats>(m, "CircuitBreakerStats");
    // Assigning failing_operations converts the value through StrList and moves its vector into
    // the record, replacing the whole list rather than appending to it.
    stats.def(py::init<>())
        .def_readwrite("total_operations", &CircuitBreakerStats::total_operations)
        .def_readwrite("successful_operations", &CircuitBreakerStats::successful_operations)
        .def_readwrite("failed_operations", &CircuitBreakerStats::failed_operations)
        .def_readwrite("consecutive_failures", &CircuitBreakerStats::consecutive_failures)
        // By value: a state read from a record must not follow later
        // assignments to the record.
        .def_property(
            "current_state", [](const CircuitBreakerStats& s) { return s.current_state; },
            [](CircuitBreakerStats& s, State state) { s.current_state = state; })
        .def_property("failing_operations",
                      pricedReader(stats, "failing_operations", &CircuitBreakerStats::failing_operations),
                      [](CircuitBreakerStats& s, StrList names) { s.failing_operations = std::move(names.values); });

    // Shared holder: the error-handling manager hands out the same object.
    // Every method is a short critical section; the monitor thread never
    // needs the GIL, so destroying a breaker with the GIL held cannot stall.
    constructedClass<CircuitBreaker, std::shared_ptr<CircuitBreaker>>(m, "CircuitBreaker")
        .def(py::init<const CircuitBreakerConfig&>(), py::arg("config"))
        .def(
            "should_allow_operation",
            [](const CircuitBreaker& b, const Str& name) { return b.shouldAllowOperation(name); },
            py::arg("operation_name"), "Check if an operation should be allowed through the circuit")
        .def(
            "record_success", [](CircuitBreaker& b, const Str& name) { b.recordSuccess(name); },
            py::arg("operation_name"), "Record a successful operation")
        .def(
            "record_failure", [](CircuitBreaker& b, const Str& name, ErrorCode code) { b.recordFailure(name, code); },
            py::arg("operation_name"), py::arg("error_code"), "Record a failed operation")
        .def("get_state", &CircuitBreaker::getState, "Get the current circuit breaker state")
        .def("is_tripped", &CircuitBreaker::isTripped, "Check if the circuit is open (tripped)")
        .def("reset", &CircuitBreaker::reset, "Reset the circuit breaker to closed state")
        .def("force_open", &CircuitBreaker::forceOpen, "Force the circuit breaker into open state")
        .def("force_close", &CircuitBreaker::forceClose, "Force the circuit breaker into closed state")
        .def("get_stats", &CircuitBreaker::getStats, "Get circuit breaker statistics")
        .def("reset_stats", &CircuitBreaker::resetStats, "Reset all statistics");
}

}  // namespace kavil::bindings
