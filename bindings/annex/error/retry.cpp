// error submodule: RetryConfig, RetryStats, RetryBackoffManager.
#include <pybind11/stl.h>

#include "annex/error/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/item_list.hpp"
#include "common/str_arg.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "kavil/error/retry_backoff.hpp"

namespace kavil::bindings {

using error::RetryBackoffManager;
using RetryConfig = RetryBackoffManager::RetryConfig;
using RetryStats = RetryBackoffManager::RetryStats;

// Binds the retry config, its stats record and the shared backoff manager, in that order, since
// the manager's constructor takes a RetryConfig by value and get_stats returns RetryStats.
void registerRetry(py::module_& m) {
    // Held in a variable so the number and item list helpers can add fields to the same class.
    auto config = constructedClass<RetryConfig>(m, "RetryConfig");
    config.def(py::init<>()).def_readwrite("max_retries", &RetryConfig::max_retries);
    // backoff_ms goes through defNumberField, and its returned class carries the exponential and
    // jitter fields as plain members.
    defNumberField(config, "backoff_ms", &RetryConfig::backoff_ms)
        .def_readwrite("enable_exponential_backoff", &RetryConfig::enable_exponential_backoff)
        .def_readwrite("enable_jitter", &RetryConfig::enable_jitter)
        .def_readwrite("jitter_factor", &RetryConfig::jitter_factor);
    // transient_errors uses defItemListField; is_transient_error below takes an ErrorCode,
    // registered with the error codes before this group.
    defItemListField(config, "transient_errors", &RetryConfig::transient_errors);

    auto stats = constructedClass<RetryStats>(m, "RetryStats");
    stats.def(py::init<>())
        .def_readwrite("total_retries", &RetryStats::total_retries)
        .def_readwrite("successful_retries", &RetryStats::successful_retries)
        .def_readwrite("failed_retries", &RetryStats::failed_retries);
    // error_counts and operation_retry_counts use defPricedField, while average_backoff_ms chains
    // on as a plain field.
    defPricedField(stats, "error_counts", &RetryStats::error_counts);
    defPricedField(stats, "operation_retry_counts", &RetryStats::operation_retry_counts)
        .def_readwrite("average_backoff_ms", &RetryStats::average_backoff_ms);

    // Shared holder: the error-handling manager hands out the same object.
    constructedClass<RetryBackoffManager, std::shared_ptr<RetryBackoffManager>>(m, "RetryBackoffManager")
        .def(py::init<RetryConfig>(), py::arg("config"))
        .def(
            "calculate_backoff",
            [](const RetryBackoffManager& r, uint64_t attempt, const Str& operation) {
                // retry_attempt is a uint64_t, so a negative Python int fails argument conversion
                // before calculateBackoff runs; the lambda passes the operation name as Str.
                return r.calculateBackoff(attempt, operation);
            },
            py::arg("retry_attempt"), py::arg("operation_name"), "Calculate the backoff time for a retry attempt")
        .def("is_transient_error", &RetryBackoffManager::isTransientError, py::arg("error_code"),
             "Check if an error code is considered transient")
        .def("is_permanent_error", &RetryBackoffManager::isPermanentError, py::arg("error_code"),
             "Check if an error code is considered permanent")
        .def("get_stats", &RetryBackoffManager::getStats, "Get retry statistics")
        .def("reset_stats", &RetryBackoffManager::resetStats, "Reset all statistics");
}

}  // namespace kavil::bindings
