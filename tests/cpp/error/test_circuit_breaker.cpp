/*
 * Tests kavil::error::CircuitBreaker through its injected clock and its monitor pass.
 * ManualBreaker builds a breaker without a monitor thread around a shared fake clock. A test
 * records failures, moves the clock and calls runMonitorCycle() itself to see exactly when OPEN
 * becomes HALF_OPEN. The race tests check that a reset() to CLOSED is never overwritten by a
 * monitor pass. The stress tests check that concurrent recording keeps exact counts and that
 * destroying a breaker cuts its monitor's wait short. The parameterized tests pin monitorPeriodMs
 * and admissionThreshold to known answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavil/error/circuit_breaker.hpp"

using kavil::error::CircuitBreaker;
using kavil::optimization::CircuitBreakerConfig;
using kavil::optimization::ErrorCode;
using State = CircuitBreaker::State;

namespace {

// One millisecond in clock ticks: a 200 ms cooldown elapses at 200 * kMs, so the fake clock counts
// nanoseconds.
constexpr int64_t kMs = 1'000'000;
// Fake clocks start away from 0, which marks "no failure recorded".
constexpr int64_t kT0 = 1'000 * kMs;

// Builds a config with no monitor thread and a 0.1 sample ratio unless the caller says otherwise.
CircuitBreakerConfig config(uint64_t maxFailures, uint64_t cooldownMs, bool recovery = false, double ratio = 0.1) {
    CircuitBreakerConfig c;
    c.max_consecutive_failures = maxFailures;
    c.cooldown_ms = cooldownMs;
    c.enable_automatic_recovery = recovery;
    c.recovery_sample_ratio = ratio;
    return c;
}

// Clearing automatic recovery keeps the monitor thread from starting, so only the test's
// runMonitorCycle() calls change the state.
CircuitBreakerConfig withoutMonitor(CircuitBreakerConfig c) {
    c.enable_automatic_recovery = false;
    return c;
}

// A breaker without a monitor thread whose clock the test sets; the test
// steps the monitor itself with runMonitorCycle().
struct ManualBreaker {
    // The lambda holds its own copy of the shared_ptr, so the test and the breaker read one clock.
    // now is declared before breaker, so it exists when that lambda is built.
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kT0);
    CircuitBreaker breaker;

    explicit ManualBreaker(const CircuitBreakerConfig& c)
        : breaker(withoutMonitor(c), [t = now] { return t->load(); }) {}

    void fail(const std::string& op, int times) {
        for (int i = 0; i < times; ++i) breaker.recordFailure(op, ErrorCode::GPU_OOM);
    }
};

}  // namespace

TEST(CircuitBreakerClock, HalfOpensExactlyAtTheCooldown) {
    ManualBreaker mb(config(1, 200));
    mb.fail("a", 1);  // at t = 0
    ASSERT_EQ(mb.breaker.getState(), State::OPEN);

    // Up to 1 ns before the cooldown the breaker stays open, and at 200 ms exactly it switches, so
    // an age equal to the cooldown counts as elapsed.
    for (int64_t t : {int64_t{0}, 100 * kMs, 200 * kMs - 1}) {
        mb.now->store(kT0 + t);
        EXPECT_FALSE(mb.breaker.runMonitorCycle()) << t;
        EXPECT_EQ(mb.breaker.getState(), State::OPEN) << t;
    }
    mb.now->store(kT0 + 200 * kMs);
    EXPECT_TRUE(mb.breaker.runMonitorCycle());
    EXPECT_EQ(mb.breaker.getState(), State::HALF_OPEN);
    // Nothing closes a half-open breaker by itself.
    mb.now->store(kT0 + 10'000 * kMs);
    EXPECT_FALSE(mb.breaker.runMonitorCycle());
    EXPECT_EQ(mb.breaker.getState(), State::HALF_OPEN);
}

TEST(CircuitBreakerClock, CooldownCountsFromTheLatestFailureOfAnEntry) {
    ManualBreaker mb(config(2, 100));
    mb.fail("a", 1);
    mb.now->store(kT0 + 60 * kMs);
    mb.fail("a", 1);  // opens; a's last failure is now t = 60
    mb.now->store(kT0 + 159 * kMs);
    // The second failure at t = 60 restarts the clock, so the switch comes at 60 + 100 = 160 and
    // not at 100.
    EXPECT_FALSE(mb.breaker.runMonitorCycle());
    mb.now->store(kT0 + 160 * kMs);
    EXPECT_TRUE(mb.breaker.runMonitorCycle());
}

TEST(CircuitBreakerClock, AnOlderFailureOfAnotherOperationHalfOpensAtOnce) {
    ManualBreaker mb(config(3, 100));
    mb.fail("old", 1);
    mb.now->store(kT0 + 500 * kMs);
    mb.fail("new", 3);
    ASSERT_EQ(mb.breaker.getState(), State::OPEN);
    // At t = 500 "new" has just failed, but "old" last failed 500 ms ago, past the 100 ms
    // cooldown. That alone is enough for the pass to switch.
    EXPECT_TRUE(mb.breaker.runMonitorCycle());
    EXPECT_EQ(mb.breaker.getState(), State::HALF_OPEN);
}

TEST(CircuitBreakerClock, ForceOpenWithoutFailuresNeverHalfOpens) {
    ManualBreaker mb(config(5, 100));
    mb.breaker.forceOpen();
    // With no failure recorded there is no timestamp to age, so even the largest clock value does
    // not switch the breaker.
    mb.now->store(std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(mb.breaker.runMonitorCycle());
    EXPECT_EQ(mb.breaker.getState(), State::OPEN);
    // A failure recorded later starts the clock.
    mb.now->store(kT0);
    mb.fail("a", 1);
    mb.now->store(kT0 + 100 * kMs);
    EXPECT_TRUE(mb.breaker.runMonitorCycle());
}

TEST(CircuitBreakerClock, MonitorLeavesClosedAndHalfOpenAlone) {
    // One failure against a threshold of 5 leaves the breaker closed, and a zero cooldown does not
    // make the monitor touch it.
    ManualBreaker mb(config(5, 0));
    mb.fail("a", 1);
    mb.now->store(kT0 + 1000 * kMs);
    EXPECT_FALSE(mb.breaker.runMonitorCycle());
    EXPECT_EQ(mb.breaker.getState(), State::CLOSED);
}

// Cooldowns at and beyond the signed range must never elapse; a plain
// conversion would make them negative and half-open at once.
TEST(CircuitBreakerClock, HugeCooldownNeverElapses) {
    // 2^63 ms, the uint64 maximum and INT64_MAX ms all exceed any nanosecond age an int64 clock
    // can express.
    for (uint64_t cooldown :
         {uint64_t{1} << 63, std::numeric_limits<uint64_t>::max(), uint64_t(std::numeric_limits<int64_t>::max())}) {
        ManualBreaker mb(config(1, cooldown));
        mb.now->store(std::numeric_limits<int64_t>::min() + 1);
        mb.fail("a", 1);
        mb.now->store(std::numeric_limits<int64_t>::max());  // age overflows the signed difference
        EXPECT_FALSE(mb.breaker.runMonitorCycle()) << cooldown;
        EXPECT_EQ(mb.breaker.getState(), State::OPEN) << cooldown;
    }
}

TEST(CircuitBreakerClock, ClockGoingBackwardsNeverHalfOpens) {
    ManualBreaker mb(config(1, 0));
    mb.fail("a", 1);
    // The clock reads 5 ms before the failure, and that negative age does not count as elapsed,
    // even with a zero cooldown.
    mb.now->store(kT0 - 5 * kMs);
    EXPECT_FALSE(mb.breaker.runMonitorCycle());
    mb.now->store(kT0);  // age 0 meets a zero cooldown
    EXPECT_TRUE(mb.breaker.runMonitorCycle());
}

// The reset lands between the monitor's state check and its switch: the
// fake clock is read exactly there. The switch must not overwrite CLOSED.
TEST(CircuitBreakerRace, ResetBetweenCheckAndSwitchWins) {
    // The first round is the undisturbed control. The second injects a reset in the middle of the
    // pass.
    for (bool interfere : {false, true}) {
        CircuitBreaker* target = nullptr;
        std::atomic<int64_t> now{kT0};
        std::atomic<bool> resetOnRead{false};
        // exchange(false) makes the injected reset fire on one clock read only. target is set
        // after construction because the lambda needs the breaker's address.
        CircuitBreaker breaker(config(1, 10), [&] {
            if (resetOnRead.exchange(false)) target->reset();
            return now.load();
        });
        target = &breaker;
        breaker.recordFailure("a", ErrorCode::IO_TIMEOUT);
        ASSERT_EQ(breaker.getState(), State::OPEN);
        now = kT0 + 1000 * kMs;
        // Arming the reset after recordFailure keeps that call's own clock read from triggering
        // it.
        resetOnRead = interfere;
        // Undisturbed, the pass switches; with the reset in between it must not.
        EXPECT_EQ(breaker.runMonitorCycle(), !interfere);
        EXPECT_EQ(breaker.getState(), interfere ? State::CLOSED : State::HALF_OPEN);
    }
}

// Real threads: one keeps running monitor passes with every failure already
// old enough, the other opens and resets; after each reset the state read
// back must be CLOSED until the next failure, whatever the interleaving.
TEST(CircuitBreakerRace, ResetNeverOverwrittenByConcurrentMonitor) {
    // The clock stays at kT0 and the cooldown is 0, so every recorded failure is due at once, and
    // the monitor would switch whenever it sees OPEN.
    CircuitBreaker breaker(config(1, 0), [] { return kT0; });
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> switches{0};
    std::thread monitor([&] {
        while (!stop.load()) switches += breaker.runMonitorCycle() ? 1 : 0;
    });
    int violations = 0;
    for (int i = 0; i < 20000; ++i) {
        breaker.recordFailure("a", ErrorCode::IO_TIMEOUT);
        breaker.reset();
        // Three reads per round give a late overwrite by the monitor thread a chance to show.
        for (int k = 0; k < 3; ++k) violations += breaker.getState() != State::CLOSED;
    }
    stop = true;
    monitor.join();
    EXPECT_EQ(violations, 0);
}

TEST(CircuitBreakerStress, ConcurrentRecordsLoseNothing) {
    // A limit of 1000 and automatic recovery let a real monitor thread run alongside the recording
    // threads.
    CircuitBreaker breaker(config(1000, 0, /*recovery=*/true));
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&breaker, t] {
            // Eight threads share three names, op0 to op2, which is why exactly three failing
            // operations are expected.
            const std::string op = "op" + std::to_string(t % 3);
            for (int i = 0; i < kRounds; ++i) {
                breaker.recordFailure(op, ErrorCode::CPU_OVERLOAD);
                if (i % 3 == 0) breaker.recordSuccess(op);
                (void)breaker.shouldAllowOperation(op);
                if (i % 101 == 0) (void)breaker.getStats();
                if (t == 0 && i % 500 == 0) breaker.forceOpen();
                if (t == 1 && i % 700 == 0) breaker.reset();
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto stats = breaker.getStats();
    // i % 3 == 0 holds for 1000 of the 3000 rounds, so each thread records 1000 successes. Eight
    // threads give 8000 successes and 24000 + 8000 = 32000 operations. This also shows that
    // admission checks, forceOpen() and reset() do not change these counts.
    const uint64_t successes = uint64_t(kThreads) * ((kRounds + 2) / 3);
    EXPECT_EQ(stats.successful_operations, successes);
    EXPECT_EQ(stats.total_operations, uint64_t(kThreads) * kRounds + successes);
    EXPECT_EQ(stats.failed_operations, stats.total_operations - stats.successful_operations);
    EXPECT_EQ(stats.failing_operations.size(), 3u);
}

TEST(CircuitBreakerStress, ConstructAndDestroyWithMonitorsPromptly) {
    // Each destruction must interrupt a 50 s wait; the loop would take hours
    // if it waited out a single period.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                // A 500000 ms cooldown gives a 50 s monitor period. Each of the 200 breakers built
                // here must end that wait promptly.
                CircuitBreaker breaker(config(1, 500'000, true));
                breaker.recordFailure("a", ErrorCode::NUM_NAN);
                if (i % 2) std::this_thread::yield();
            }
        });
    }
    for (auto& th : threads) th.join();
}

