/*
 * A process-wide singleton that owns one circuit breaker, one retry manager and one observability
 * sink, each built from its stored config and handed out as a shared_ptr. A single shared_mutex
 * guards all three: setters and resetStats take it exclusively, while getters, logging, stats and
 * health checks take it shared. Replacing a config drops and rebuilds only that component. Callers
 * still holding the earlier pointer keep using the old instance, which is freed only when their
 * last copy goes away.
 */
#include "kavil/error/error_handling_manager.hpp"

#include <mutex>

namespace kavil::error {

ErrorHandlingManager& ErrorHandlingManager::instance() {
    // A function-local static is constructed once, on first call, with thread-safe initialization.
    static ErrorHandlingManager manager;
    return manager;
}

// Called by each setter with mutex_ held exclusively. It builds only the pointers that are null,
// so each setter resets its own component first to force a rebuild.
void ErrorHandlingManager::ensureComponents() {
    if (!breaker_) breaker_ = std::make_shared<CircuitBreaker>(breakerConfig_);
    if (!retry_) retry_ = std::make_shared<RetryBackoffManager>(retryConfig_);
    if (!observability_) observability_ = std::make_shared<ErrorObservability>(observabilityConfig_);
}

void ErrorHandlingManager::setCircuitBreakerConfig(const CircuitBreakerConfig& config) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    breakerConfig_ = config;
    breaker_.reset();
    ensureComponents();
}

void ErrorHandlingManager::setRetryConfig(const RetryBackoffManager::RetryConfig& config) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    retryConfig_ = config;
    retry_.reset();
    ensureComponents();
}

void ErrorHandlingManager::setObservabilityConfig(const ErrorObservability::ObservabilityConfig& config) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    observabilityConfig_ = config;
    observability_.reset();
    ensureComponents();
}

std::shared_ptr<CircuitBreaker> ErrorHandlingManager::getCircuitBreaker() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return breaker_;
}

std::shared_ptr<RetryBackoffManager> ErrorHandlingManager::getRetryManager() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return retry_;
}

std::shared_ptr<ErrorObservability> ErrorHandlingManager::getObservability() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return observability_;
}

void ErrorHandlingManager::logError(const std::string& operationName, ErrorCode errorCode, const CallContract& contract,
                                    const std::string& errorMessage) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // Logging does nothing while no observability component exists.
    if (observability_) observability_->logErrorEventSimple(operationName, errorCode, contract, errorMessage);
}

ErrorHandlingManager::ErrorHandlingStats ErrorHandlingManager::getStats() const {
    ErrorHandlingStats stats;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // A component that does not exist leaves its stats member default-constructed.
    if (breaker_) stats.circuit_breaker_stats = breaker_->getStats();
    if (retry_) stats.retry_stats = retry_->getStats();
    if (observability_) stats.observability_stats = observability_->getStats();
    return stats;
}

void ErrorHandlingManager::resetStats() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (breaker_) breaker_->resetStats();
    if (retry_) retry_->resetStats();
    if (observability_) observability_->resetStats();
}

// Takes no lock itself; both of its callers already hold mutex_ shared.
bool ErrorHandlingManager::breakerTripped() const { return breaker_ && breaker_->isTripped(); }

bool ErrorHandlingManager::isHealthy() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return !breakerTripped();
}

std::vector<std::string> ErrorHandlingManager::getHealthIssues() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // The tripped breaker is the only issue checked here, so the list holds at most one entry.
    if (breakerTripped()) return {"Circuit breaker is tripped"};
    return {};
}

}  // namespace kavil::error
