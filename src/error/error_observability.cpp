/*
 * Counts error events in memory and renders them as JSON or Prometheus text. logErrorEvent bumps
 * an atomic total outside the lock, then, under an exclusive lock, per-code and per-operation
 * counters and a per-operation list of durations. The histogram helpers append to that same list.
 * Readers take the lock shared and copy or format the maps. Because the total is kept apart from
 * the maps, a reader can see a total that already counts events not yet in the maps.
 */
#include "kavil/error/error_observability.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "kavil/core/text_format.hpp"

namespace kavil::error {

using namespace text;

namespace {

// Uses the steady clock, which is monotonic: timestamps order events within a run but are not
// calendar times.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Prometheus metric names match [a-zA-Z_:][a-zA-Z0-9_:]*.
std::string metricBaseName(const std::string& prefix) {
    std::string name;
    // A leading digit gets an underscore first, because metric names cannot start with one. For
    // example, prefix "9app" yields "_" followed by the fragment appended from "9app".
    if (!prefix.empty() && prefix[0] >= '0' && prefix[0] <= '9') name += '_';
    appendMetricNameFragment(name, prefix);
    return name;
}

// Writes the three-line Prometheus exposition block: the HELP line, the TYPE counter line, then
// the sample, each ending in a newline.
void appendCounter(std::string& out, const std::string& name, const char* help, uint64_t value) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += " counter\n";
    out += name;
    out += ' ';
    appendUnsigned(out, value);
    out += '\n';
}

}  // namespace

ErrorObservability::ErrorObservability(ObservabilityConfig config) : config_(std::move(config)) {}

void ErrorObservability::logErrorEvent(const ErrorEvent& event) {
    totalEvents_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    ++codeCounts_[event.error_code];
    ++operationCounts_[event.operation_name];
    // Each event's duration is stored with no bound, so an operation's list grows until resetStats
    // clears it.
    histograms_[event.operation_name].push_back(event.duration_ms);
}

void ErrorObservability::logErrorEventSimple(const std::string& operationName, ErrorCode errorCode,
                                             const CallContract& contract, const std::string& errorMessage) {
    // Only the code, name, contract fields, message and timestamp are filled; every other
    // ErrorEvent field keeps its default.
    ErrorEvent event;
    event.error_code = errorCode;
    event.operation_name = operationName;
    event.params_hash = contract.params_hash;
    event.window_start_ns = contract.window_start_ns;
    event.window_end_ns = contract.window_end_ns;
    event.error_message = errorMessage;
    event.timestamp_ns = steadyNowNs();
    logErrorEvent(event);
}

// Accepts and discards its arguments; no counter changes.
void ErrorObservability::incrementMetric(const std::string&, const std::unordered_map<std::string, std::string>&) {}

void ErrorObservability::appendToHistogram(const std::string& operationName, double value) {
    std::unique_lock lock(mutex_);
    histograms_[operationName].push_back(value);
}

// The error code is ignored; durations recorded here land in the same per-operation list as those
// from logged events.
void ErrorObservability::updateErrorHistogram(const std::string& operationName, ErrorCode, double durationMs) {
    appendToHistogram(operationName, durationMs);
}

void ErrorObservability::correlatePerformanceWithErrors(const std::string& operationName, double performanceMetric,
                                                        ErrorCode) {
    // With correlation disabled the value is dropped; otherwise it joins the same duration list,
    // mixed with event durations.
    if (!config_.enable_performance_correlation) return;
    appendToHistogram(operationName, performanceMetric);
}

// The caller must hold mutex_. Codes become quoted integers, because JSON keys must be strings:
// code 3 with count 2 gives "3":2. The final "}}" also closes the object opened by
// exportErrorReport.
void ErrorObservability::appendCountTables(std::string& out) const {
    out += ",\"error_code_counts\":{";
    bool first = true;
    for (const auto& [code, count] : codeCounts_) {
        if (!first) out += ',';
        first = false;
        out += '"';
        appendSigned(out, optimization::toInt(code));
        out += "\":";
        appendUnsigned(out, count);
    }
    out += "},\"operation_error_counts\":{";
    first = true;
    for (const auto& [name, count] : operationCounts_) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, name);
        out += ':';
        appendUnsigned(out, count);
    }
    out += "}}";
}

// The window argument is ignored; the report covers everything counted since the last reset.
std::string ErrorObservability::exportErrorReport(const std::string&) const {
    std::string out = "{\"total_error_events\":";
    appendUnsigned(out, totalEvents_.load(std::memory_order_relaxed));
    std::shared_lock lock(mutex_);
    appendCountTables(out);
    return out;
}

std::string ErrorObservability::exportMetrics(const std::string& format) const {
    // Any format other than exactly "prometheus" falls back to the JSON report.
    if (format != "prometheus") return exportErrorReport("1h");
    const std::string base = metricBaseName(config_.metric_prefix);
    std::string out;
    std::shared_lock lock(mutex_);
    appendCounter(out, base + "_total_error_events", "Total error events",
                  totalEvents_.load(std::memory_order_relaxed));
    for (const auto& [code, count] : codeCounts_) {
        // Each code becomes its own counter, named base_error_code_ plus the integer passed
        // through the name sanitizer.
        std::string name = base + "_error_code_";
        std::string number;
        appendSigned(number, optimization::toInt(code));
        appendMetricNameFragment(name, number);
        appendCounter(out, name, "Error count by code", count);
    }
    return out;
}

ErrorObservability::ObservabilityStats ErrorObservability::getStats() const {
    ObservabilityStats stats;
    stats.total_error_events = totalEvents_.load(std::memory_order_relaxed);
    std::shared_lock lock(mutex_);
    // Copies the maps under the shared lock, so later events leave the returned stats unchanged.
    stats.error_code_counts.insert(codeCounts_.begin(), codeCounts_.end());
    stats.operation_error_counts.insert(operationCounts_.begin(), operationCounts_.end());
    stats.duration_histograms.insert(histograms_.begin(), histograms_.end());
    return stats;
}

void ErrorObservability::resetStats() {
    // The total is cleared before the lock is taken, so an event logged concurrently may stay in
    // the total while the maps are wiped, or the reverse.
    totalEvents_.store(0, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    codeCounts_.clear();
    operationCounts_.clear();
    histograms_.clear();
}

}  // namespace kavil::error
