/*
 * Tests the manager that bundles a circuit breaker, a retry manager and an observability
 * component. Before any set call none of them exist and logged errors are dropped. The first set
 * call creates all three, and later set calls replace only their own kind while the others keep
 * their state. Health and health issues follow the breaker, resetStats clears both counters, and
 * concurrent logging during repeated breaker replacement loses no event.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kavil/error/error_handling_manager.hpp"

using kavil::error::CircuitBreaker;
using kavil::error::CircuitBreakerConfig;
using kavil::error::ErrorHandlingManager;
using kavil::error::ErrorObservability;
using kavil::error::RetryBackoffManager;
using kavil::optimization::CallContract;
using kavil::optimization::ErrorCode;

namespace {

CircuitBreakerConfig breakerConfig(uint64_t maxFailures, bool recovery) {
    CircuitBreakerConfig c;
    c.max_consecutive_failures = maxFailures;
    c.enable_automatic_recovery = recovery;
    return c;
}

}  // namespace

TEST(ErrorHandlingManager, FirstSetCallCreatesAllThreeLaterOnesReplaceTheirKind) {
    ErrorHandlingManager m;
    EXPECT_EQ(m.getCircuitBreaker(), nullptr);
    // No component exists yet, so this event is not counted; the count read later is 0.
    m.logError("fit", ErrorCode::GPU_OOM, CallContract{});  // dropped
    EXPECT_TRUE(m.isHealthy());

    m.setRetryConfig(RetryBackoffManager::RetryConfig{});
    // Pointers are held so their identity can be compared after the breaker is replaced.
    const auto breaker = m.getCircuitBreaker();
    const auto retry = m.getRetryManager();
    const auto obs = m.getObservability();
    ASSERT_TRUE(breaker && retry && obs);
    EXPECT_EQ(obs->getStats().total_error_events, 0u);

    m.logError("fit", ErrorCode::GPU_OOM, CallContract{});
    m.setCircuitBreakerConfig(breakerConfig(2, false));
    EXPECT_NE(m.getCircuitBreaker(), breaker);
    EXPECT_EQ(m.getRetryManager(), retry);
    EXPECT_EQ(m.getObservability(), obs);
    // The event logged before the replacement is still counted, so the observability component is
    // the same one.
    EXPECT_EQ(m.getStats().observability_stats.total_error_events, 1u);

    // The replaced breaker still works for whoever holds it, apart from the manager.
    breaker->recordFailure("x", ErrorCode::NUM_NAN);
    // The manager now reports the new breaker, so the old one's failure does not appear in its
    // stats.
    EXPECT_EQ(m.getStats().circuit_breaker_stats.total_operations, 0u);
}

TEST(ErrorHandlingManager, HealthFollowsTheBreakerAndResetStatsClosesIt) {
    ErrorHandlingManager m;
    // A threshold of one failure trips the breaker on the next line.
    m.setCircuitBreakerConfig(breakerConfig(1, false));
    m.getCircuitBreaker()->recordFailure("a", ErrorCode::IO_TIMEOUT);
    m.logError("a", ErrorCode::IO_TIMEOUT, CallContract{}, "late");
    EXPECT_FALSE(m.isHealthy());
    EXPECT_EQ(m.getHealthIssues(), std::vector<std::string>{"Circuit breaker is tripped"});

    // Expected to close the breaker and zero both the breaker's and the observability component's
    // counters.
    m.resetStats();
    EXPECT_TRUE(m.isHealthy());
    EXPECT_TRUE(m.getHealthIssues().empty());
    const auto stats = m.getStats();
    EXPECT_EQ(stats.circuit_breaker_stats.total_operations, 0u);
    EXPECT_EQ(stats.observability_stats.total_error_events, 0u);
}

TEST(ErrorHandlingManager, InstanceIsOneObject) {
    EXPECT_EQ(&ErrorHandlingManager::instance(), &ErrorHandlingManager::instance());
}

// Replacing components while other threads log, read and drive the breaker
// they obtained: nothing is lost from a component that stays, and a breaker
// handed out survives its replacement.
TEST(ErrorHandlingManager, ConcurrentUseAndReplacement) {
    ErrorHandlingManager m;
    m.setObservabilityConfig(ErrorObservability::ObservabilityConfig{});
    std::atomic<bool> stop{false};
    constexpr int kLoggers = 4;
    constexpr int kEvents = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoggers; ++t) {
        threads.emplace_back([&m] {
            for (int i = 0; i < kEvents; ++i) {
                m.logError("op", ErrorCode::CPU_OVERLOAD, CallContract{});
                // The shared pointer held in b keeps a breaker alive even if the replacing thread
                // swaps it out meanwhile.
                if (auto b = m.getCircuitBreaker()) b->recordFailure("op", ErrorCode::CPU_OVERLOAD);
                if (i % 50 == 0) {
                    (void)m.getStats();
                    (void)m.isHealthy();
                }
            }
        });
    }
    threads.emplace_back([&m, &stop] {
        for (int i = 0; !stop.load(); ++i) m.setCircuitBreakerConfig(breakerConfig(3, i % 2 == 0));
    });
    for (int t = 0; t < kLoggers; ++t) threads[t].join();
    // Set only after every logger has joined, so replacement runs through all of the logging.
    stop = true;
    threads.back().join();
    // 4 × 2000 = 8000 events, since the observability component is never replaced.
    EXPECT_EQ(m.getStats().observability_stats.total_error_events, uint64_t(kLoggers) * kEvents);
}
