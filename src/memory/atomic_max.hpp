#pragma once
#include <atomic>
#include <cstdint>

namespace kavil::memory {

// Raises `peak` to `value` unless it already is at least that high.
inline void raiseToAtLeast(std::atomic<uint64_t>& peak, uint64_t value) noexcept {
    uint64_t seen = peak.load(std::memory_order_relaxed);
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace kavil::memory
