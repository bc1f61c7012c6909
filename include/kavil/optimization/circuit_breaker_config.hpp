#pragma once
// Settings of a circuit breaker; the breaker keeps its own copy.
#include <cstdint>

namespace kavil::optimization {

struct CircuitBreakerConfig {
    uint64_t max_consecutive_failures = 5;  // of one operation, to open the breaker
    uint64_t cooldown_ms = 5000;            // failure age that lets the monitor half-open; sets its period
    bool enable_automatic_recovery = true;  // run the monitor thread
    double recovery_sample_ratio = 0.1;     // share of an operation's history admitted when half-open
};

}  // namespace kavil::optimization
