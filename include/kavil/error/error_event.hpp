#pragma once
// The record of one failure, with its one-line JSON and key=value renderings.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "kavil/optimization/error_code.hpp"

namespace kavil::error {

using optimization::CallContract;
using optimization::ErrorCode;

struct ErrorEvent {
    ErrorCode error_code = ErrorCode::SUCCESS;
    std::string operation_name;
    uint64_t params_hash = 0;
    int64_t window_start_ns = 0;
    int64_t window_end_ns = 0;
    double duration_ms = 0.0;
    std::string error_message;
    std::string recovery_reason;
    // Steady-clock nanoseconds; only events built by the observability
    // component from a contract carry a non-zero value.
    int64_t timestamp_ns = 0;
    std::unordered_map<std::string, std::string> metadata;

    // One JSON object on one line, members in a fixed order; a non-finite
    // duration is written as null.
    std::string toJson() const;
    // Space-separated key=value items, unescaped; hash and window omitted.
    std::string toStructuredLog() const;
};

}  // namespace kavil::error
