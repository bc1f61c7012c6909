#pragma once
// Retry policy: how long to wait before a retry attempt and whether a failure
// code is worth retrying. It never sleeps, runs or counts anything.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kavil/optimization/error_code.hpp"

namespace kavil::error {

using optimization::ErrorCode;

class RetryBackoffManager {
public:
    struct RetryConfig {
        uint64_t max_retries = 2;
        std::vector<uint64_t> backoff_ms{50, 200};
        bool enable_exponential_backoff = true;
        bool enable_jitter = true;
        double jitter_factor = 0.1;
        std::vector<ErrorCode> transient_errors{ErrorCode::GPU_OOM, ErrorCode::GPU_TIMEOUT, ErrorCode::IO_TIMEOUT,
                                                ErrorCode::CPU_OVERLOAD};
    };

    struct RetryStats {
        uint64_t total_retries = 0;
        uint64_t successful_retries = 0;
        uint64_t failed_retries = 0;
        std::map<ErrorCode, uint64_t> error_counts;
        std::map<std::string, uint64_t> operation_retry_counts;
        double average_backoff_ms = 0.0;
    };

    explicit RetryBackoffManager(RetryConfig config);

    // Milliseconds to wait before retry attempt `retryAttempt` (0: none).
    // Throws std::invalid_argument for an attempt >= 1 with an empty table.
    // Values beyond the unsigned range saturate; a NaN delay becomes 0.
    uint64_t calculateBackoff(uint64_t retryAttempt, const std::string& operationName) const;

    bool isTransientError(ErrorCode code) const;
    // Neither SUCCESS nor a transient code is permanent.
    bool isPermanentError(ErrorCode code) const;

    // No operation records a retry, so the statistics stay at their defaults.
    RetryStats getStats() const;
    void resetStats();

private:
    const RetryConfig config_;
};

}  // namespace kavil::error
