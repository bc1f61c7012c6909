#pragma once
// The allocation guard for a result list that grows one record at a time
// (change points, drift points, events, regimes): aliased or tiny inputs
// can make it far larger than the Python objects behind them.  The guard is
// asked again after every mebibyte of growth rather than for every record,
// since asking costs a system call; the list can overshoot the limit by at
// most that much.
#include <cstdint>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::anomaly {

class GrowingResultGuard {
public:
    // `what` names the list in the overflow message.
    explicit GrowingResultGuard(const char* what) noexcept : what_(what) {}

    // Counts `bytes` more; std::bad_alloc once the total passes the limit.
    void add(uint64_t bytes) {
        total_ = checkedAdd(total_, bytes, what_);
        if (total_ < nextCheck_) return;
        guardAllocation(total_);
        nextCheck_ = saturatingAdd(total_, kStep);
    }

private:
    static constexpr uint64_t kStep = uint64_t{1} << 20;
    const char* what_;
    uint64_t total_ = 0;
    uint64_t nextCheck_ = 0;
};

}  // namespace kavil::anomaly