TEST(CircuitBreakerMonitor, RealMonitorHalfOpensAfterTheCooldown) {
    // The monitor's first wait begins inside the constructor, so the clock starts before it.
    const auto start = std::chrono::steady_clock::now();
    // A zero cooldown still gives the 100 ms minimum period, so the first pass, and with it the
    // switch, cannot come earlier.
    CircuitBreaker breaker(config(1, 0, true));  // period 100 ms
    breaker.recordFailure("a", ErrorCode::GPU_TIMEOUT);
    while (breaker.getState() == State::OPEN && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(breaker.getState(), State::HALF_OPEN);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

struct PeriodCase {
    uint64_t cooldownMs;
    uint64_t periodMs;
};

class MonitorPeriod : public testing::TestWithParam<PeriodCase> {};

TEST_P(MonitorPeriod, IsTenthOfCooldownWithinBounds) {
    EXPECT_EQ(CircuitBreaker::monitorPeriodMs(GetParam().cooldownMs), GetParam().periodMs);
}

constexpr uint64_t kYearMs = 365ull * 24 * 3600 * 1000;
// The period is the cooldown divided by 10 with integer division, kept between 100 ms and one
// year. 1009 gives 100, 1010 gives 101, and anything at or above ten years gives one year.
INSTANTIATE_TEST_SUITE_P(Cases, MonitorPeriod,
                         testing::Values(PeriodCase{0, 100}, PeriodCase{200, 100}, PeriodCase{1009, 100},
                                         PeriodCase{1010, 101}, PeriodCase{5000, 500}, PeriodCase{60000, 6000},
                                         PeriodCase{10 * kYearMs, kYearMs}, PeriodCase{10 * kYearMs + 99, kYearMs},
                                         PeriodCase{std::numeric_limits<uint64_t>::max(), kYearMs}));

TEST(MonitorPeriod, ClampedDeadlineFitsTheSteadyClock) {
    // The wait deadline is now + period in nanoseconds.
    const auto period = std::chrono::milliseconds(CircuitBreaker::monitorPeriodMs(UINT64_MAX));
    const auto deadline = std::chrono::steady_clock::now() + period;
    EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

struct ThresholdCase {
    uint64_t total;
    double ratio;
    uint64_t threshold;
};

class AdmissionThreshold : public testing::TestWithParam<ThresholdCase> {};

TEST_P(AdmissionThreshold, CeilOfShareAtLeastOne) {
    const auto& p = GetParam();
    EXPECT_EQ(CircuitBreaker::admissionThreshold(p.total, p.ratio), p.threshold);
}

// The threshold is total * ratio rounded up, at least 1. For example, 5 * 0.5 = 2.5 gives 3, 11 *
// 0.1 = 1.1 gives 2, and 3 * 2.5 = 7.5 gives 8. Zero, negative and NaN ratios give 1, and infinite
// or oversized products saturate at UINT64_MAX.
INSTANTIATE_TEST_SUITE_P(Cases, AdmissionThreshold,
                         testing::Values(ThresholdCase{5, 0.1, 1}, ThresholdCase{5, 0.5, 3}, ThresholdCase{10, 0.1, 1},
                                         ThresholdCase{11, 0.1, 2}, ThresholdCase{4, 1.0, 4}, ThresholdCase{3, 2.5, 8},
                                         ThresholdCase{5, 0.0, 1}, ThresholdCase{5, -0.5, 1},
                                         ThresholdCase{5, -INFINITY, 1}, ThresholdCase{5, NAN, 1},
                                         ThresholdCase{5, INFINITY, UINT64_MAX},
                                         ThresholdCase{UINT64_MAX, 2.0, UINT64_MAX},
                                         ThresholdCase{5, 1e300, UINT64_MAX}));

TEST(CircuitBreakerHalfOpen, AdmissionFollowsTheSampleRule) {
    // With a ratio of 0.5 and a failure limit of 2, two failures in a row open the breaker, and
    // the zero cooldown lets the first pass half-open it.
    ManualBreaker mb(config(2, 0, false, 0.5));
    for (int i = 0; i < 3; ++i) mb.breaker.recordSuccess("mixed");
    mb.fail("mixed", 2);  // total 5, threshold 3, c + s = 5
    mb.breaker.recordSuccess("fresh");
    ASSERT_TRUE(mb.breaker.runMonitorCycle());
    ASSERT_EQ(mb.breaker.getState(), State::HALF_OPEN);
    // As these cases show, "mixed" (5 against a threshold of 3) and "fresh" (1 against 1) are both
    // refused. A name with no record is let through.
    EXPECT_FALSE(mb.breaker.shouldAllowOperation("mixed"));
    EXPECT_TRUE(mb.breaker.shouldAllowOperation("never-seen"));
    // "fresh": total 1, threshold 1, c + s = 1.
    EXPECT_FALSE(mb.breaker.shouldAllowOperation("fresh"));
}
