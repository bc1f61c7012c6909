// error submodule: the ErrorCode numbering, CallContract and ErrorEvent.
#include <pybind11/stl.h>

#include "annex/error/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/str_arg.hpp"
#include "common/str_map.hpp"
#include "kavil/error/error_event.hpp"
#include "kavil/optimization/error_code.hpp"

namespace kavil::bindings {

using error::ErrorEvent;
using optimization::CallContract;
using optimization::ErrorCode;

// Registers ErrorCode before every other error group, since CallContract, ErrorEvent and the
// component methods take codes; export_values also places each code name, such as GPU_OOM,
// directly on the submodule.
void registerErrorCodes(py::module_& m) {
    // A scoped enum: members compare equal only to members, and an int is
    // not accepted where a code is expected.
    py::enum_<ErrorCode>(m, "ErrorCode")
        .value("SUCCESS", ErrorCode::SUCCESS)
        .value("IO_TIMEOUT", ErrorCode::IO_TIMEOUT)
        .value("IO_READ_ERROR", ErrorCode::IO_READ_ERROR)
        .value("IO_WRITE_ERROR", ErrorCode::IO_WRITE_ERROR)
        .value("GPU_OOM", ErrorCode::GPU_OOM)
        .value("GPU_TIMEOUT", ErrorCode::GPU_TIMEOUT)
        .value("GPU_KERNEL_ERROR", ErrorCode::GPU_KERNEL_ERROR)
        .value("NUM_NAN", ErrorCode::NUM_NAN)
        .value("NUM_INF", ErrorCode::NUM_INF)
        .value("NUM_CONVERGENCE_FAILURE", ErrorCode::NUM_CONVERGENCE_FAILURE)
        .value("DET_MISMATCH", ErrorCode::DET_MISMATCH)
        .value("DET_SEED_MISMATCH", ErrorCode::DET_SEED_MISMATCH)
        .value("DET_THREAD_ORDER_MISMATCH", ErrorCode::DET_THREAD_ORDER_MISMATCH)
        .value("CPU_OVERLOAD", ErrorCode::CPU_OVERLOAD)
        .value("CPU_QUEUE_SATURATION", ErrorCode::CPU_QUEUE_SATURATION)
        .value("CPU_AFFINITY_ERROR", ErrorCode::CPU_AFFINITY_ERROR)
        .value("PH_ABORT", ErrorCode::PH_ABORT)
        .value("PH_TIME_BUDGET_EXCEEDED", ErrorCode::PH_TIME_BUDGET_EXCEEDED)
        .value("PH_WINDOW_TOO_LARGE", ErrorCode::PH_WINDOW_TOO_LARGE)
        .export_values();

    // Kept in a variable so defStrField can add the operation_name field to the same class.
    auto contract = constructedClass<CallContract>(m, "CallContract");
    // The default constructor leaves each field as the C++ struct initializes it; time_budget_ms
    // and strict_time_enforcement are read and written directly.
    contract.def(py::init<>())
        .def_readwrite("time_budget_ms", &CallContract::time_budget_ms)
        .def_readwrite("strict_time_enforcement", &CallContract::strict_time_enforcement);
    // defStrField returns the class object, which lets the remaining plain fields chain onto it.
    defStrField(contract, "operation_name", &CallContract::operation_name)
        .def_readwrite("params_hash", &CallContract::params_hash)
        .def_readwrite("window_start_ns", &CallContract::window_start_ns)
        .def_readwrite("window_end_ns", &CallContract::window_end_ns);
}

// Runs after registerCircuitBreakerConfig and before the component groups;
// ErrorObservability.log_error_event takes an ErrorEvent as its argument.
void registerErrorEvent(py::module_& m) {
    // Held in a variable because the string and map helpers below take the class object, each
    // returning it so the chain can go on.
    auto event = constructedClass<ErrorEvent>(m, "ErrorEvent");
    event.def(py::init<>())
        // By value: a member read from an event must not follow later
        // assignments to the event.
        .def_property(
            "error_code", [](const ErrorEvent& e) { return e.error_code; },
            [](ErrorEvent& e, ErrorCode code) { e.error_code = code; });
    defStrField(event, "operation_name", &ErrorEvent::operation_name)
        .def_readwrite("params_hash", &ErrorEvent::params_hash)
        .def_readwrite("window_start_ns", &ErrorEvent::window_start_ns)
        .def_readwrite("window_end_ns", &ErrorEvent::window_end_ns)
        .def_readwrite("duration_ms", &ErrorEvent::duration_ms);
    defStrField(event, "error_message", &ErrorEvent::error_message);
    defStrField(event, "recovery_reason", &ErrorEvent::recovery_reason);
    // defStrMapField returns the class, so to_json and to_structured_log chain directly onto the
    // metadata binding; both are bound as plain member functions and return what the C++
    // serializers produce.
    defStrMapField(event, "metadata", &ErrorEvent::metadata)
        .def("to_json", &ErrorEvent::toJson, "Serialize to JSON")
        .def("to_structured_log", &ErrorEvent::toStructuredLog, "Serialize to structured log format");
}

}  // namespace kavil::bindings
