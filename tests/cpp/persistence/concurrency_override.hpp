#pragma once
// A stand-in for the hardware-thread count that the determinism contract checks against.
#include "kavil/persistence/determinism.hpp"

namespace kavil::persistence::testing {

// Swaps the hardware-concurrency query for the life of a test.
class ConcurrencyOverride {
public:
    explicit ConcurrencyOverride(detail::HardwareConcurrencyQuery query)
        : previous_(detail::setHardwareConcurrencyQuery(query)) {}
    ~ConcurrencyOverride() { detail::setHardwareConcurrencyQuery(previous_); }
    ConcurrencyOverride(const ConcurrencyOverride&) = delete;
    ConcurrencyOverride& operator=(const ConcurrencyOverride&) = delete;

private:
    detail::HardwareConcurrencyQuery previous_;
};

inline unsigned oneThread() { return 1; }
inline unsigned eightThreads() { return 8; }
inline unsigned unknownThreads() { return 0; }

}  // namespace kavil::persistence::testing
