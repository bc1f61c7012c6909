#pragma once
// The allocation guard for a result list that grows one record at a time
// (change points, drift points, events, regimes): aliased or tiny inputs
// can make it far larger than the Python objects behind them.  The guard is
// asked again after every mebibyte of growth rather than for every record,
// since asking costs a system call; the list can overshoot the limit by at
// most that much.
#include <cstdint>
#include <utility>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::anomaly {

class GrowingResultGuard {
public:
    // `what` names the list in a refusal ("the regime list").
    explicit GrowingResultGuard(const char* what) noexcept : what_(what) {}

    // Appends make(), a record that holds `bytes`, to `list` once the guard
    // has let the bytes through; a heap that refuses the record or the
    // list's growth all the same says how large the list had become.
    template <typename List, typename Make>
    void append(List& list, uint64_t bytes, Make&& make) {
        add(bytes);
        allocatingFor(what_, total_, [&] { list.push_back(std::forward<Make>(make)()); });
    }

private:
    // Counts `bytes` more; AllocationRefused once the total passes the limit.
    void add(uint64_t bytes) {
        total_ = saturatingAdd(total_, bytes);
        if (total_ < nextCheck_) return;
        guardAllocation(total_, what_);
        nextCheck_ = saturatingAdd(total_, kStep);
    }

    static constexpr uint64_t kStep = uint64_t{1} << 20;
    const char* what_;
    uint64_t total_ = 0;
    uint64_t nextCheck_ = 0;
};

}  // namespace kavil::anomaly
