#pragma once
// Counters of error events: a total, counts per code and per operation, and
// per-operation duration lists, exported as a record, JSON or Prometheus text.
#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavil/error/error_event.hpp"

namespace kavil::error {

class ErrorObservability {
public:
    struct ObservabilityConfig {
        bool enable_structured_logging = true;
        bool enable_metric_increment = true;
        std::string log_format = "json";
        std::string metric_prefix = "kavil.tda";
        bool enable_performance_correlation = true;
    };

    struct ObservabilityStats {
        uint64_t total_error_events = 0;
        std::map<ErrorCode, uint64_t> error_code_counts;
        std::map<std::string, uint64_t> operation_error_counts;
        std::map<std::string, std::vector<double>> duration_histograms;
        std::map<std::string, double> performance_correlations;  // nothing fills it
    };

    explicit ErrorObservability(ObservabilityConfig config);

    void logErrorEvent(const ErrorEvent& event);
    // Builds an event from the arguments and the contract's hash and window,
    // stamped with the steady clock, with a duration of 0, and records it.
    void logErrorEventSimple(const std::string& operationName, ErrorCode errorCode, const CallContract& contract,
                             const std::string& errorMessage = "");
    // There is no metric store: accepted and dropped.
    void incrementMetric(const std::string& metricName,
                         const std::unordered_map<std::string, std::string>& labels = {});
    void updateErrorHistogram(const std::string& operationName, ErrorCode errorCode, double durationMs);
    void correlatePerformanceWithErrors(const std::string& operationName, double performanceMetric,
                                        ErrorCode errorCode);

    // `timeRange` does not change the report.
    std::string exportErrorReport(const std::string& timeRange = "1h") const;
    // "prometheus" gives exposition text; any other format the JSON report.
    std::string exportMetrics(const std::string& format = "prometheus") const;

    ObservabilityStats getStats() const;
    void resetStats();

private:
    void appendToHistogram(const std::string& operationName, double value);
    void appendCountTables(std::string& out) const;  // caller holds the shared lock

    const ObservabilityConfig config_;
    std::atomic<uint64_t> totalEvents_{0};
    mutable std::shared_mutex mutex_;  // guards the three tables
    std::unordered_map<ErrorCode, uint64_t> codeCounts_;
    std::unordered_map<std::string, uint64_t> operationCounts_;
    std::unordered_map<std::string, std::vector<double>> histograms_;
};

}  // namespace kavil::error
