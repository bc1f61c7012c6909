#pragma once
// An exception thrown inside an OpenMP region must not leave it (the runtime
// aborts the process).  Every parallel loop wraps its body in run(), which
// keeps the first exception; rethrow() raises it after the region has ended.
// An Interrupted is kept whatever came first: the signal hook took the
// signal when it answered, so nothing else would report it.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "kavil/core/signal_check.hpp"

namespace kavil {

class OmpExceptionCarrier {
public:
    template <typename Fn>
    void run(Fn&& fn) noexcept {
        if (failed()) return;  // once one iteration failed the rest are skipped
        try {
            std::forward<Fn>(fn)();
        } catch (const Interrupted&) {
            capture(true);
        } catch (...) {
            capture();
        }
    }

    // Keeps the exception being handled when it is the first, or when it is
    // an interrupt (`interrupt`).
    void capture(bool interrupt = false) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_ || interrupt) error_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }

    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

    // Call after the parallel region, on the thread that started it.
    void rethrow() {
        if (error_) {
            std::exception_ptr e = std::exchange(error_, nullptr);
            failed_.store(false, std::memory_order_relaxed);
            std::rethrow_exception(e);
        }
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

}  // namespace kavil
