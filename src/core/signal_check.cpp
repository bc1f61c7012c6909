// The hook through which long loops learn of a pending signal.
#include "kavil/core/signal_check.hpp"

#include <atomic>

namespace kavil {

namespace {
std::atomic<SignalHook> installed{nullptr};
}

void installSignalHook(SignalHook hook) noexcept { installed.store(hook, std::memory_order_relaxed); }

bool signalPending() noexcept {
    const SignalHook hook = installed.load(std::memory_order_relaxed);
    return hook != nullptr && hook();
}

void checkSignals() {
    if (signalPending()) throw Interrupted{};
}

}  // namespace kavil
