#include "kavil/error/circuit_breaker.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace kavil::error {

namespace {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// About a year: far beyond any useful period, yet its deadline in
// nanoseconds fits the steady clock's range with centuries to spare.
constexpr uint64_t kMaxMonitorPeriodMs = 365ull * 24 * 3600 * 1000;

// Whole milliseconds from `then` to `now`, truncated toward zero; a
// difference outside the signed range saturates instead of wrapping.
int64_t elapsedMs(int64_t now, int64_t then) {
    int64_t diff;
    if (__builtin_sub_overflow(now, then, &diff)) {
        diff = now > then ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return diff / 1'000'000;
}

}  // namespace

struct CircuitBreaker::Monitor {
    // Cleared under `mutex`, so a monitor about to wait cannot miss the
    // wake-up that follows.
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::condition_variable wakeup;
    std::thread thread;
};

// Every live breaker, so that fork() finds all their table locks: a monitor
// scanning the table at the moment of the fork would otherwise leave its
// lock held in the child for good.  Never destroyed, since breakers owned by
// function-local statics are destroyed at exit after it would be.
struct CircuitBreaker::ForkHooks {
    std::mutex mutex;
    std::vector<CircuitBreaker*> live;

    static ForkHooks& instance() {
        static ForkHooks* const hooks = [] {
            auto* h = new ForkHooks;
            if (::pthread_atfork(&prepare, &parent, &child) != 0) throw std::bad_alloc();
            return h;
        }();
        return *hooks;
    }

    void add(CircuitBreaker* b) {
        std::lock_guard<std::mutex> lock(mutex);
        live.push_back(b);
    }

    void remove(CircuitBreaker* b) {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase(live, b);
    }

    // The forking thread holds every table lock exclusively...
    static void prepare() {
        ForkHooks& h = instance();
        h.mutex.lock();
        for (CircuitBreaker* b : h.live) b->tableMutex_.lock();
    }

    static void parent() {
        ForkHooks& h = instance();
        for (CircuitBreaker* b : h.live) b->tableMutex_.unlock();
        h.mutex.unlock();
    }

