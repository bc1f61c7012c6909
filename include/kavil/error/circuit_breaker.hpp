#pragma once
// Circuit breaker over a family of named operations. Outcomes are counted per
// operation, but the state is one for the whole breaker: a run of failures of
// any one operation opens it for all. A monitor thread half-opens an open
// breaker once a recorded failure is old enough; closing is always explicit.
//
// Across fork() the table lock of every live breaker is held by the forking
// thread and made anew in the child, so the child never inherits a lock that
// a monitor scan held.  An inherited breaker with automatic recovery starts a
// monitor of its own on its first use in the child and then belongs to it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavil/core/owner_process.hpp"
#include "kavil/optimization/circuit_breaker_config.hpp"
#include "kavil/optimization/error_code.hpp"

namespace kavil::error {

using optimization::CircuitBreakerConfig;
using optimization::ErrorCode;

class CircuitBreaker {
public:
    enum class State : int32_t { CLOSED = 0, OPEN = 1, HALF_OPEN = 2 };

    struct OperationStats {
        // Atomic so lock-free readers never see a torn value; every update
        // still happens under the exclusive table lock.
        std::atomic<uint64_t> consecutive_failures{0};
        std::atomic<uint64_t> total_operations{0};
        std::atomic<uint64_t> successful_operations{0};
        int64_t last_failure_time_ns = 0;  // monotonic clock; 0 while no failure
    };

    struct CircuitBreakerStats {
        uint64_t total_operations = 0;
        uint64_t successful_operations = 0;
        uint64_t failed_operations = 0;
        uint64_t consecutive_failures = 0;  // largest over the operations
        State current_state = State::CLOSED;
        std::vector<std::string> failing_operations;
    };

    // Monotonic time in nanoseconds. The default reads the steady clock; tests
    // inject their own to step the state machine without waiting.
    using Clock = std::function<int64_t()>;

    // Starts the monitor thread when automatic recovery is enabled; throws
    // std::system_error if the thread cannot be started.
    explicit CircuitBreaker(const CircuitBreakerConfig& config);
    CircuitBreaker(const CircuitBreakerConfig& config, Clock clock);
    // Stops the monitor without waiting out its period and joins it.
    ~CircuitBreaker();

    CircuitBreaker(const CircuitBreaker&) = delete;
    CircuitBreaker& operator=(const CircuitBreaker&) = delete;

    bool shouldAllowOperation(const std::string& operationName) const;
    void recordSuccess(const std::string& operationName);
    // Every code counts alike, SUCCESS included.
    void recordFailure(const std::string& operationName, ErrorCode errorCode);

    State getState() const;
    bool isTripped() const { return getState() == State::OPEN; }

    // Closes the breaker and clears every consecutive-failure count; totals
    // and failure times stay. forceClose is the same operation.
    void reset();
    void forceClose() { reset(); }
    void forceOpen();

    CircuitBreakerStats getStats() const;
    // Empties the operation table and closes the breaker.
    void resetStats();

    // One monitor pass: an OPEN breaker whose table holds a failure at least
    // the cooldown old becomes HALF_OPEN, unless its state changed meanwhile.
    // The monitor thread runs it once per period; returns whether it switched.
    bool runMonitorCycle();

    // Wait between monitor passes: max(100, cooldown / 10) ms, clamped so a
    // huge cooldown can neither overflow the deadline nor shorten the wait.
    static uint64_t monitorPeriodMs(uint64_t cooldownMs) noexcept;
    // Half-open admission threshold: ceil(total * ratio), at least 1 (also
    // for a NaN or non-positive ratio), saturating at 2^64-1.
    static uint64_t admissionThreshold(uint64_t total, double ratio) noexcept;

private:
    struct Monitor;    // the thread, its running flag and what it waits on
    struct ForkHooks;  // the live breakers and what fork() does to them
    void startMonitor() const;
    void monitorLoop();
    // Starts the child's own monitor on an inherited breaker's first use.
    void adoptAfterFork() const;

    const CircuitBreakerConfig config_;
    const Clock clock_;
    const int64_t cooldownMs_;  // the cooldown clamped into the signed range of the age test
    // A forked child has no monitor thread to join until it starts its own.
    mutable OwnerProcess owner_;
    // Set in a forked child while the monitor_ below is the parent's.
    mutable std::atomic<bool> inherited_{false};

    std::atomic<State> state_{State::CLOSED};
    mutable std::shared_mutex tableMutex_;
    std::unordered_map<std::string, OperationStats> table_;

    // Last member: the thread starts once everything it touches exists.
    // Empty when automatic recovery is off.
    mutable std::unique_ptr<Monitor> monitor_;
};

}  // namespace kavil::error
