// What the reduction of dimensions 1 and up may still take, read when it
// starts and at each dimension, and its tables' growth charged against it.
#include "reduction_guard.hpp"

#include <algorithm>
#include <optional>

#include "bit_rows.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "peak_memory.hpp"

namespace kavil::persistence::detail {

namespace {

thread_local ReductionGuard* active = nullptr;

// What the charged tables leave to what is not charged (a coboundary as it is
// listed, the blocks' own lists, the heap's bookkeeping): a sixteenth of what
// is left, at most 32 MiB.
uint64_t spareOf(uint64_t room) { return std::min(room / 16, kMostSpareBytes); }

// The rows to price where `rows` do not fit: the other rows, bits only where
// their words fit on the stack.
std::optional<RowForm> otherRows(int32_t n, RowForm rows, bool either) {
    if (!either) return std::nullopt;
    if (rows == RowForm::BITS) return RowForm::SORTED;
    if (n > BitRows::kMaxPoints) return std::nullopt;
    return RowForm::BITS;
}

}  // namespace

ReductionGuard::ReductionGuard(int32_t n, int32_t max_dim, uint64_t m, bool collapsing, RowForm rows, bool either)
    : n_(n), rows_(rows), outer_(active) {
    if (max_dim < 1 || n < 3) return;
    priceUpFront(m, collapsing, rows);
    // The other rows where they need less; refused, they name the lesser need.
    const std::optional<RowForm> other = otherRows(n, rows, either);
    if (held_ > room() && other && reductionPeakBytes(n, m, collapsing, *other == RowForm::BITS) < held_) {
        priceUpFront(m, collapsing, *other);
        rows_ = *other;
    }
    if (held_ > room()) throw AllocationRefused(kReductionName, held_, room());
    // The collapse's tables are gone before the reduction's are built.
    tables_ = collapsing ? 0 : reductionTableBytes(n, m, rows_ == RowForm::BITS);
    needed_ = held_;
    active = this;
}

ReductionGuard::~ReductionGuard() {
    if (active == this) active = outer_;
}

void ReductionGuard::priceUpFront(uint64_t m, bool collapsing, RowForm rows) {
    held_ = reductionPeakBytes(n_, m, collapsing, rows == RowForm::BITS);
    // As guardAllocation prices; what is left excludes the edges in order,
    // which are held already.
    reading_ = memoryRoomFor(held_);
    base_ = reading_.left ? edgeOrderBytes(m) : 0;
}

RowForm ReductionGuard::restartOn(uint64_t m, RowForm rows, bool either) {
    if (active != this) return rows;
    tables_ = 0;
    restart();
    uint64_t tables = reductionTableBytes(n_, m, rows == RowForm::BITS);
    const std::optional<RowForm> other = otherRows(n_, rows, either);
    if (other) {
        const uint64_t instead = reductionTableBytes(n_, m, *other == RowForm::BITS);
        if (instead < tables && saturatingAdd(held_, tables) > usableFor(saturatingAdd(held_, tables))) {
            rows = *other;
            tables = instead;
        }
    }
    price(0, tables);
    tables_ = tables;
    rows_ = rows;
    return rows;
}

void ReductionGuard::sortedAgain(uint64_t m) {
    needed_ = 0;
    restartOn(m, RowForm::SORTED, false);
}

void ReductionGuard::restart() {
    if (reading_.left) {
        // A reading that still serves is kept, with all priced since it
        // still held; a new one leaves out what is held now, the rows'
        // tables that live through every dimension included.
        if (!serves(held_)) {
            held_ = 0;
            readAfresh();
        }
        return;
    }
    // A small reduction keeps to the limit as a whole, the rows' tables held
    // within it, unless the process has come under a limit of its own since.
    held_ = tables_;
    reading_ = memoryRoomFor(tables_);
    base_ = 0;
}

void ReductionGuard::readAfresh() {
    reading_ = {memoryAvailableBytes(), true, readingClock()};
    base_ = held_;
}

uint64_t ReductionGuard::usableFor(uint64_t total) {
    // Small reductions without a limit of their own never read /proc; past
    // the threshold, or where the reading no longer serves, what is left is
    // read again.
    if (reading_.left ? !serves(total) : total > kFreshReadBytes) readAfresh();
    return room() - spareOf(room());
}

void ReductionGuard::price(uint64_t freed, uint64_t bytes) {
    const uint64_t total = saturatingAdd(held_, bytes);
    const uint64_t usable = usableFor(total);
    needed_ = std::max(needed_, total);
    if (total > usable) throw AllocationRefused(kReductionName, total, usable, true);
    held_ = total - std::min(total, freed);
}

AllocationFailed ReductionGuard::failure() const { return AllocationFailed::afterPricing(kReductionName, needed_); }

void restartGrowth() {
    if (active != nullptr) active->restart();
}

void priceGrowth(uint64_t freed, uint64_t bytes) {
    if (active != nullptr) active->price(freed, bytes);
}

}  // namespace kavil::persistence::detail
