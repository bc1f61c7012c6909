// error submodule: ObservabilityConfig, ObservabilityStats, ErrorObservability.
#include <pybind11/stl.h>

#include "annex/registrations.hpp"
#include "common/constructed_class.hpp"
#include "kavil/error/error_observability.hpp"

namespace kavil::bindings {

using error::ErrorObservability;
using ObservabilityConfig = ErrorObservability::ObservabilityConfig;
using ObservabilityStats = ErrorObservability::ObservabilityStats;

// Binds the three observability classes with def_readwrite and direct member-function pointers;
// the defaults for error_message, labels, time_range and format are converted to Python objects
// once, when each function is defined, and back to C++ on every call that omits them, so labels
// filled inside one call never carry into the next.
void registerObservability(py::module_& m) {
    // The ErrorObservability constructor takes this config by value, so a Python config changed
    // afterwards does not affect a component already built.
    constructedClass<ObservabilityConfig>(m, "ObservabilityConfig")
        .def(py::init<>())
        .def_readwrite("enable_structured_logging", &ObservabilityConfig::enable_structured_logging)
        .def_readwrite("enable_metric_increment", &ObservabilityConfig::enable_metric_increment)
        .def_readwrite("log_format", &ObservabilityConfig::log_format)
        .def_readwrite("metric_prefix", &ObservabilityConfig::metric_prefix)
        .def_readwrite("enable_performance_correlation", &ObservabilityConfig::enable_performance_correlation);

    // With pybind11/stl.h, a field of STL container type read through def_readwrite comes back as
    // a new Python object, so editing it in place leaves the record unchanged; assigning the whole
    // field writes it back.
    constructedClass<ObservabilityStats>(m, "ObservabilityStats")
        .def(py::init<>())
        .def_readwrite("total_error_events", &ObservabilityStats::total_error_events)
        .def_readwrite("error_code_counts", &ObservabilityStats::error_code_counts)
        .def_readwrite("operation_error_counts", &ObservabilityStats::operation_error_counts)
        .def_readwrite("duration_histograms", &ObservabilityStats::duration_histograms)
        .def_readwrite("performance_correlations", &ObservabilityStats::performance_correlations);

    // Shared holder: the error-handling manager hands out the same object.
    constructedClass<ErrorObservability, std::shared_ptr<ErrorObservability>>(m, "ErrorObservability")
        .def(py::init<ObservabilityConfig>(), py::arg("config"))
        .def("log_error_event", &ErrorObservability::logErrorEvent, py::arg("event"), "Log an error event")
        .def("log_error_event_simple", &ErrorObservability::logErrorEventSimple, py::arg("operation_name"),
             py::arg("error_code"), py::arg("contract"), py::arg("error_message") = "",
             "Log an error event from components")
        .def("increment_metric", &ErrorObservability::incrementMetric, py::arg("metric_name"),
             py::arg("labels") = std::unordered_map<std::string, std::string>{}, "Increment a named metric")
        .def("update_error_histogram", &ErrorObservability::updateErrorHistogram, py::arg("operation_name"),
             py::arg("error_code"), py::arg("duration_ms"), "Update the error histogram for an operation")
        .def("correlate_performance_with_errors", &ErrorObservability::correlatePerformanceWithErrors,
             py::arg("operation_name"), py::arg("performance_metric"), py::arg("error_code"),
             "Correlate a performance metric with errors")
        .def("export_error_report", &ErrorObservability::exportErrorReport, py::arg("time_range") = "1h",
             "Export an error report as a JSON string")
        .def("export_metrics", &ErrorObservability::exportMetrics, py::arg("format") = "prometheus",
             "Export metrics in the given format (e.g. 'prometheus')")
        .def("get_stats", &ErrorObservability::getStats, "Get observability statistics")
        .def("reset_stats", &ErrorObservability::resetStats, "Reset all statistics");
}

}  // namespace kavil::bindings
