// What the reduction of dimensions 1 and up may still take, read when it
// starts and at each dimension, and its tables' growth charged against it.
#include "reduction_guard.hpp"

#include <algorithm>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "peak_memory.hpp"

namespace kavil::persistence::detail {

namespace {

thread_local ReductionGuard* active = nullptr;

// What the charged tables leave to what is not charged (a coboundary as it is
// listed, the blocks' own lists, the heap's bookkeeping): a sixteenth of what
// is left, at most 32 MiB.
uint64_t spareOf(uint64_t room) { return std::min(room / 16, uint64_t{32} << 20); }

}  // namespace

ReductionGuard::ReductionGuard(int32_t n, int32_t max_dim, uint64_t m, bool collapsing, bool bitRows)
    : n_(n), outer_(active) {
    if (max_dim < 1 || n < 3) return;
    held_ = reductionPeakBytes(n, m, collapsing, bitRows);
    fresh_ = held_ > kFreshReadBytes;
    // As guardAllocation prices, read once; what is left excludes the edges
    // in order, which are held already.
    room_ = roomFor(held_);
    if (fresh_) room_ = saturatingAdd(room_, edgeOrderBytes(m));
    if (held_ > room_) throw AllocationRefused(kReductionName, held_, room_);
    needed_ = held_;
    active = this;
}

ReductionGuard::~ReductionGuard() {
    if (active == this) active = outer_;
}

void ReductionGuard::collapsed(uint64_t kept, bool bitRows) {
    if (active != this) return;
    // The full order and the collapse's tables are gone: what is left is read again.
    restart();
    price(0, reductionTableBytes(n_, kept, bitRows));
}

void ReductionGuard::restart() {
    // A reduction that has needed a fresh reading once reads afresh at each
    // dimension; a small one keeps to the cached limit until it grows.
    held_ = 0;
    room_ = fresh_ ? memoryAvailableBytes() : memoryLimitBytes();
}

void ReductionGuard::price(uint64_t freed, uint64_t bytes) {
    const uint64_t total = saturatingAdd(held_, bytes);
    // Small reductions never read /proc; past the threshold what is left is
    // read once, and what the tables took before is held within it.
    if (!fresh_ && total > kFreshReadBytes) {
        room_ = saturatingAdd(memoryAvailableBytes(), held_);
        fresh_ = true;
    }
    const uint64_t usable = room_ - spareOf(room_);
    needed_ = std::max(needed_, total);
    if (total > usable) throw AllocationRefused(kReductionName, total, usable, true);
    held_ = total - std::min(total, freed);
}

void ReductionGuard::failed() const { throw AllocationFailed(kReductionName, needed_); }

void restartGrowth() {
    if (active != nullptr) active->restart();
}

void priceGrowth(uint64_t freed, uint64_t bytes) {
    if (active != nullptr) active->price(freed, bytes);
}

}  // namespace kavil::persistence::detail
