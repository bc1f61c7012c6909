#include "kavil/error/retry_backoff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace kavil::error {

namespace {

// Truncation toward zero into [0, 2^64-1]; the plain cast is undefined
// outside that range and for NaN.
uint64_t saturatingMs(double value) {
    if (!(value > 0.0)) return 0;  // also NaN
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

}  // namespace

RetryBackoffManager::RetryBackoffManager(RetryConfig config) : config_(std::move(config)) {}

uint64_t RetryBackoffManager::calculateBackoff(uint64_t retryAttempt, const std::string&) const {
    if (retryAttempt == 0) return 0;
    const auto& table = config_.backoff_ms;
    if (table.empty()) throw std::invalid_argument("backoff_ms must not be empty");
    uint64_t base = table[std::min<uint64_t>(retryAttempt - 1, table.size() - 1)];
    if (config_.enable_exponential_backoff && base != 0) {
        base = saturatingMs(std::pow(2.0, static_cast<double>(retryAttempt - 1)) * static_cast<double>(base));
    }
    if (config_.enable_jitter) {
        // Scaled by the generator's own maximum so the share stays within
        // [0, jitter_factor] on every C library.
        const double r = static_cast<double>(std::rand());
        const double b = static_cast<double>(base);
        base = saturatingMs((r / static_cast<double>(RAND_MAX)) * (b * config_.jitter_factor) + b);
    }
    return base;
}

bool RetryBackoffManager::isTransientError(ErrorCode code) const {
    return std::find(config_.transient_errors.begin(), config_.transient_errors.end(), code) !=
           config_.transient_errors.end();
}

bool RetryBackoffManager::isPermanentError(ErrorCode code) const {
    return code != ErrorCode::SUCCESS && !isTransientError(code);
}

RetryBackoffManager::RetryStats RetryBackoffManager::getStats() const { return RetryStats{}; }

void RetryBackoffManager::resetStats() {}

}  // namespace kavil::error