    // ...and the child makes them anew instead of unlocking them: glibc's
    // reader-writer lock knows its writer by a thread id that the child's
    // thread does not have, so an unlock there would leave it held.
    static void child() {
        ForkHooks& h = instance();
        for (CircuitBreaker* b : h.live) {
            new (&b->tableMutex_) std::shared_mutex;
            if (b->monitor_) b->inherited_.store(true, std::memory_order_release);
        }
        new (&h.mutex) std::mutex;
    }
};

CircuitBreaker::CircuitBreaker(const CircuitBreakerConfig& config) : CircuitBreaker(config, Clock{}) {}

CircuitBreaker::CircuitBreaker(const CircuitBreakerConfig& config, Clock clock)
    : config_(config),
      clock_(clock ? std::move(clock) : Clock(steadyNowNs)),
      // A cooldown beyond the signed range would read as negative and let
      // every failure qualify at once; clamped, it simply never elapses.
      cooldownMs_(static_cast<int64_t>(std::min<uint64_t>(config.cooldown_ms, std::numeric_limits<int64_t>::max()))),
      owner_() {
    ForkHooks::instance().add(this);
    try {
        if (config_.enable_automatic_recovery) startMonitor();
    } catch (...) {
        ForkHooks::instance().remove(this);
        throw;
    }
}

void CircuitBreaker::startMonitor() const {
    monitor_ = std::make_unique<Monitor>();
    try {
        // The thread sees only this raw pointer; the destructor joins it
        // before any member goes away.  Breakers are never const objects.
        monitor_->thread = std::thread([self = const_cast<CircuitBreaker*>(this)] { self->monitorLoop(); });
    } catch (...) {
        monitor_.reset();
        throw;
    }
}

void CircuitBreaker::adoptAfterFork() const {
    if (!inherited_.load(std::memory_order_acquire)) return;
    std::unique_lock<std::shared_mutex> lock(tableMutex_);
    if (!inherited_.load(std::memory_order_acquire)) return;
    // The parent's thread handle, mutex and condition variable describe a
    // thread the child does not have: let go untouched (see the destructor).
    (void)monitor_.release();
    owner_.takeOver();
    startMonitor();
    inherited_.store(false, std::memory_order_release);
}

CircuitBreaker::~CircuitBreaker() {
    ForkHooks::instance().remove(this);
    if (!monitor_) return;
    if (!owner_.isCurrent()) {
        // Inherited through fork() and never used in the child: there is no
        // monitor thread here. The handle, mutex and condition variable still
        // describe the parent's thread (destroying the condition variable
        // would wait for that waiter forever, and the thread handle is not
        // valid here), so they are let go untouched.
        (void)monitor_.release();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(monitor_->mutex);
        monitor_->running.store(false);
    }
    monitor_->wakeup.notify_all();
    monitor_->thread.join();
}

uint64_t CircuitBreaker::monitorPeriodMs(uint64_t cooldownMs) noexcept {
    return std::min(std::max<uint64_t>(100, cooldownMs / 10), kMaxMonitorPeriodMs);
}

uint64_t CircuitBreaker::admissionThreshold(uint64_t total, double ratio) noexcept {
    const double t = std::ceil(static_cast<double>(total) * ratio);
    if (!(t >= 1.0)) return 1;  // below 1, zero, negative or NaN
    if (t >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(t);
}

bool CircuitBreaker::shouldAllowOperation(const std::string& operationName) const {
    adoptAfterFork();
    switch (state_.load()) {
        case State::OPEN: return false;
        case State::CLOSED: return true;
        case State::HALF_OPEN: break;
    }
    std::shared_lock<std::shared_mutex> lock(tableMutex_);
    const auto it = table_.find(operationName);
    if (it == table_.end()) return true;
    const OperationStats& op = it->second;
    const uint64_t threshold = admissionThreshold(op.total_operations.load(), config_.recovery_sample_ratio);
    return op.consecutive_failures.load() + op.successful_operations.load() < threshold;
}

void CircuitBreaker::recordSuccess(const std::string& operationName) {
    adoptAfterFork();
    std::unique_lock<std::shared_mutex> lock(tableMutex_);
    OperationStats& op = table_[operationName];
    op.total_operations.fetch_add(1);
    op.successful_operations.fetch_add(1);
    op.consecutive_failures.store(0);
}

void CircuitBreaker::recordFailure(const std::string& operationName, ErrorCode) {
    adoptAfterFork();
    std::unique_lock<std::shared_mutex> lock(tableMutex_);
    OperationStats& op = table_[operationName];
    op.total_operations.fetch_add(1);
    const uint64_t consecutive = op.consecutive_failures.fetch_add(1) + 1;
    op.last_failure_time_ns = clock_();
    if (consecutive >= config_.max_consecutive_failures) state_.store(State::OPEN);
}

CircuitBreaker::State CircuitBreaker::getState() const {
    adoptAfterFork();
    return state_.load();
}

void CircuitBreaker::forceOpen() {
    adoptAfterFork();
    state_.store(State::OPEN);
}

void CircuitBreaker::reset() {
    adoptAfterFork();
    std::unique_lock<std::shared_mutex> lock(tableMutex_);
    state_.store(State::CLOSED);
    for (auto& entry : table_) entry.second.consecutive_failures.store(0);
}

void CircuitBreaker::resetStats() {
    adoptAfterFork();
    std::unique_lock<std::shared_mutex> lock(tableMutex_);
    table_.clear();
    state_.store(State::CLOSED);
}

CircuitBreaker::CircuitBreakerStats CircuitBreaker::getStats() const {
    adoptAfterFork();
    CircuitBreakerStats stats;
    stats.current_state = state_.load();
    std::shared_lock<std::shared_mutex> lock(tableMutex_);
    for (const auto& [name, op] : table_) {
        const uint64_t total = op.total_operations.load();
        const uint64_t successes = op.successful_operations.load();
        stats.total_operations += total;
        stats.successful_operations += successes;
        stats.failed_operations += total - successes;
        stats.consecutive_failures = std::max(stats.consecutive_failures, op.consecutive_failures.load());
        if (op.last_failure_time_ns > 0) stats.failing_operations.push_back(name);
    }
    return stats;
}

bool CircuitBreaker::runMonitorCycle() {
    if (state_.load() != State::OPEN) return false;
    const int64_t now = clock_();
    std::shared_lock<std::shared_mutex> lock(tableMutex_);
    for (const auto& entry : table_) {
        const int64_t last = entry.second.last_failure_time_ns;
        if (last != 0 && elapsedMs(now, last) >= cooldownMs_) {
            // A reset between the check above and here must win.
            State expected = State::OPEN;
            return state_.compare_exchange_strong(expected, State::HALF_OPEN);
        }
    }
    return false;
}

void CircuitBreaker::monitorLoop() {
    Monitor& m = *monitor_;
    const auto period = std::chrono::milliseconds(monitorPeriodMs(config_.cooldown_ms));
    std::unique_lock<std::mutex> lock(m.mutex);
    while (m.running.load()) {
        if (m.wakeup.wait_for(lock, period, [&m] { return !m.running.load(); })) break;
        // Never hold the wait mutex while taking the table lock.
        lock.unlock();
        runMonitorCycle();
        lock.lock();
    }
}

}  // namespace kavil::error
