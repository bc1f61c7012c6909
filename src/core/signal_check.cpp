// The hook through which long loops learn of a pending signal.
#include "kavil/core/signal_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kavil {

namespace {
// Null until installSignalHook is called; relaxed loads and stores suffice, as only the pointer
// itself is shared.
std::atomic<SignalHook> installed{nullptr};
}

void installSignalHook(SignalHook hook) noexcept { installed.store(hook, std::memory_order_relaxed); }

// With no hook installed this always reports false, so loops run on uninterrupted.
bool signalPending() noexcept {
    const SignalHook hook = installed.load(std::memory_order_relaxed);
    return hook != nullptr && hook();
}

void checkSignals() {
    if (signalPending()) throw Interrupted{};
}

void copyCheckingSignals(void* dst, const void* src, size_t bytes) {
    auto* to = static_cast<unsigned char*>(dst);
    const auto* from = static_cast<const unsigned char*>(src);
    // Each call of the lambda copies bytes [at, at + n) of src to the same offsets of dst.
    inBlocksCheckingSignals(bytes, [&](uint64_t at, uint64_t n) { std::memcpy(to + at, from + at, n); });
}

}  // namespace kavil
