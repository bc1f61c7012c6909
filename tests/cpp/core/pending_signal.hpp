#pragma once
// A signal hook for one test: it answers "pending" from a chosen question on,
// and counts the questions, apart those asked on a thread other than the
// test's own (only the calling thread may ask).
#include <atomic>
#include <thread>

#include "kavil/core/signal_check.hpp"

namespace kavil::testing {

class ScopedPendingSignal {
public:
    // The first `quietQuestions` questions are answered "no".
    explicit ScopedPendingSignal(int quietQuestions = 0) {
        asked_ = 0;
        askedElsewhere_ = 0;
        quiet_ = quietQuestions;
        caller_ = std::this_thread::get_id();
        installSignalHook(&hook);
    }
    ~ScopedPendingSignal() { installSignalHook(nullptr); }
    ScopedPendingSignal(const ScopedPendingSignal&) = delete;
    ScopedPendingSignal& operator=(const ScopedPendingSignal&) = delete;

    int asked() const { return asked_.load(); }
    int askedElsewhere() const { return askedElsewhere_.load(); }

private:
    static bool hook() noexcept {
        const int question = asked_.fetch_add(1);
        if (std::this_thread::get_id() != caller_) askedElsewhere_.fetch_add(1);
        return question >= quiet_;
    }

    static inline std::atomic<int> asked_{0};
    static inline std::atomic<int> askedElsewhere_{0};
    static inline int quiet_ = 0;
    static inline std::thread::id caller_;
};

}  // namespace kavil::testing
