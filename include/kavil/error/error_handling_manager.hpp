#pragma once
// Process-wide holder of one circuit breaker, one retry manager and one error
// observability component, created from stored configurations and shared
// with callers. Lock order: this manager's lock, then a component's; no
// component calls back into the manager.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kavil/error/circuit_breaker.hpp"
#include "kavil/error/error_observability.hpp"
#include "kavil/error/retry_backoff.hpp"

namespace kavil::error {

class ErrorHandlingManager {
public:
    struct ErrorHandlingStats {
        CircuitBreaker::CircuitBreakerStats circuit_breaker_stats;
        RetryBackoffManager::RetryStats retry_stats;
        ErrorObservability::ObservabilityStats observability_stats;
    };

    // Created on the first call, destroyed at process exit.
    static ErrorHandlingManager& instance();

    // Each stores the configuration, drops the component of its kind and
    // creates every missing component; a breaker whose monitor thread cannot
    // start throws std::system_error and leaves its slot empty.
    void setCircuitBreakerConfig(const CircuitBreakerConfig& config);
    void setRetryConfig(const RetryBackoffManager::RetryConfig& config);
    void setObservabilityConfig(const ErrorObservability::ObservabilityConfig& config);

    // Empty until the first set call.
    std::shared_ptr<CircuitBreaker> getCircuitBreaker() const;
    std::shared_ptr<RetryBackoffManager> getRetryManager() const;
    std::shared_ptr<ErrorObservability> getObservability() const;

    // Dropped silently while there is no observability component.
    void logError(const std::string& operationName, ErrorCode errorCode, const CallContract& contract,
                  const std::string& errorMessage = "");

    // Default records for empty slots.
    ErrorHandlingStats getStats() const;
    void resetStats();

    // Unhealthy exactly while a breaker exists and is OPEN.
    bool isHealthy() const;
    std::vector<std::string> getHealthIssues() const;

    // Public so tests can use a private manager; Python only sees instance().
    ErrorHandlingManager() = default;
    ErrorHandlingManager(const ErrorHandlingManager&) = delete;
    ErrorHandlingManager& operator=(const ErrorHandlingManager&) = delete;

private:
    void ensureComponents();      // caller holds the exclusive lock
    bool breakerTripped() const;  // caller holds the lock

    mutable std::shared_mutex mutex_;
    CircuitBreakerConfig breakerConfig_;
    RetryBackoffManager::RetryConfig retryConfig_;
    ErrorObservability::ObservabilityConfig observabilityConfig_;
    std::shared_ptr<CircuitBreaker> breaker_;
    std::shared_ptr<RetryBackoffManager> retry_;
    std::shared_ptr<ErrorObservability> observability_;
};

}  // namespace kavil::error
