// error submodule: ObservabilityConfig, ObservabilityStats, ErrorObservability.
#include <pybind11/stl.h>

#include "annex/error/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "common/str_arg.hpp"
#include "common/str_map.hpp"
#include "kavil/error/error_observability.hpp"

namespace kavil::bindings {

using error::CallContract;
using error::ErrorCode;
using error::ErrorObservability;
using ObservabilityConfig = ErrorObservability::ObservabilityConfig;
using ObservabilityStats = ErrorObservability::ObservabilityStats;

// Binds the observability config, its stats record and the component itself; the
// ErrorObservability constructor below takes the config by value, so a Python config edited later
// does not reach a component already built.
void registerObservability(py::module_& m) {
    // Held in a variable because defStrField needs the class object for the string fields.
    auto config = constructedClass<ObservabilityConfig>(m, "ObservabilityConfig");
    config.def(py::init<>())
        .def_readwrite("enable_structured_logging", &ObservabilityConfig::enable_structured_logging)
        .def_readwrite("enable_metric_increment", &ObservabilityConfig::enable_metric_increment);
    // log_format and metric_prefix go through defStrField rather than def_readwrite; the second
    // call's returned class carries on with the remaining plain field.
    defStrField(config, "log_format", &ObservabilityConfig::log_format);
    defStrField(config, "metric_prefix", &ObservabilityConfig::metric_prefix)
        .def_readwrite("enable_performance_correlation", &ObservabilityConfig::enable_performance_correlation);

    // Held in a variable so the priced and number field helpers can attach the remaining fields to
    // it.
    auto stats = constructedClass<ObservabilityStats>(m, "ObservabilityStats");
    // Only total_error_events is a plain read-write field; every other stats field goes through a
    // helper.
    stats.def(py::init<>()).def_readwrite("total_error_events", &ObservabilityStats::total_error_events);
    defPricedField(stats, "error_code_counts", &ObservabilityStats::error_code_counts);
    defPricedField(stats, "operation_error_counts", &ObservabilityStats::operation_error_counts);
    // duration_histograms uses defNumberField, unlike the three defPricedField fields around it.
    defNumberField(stats, "duration_histograms", &ObservabilityStats::duration_histograms);
    defPricedField(stats, "performance_correlations", &ObservabilityStats::performance_correlations);

    // Shared holder: the error-handling manager hands out the same object.
    constructedClass<ErrorObservability, std::shared_ptr<ErrorObservability>>(m, "ErrorObservability")
        .def(py::init<ObservabilityConfig>(), py::arg("config"))
        .def("log_error_event", &ErrorObservability::logErrorEvent, py::arg("event"), "Log an error event")
        .def(
            "log_error_event_simple",
            [](ErrorObservability& o, const Str& operation, ErrorCode code, const CallContract& contract,
               const Str& message) { o.logErrorEventSimple(operation, code, contract, message); },
            py::arg("operation_name"), py::arg("error_code"), py::arg("contract"), py::arg("error_message") = Str{},
            "Log an error event from components")
        .def(
            "increment_metric",
            [](ErrorObservability& o, const Str& name, const StrMap& labels) { o.incrementMetric(name, labels.value); },
            py::arg("metric_name"), py::arg("labels") = StrMap{}, "Increment a named metric")
        .def(
            "update_error_histogram",
            [](ErrorObservability& o, const Str& operation, ErrorCode code, double durationMs) {
                // Each wrapping lambda exists so the operation name arrives as Str; the ErrorCode
                // and the duration pass straight through.
                o.updateErrorHistogram(operation, code, durationMs);
            },
            py::arg("operation_name"), py::arg("error_code"), py::arg("duration_ms"),
            "Update the error histogram for an operation")
        .def(
            "correlate_performance_with_errors",
            [](ErrorObservability& o, const Str& operation, double metric, ErrorCode code) {
                // Argument order here is name, metric, then code, differing from
                // update_error_histogram's name, code, duration; export_error_report and
                // export_metrics below fall back to the Str values "1h" and "prometheus" when
                // called without arguments.
                o.correlatePerformanceWithErrors(operation, metric, code);
            },
            py::arg("operation_name"), py::arg("performance_metric"), py::arg("error_code"),
            "Correlate a performance metric with errors")
        .def(
            "export_error_report",
            [](const ErrorObservability& o, const Str& range) { return o.exportErrorReport(range); },
            py::arg("time_range") = Str{"1h"}, "Export an error report as a JSON string")
        .def(
            "export_metrics", [](const ErrorObservability& o, const Str& format) { return o.exportMetrics(format); },
            py::arg("format") = Str{"prometheus"}, "Export metrics in the given format (e.g. 'prometheus')")
        .def("get_stats", &ErrorObservability::getStats, "Get observability statistics")
        .def("reset_stats", &ErrorObservability::resetStats, "Reset all statistics");
}

}  // namespace kavil::bindings
