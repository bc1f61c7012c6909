#pragma once
// The reduction of dimensions 1 and up watched as it runs (internal to the
// Rips sources): the tables that grow with the data priced before each
// growth, and its loops' poll for a pending signal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/persistence/rips/rips.hpp"

namespace kavil::persistence::detail {

// For the length of one reduction on the calling thread, so that the tables
// deep inside it reach it without being handed it: what is left for the
// reduction and what its tables have taken since that was read.  Constructed
// before dimensions 1 and up allocate, it refuses at once what
// reductionPeakBytes says cannot fit on `rows`, or, where `either`, on both
// rows: where only the other rows fit it prices those, and a refusal names
// the rows that need less.  Nothing for max_dim 0 or fewer than three
// points.  A charge that would leave less than a sixteenth of what is left
// (at most 32 MiB) for what is not charged is refused too.
class ReductionGuard {
public:
    ReductionGuard(int32_t n, int32_t max_dim, uint64_t m, bool collapsing, RowForm rows, bool either);
    ~ReductionGuard();
    ReductionGuard(const ReductionGuard&) = delete;
    ReductionGuard& operator=(const ReductionGuard&) = delete;

    // The rows the tables are priced on.
    RowForm rows() const { return rows_; }

    // The reduction starts on `m` edges, the tables before it gone (what the
    // collapse kept, once its tables are freed, or the same edges again once
    // bit rows were refused): what is left is read again and the tables for
    // them priced, on `rows` or, as the constructor chooses, the other rows.
    // Returns the rows priced.
    RowForm restartOn(uint64_t m, RowForm rows, bool either);

    // Bit rows were refused on `m` edges and are gone with all they took:
    // the same edges again on sorted rows, priced as a reduction of their own.
    void sortedAgain(uint64_t m);

    // restartGrowth and priceGrowth, while this guard is the thread's.
    void restart();
    void price(uint64_t freed, uint64_t bytes);

    // run(): should the heap refuse what the guard let through, the
    // std::bad_alloc becomes an AllocationFailed naming the reduction and
    // the most its tables had been priced at, which the work needed more than.
    template <typename Run>
    void naming(Run&& run) const {
        failingAs(std::forward<Run>(run), [&] { return failure(); });
    }

private:
    int32_t n_;
    RowForm rows_;
    AllocationFailed failure() const;

    // The up-front price of the reduction on `rows`: held_ and the reading for it.
    void priceUpFront(uint64_t m, bool collapsing, RowForm rows);
    // What is left, read now: all the process holds, held_ included, is out of it.
    void readAfresh();
    // The reading and what was held at it: what the tables may take in all.
    uint64_t room() const noexcept { return saturatingAdd(reading_.bytes, base_); }
    // Whether the reading still serves the tables at `total` bytes in all.
    bool serves(uint64_t total) const noexcept {
        return readingServes(reading_.readAt, reading_.bytes, total - std::min(total, base_));
    }
    // What the tables may take in all to reach `total` bytes, read afresh
    // where the reading no longer serves them.
    uint64_t usableFor(uint64_t total);

    // What was left at the last reading (reading_.left: the reduction keeps
    // to such readings from then on), or the limit as a whole, which costs
    // nothing, for a small reduction without a limit of its own.
    MemoryRoom reading_{0, false, 0};
    uint64_t base_ = 0;    // what the tables held at that reading, out of it already
    uint64_t held_ = 0;    // what the tables have taken
    uint64_t needed_ = 0;  // the most a price came to
    uint64_t tables_ = 0;  // the rows' tables, held for every dimension
    ReductionGuard* outer_;
};

// A new dimension starts, the tables of the one before released: what is
// left is read again.  Nothing outside a ReductionGuard.
void restartGrowth();

// Before a block of `bytes` is allocated in place of one of `freed` bytes
// (freed once its contents are copied): refused, naming the reduction, when
// the tables would grow past what is left.  Nothing outside a ReductionGuard.
void priceGrowth(uint64_t freed, uint64_t bytes);

// Before v.reserve(count).
template <typename T>
void beforeReserve(const std::vector<T>& v, size_t count) {
    if (count > v.capacity()) priceGrowth(v.capacity() * sizeof(T), count * sizeof(T));
}

// Before a push onto v, which doubles its room when it is full.
template <typename T>
void beforePush(const std::vector<T>& v) {
    if (v.size() == v.capacity()) [[unlikely]]
        priceGrowth(v.capacity() * sizeof(T), std::max<size_t>(2 * v.capacity(), 1) * sizeof(T));
}

// The reduction's poll for signals, a SignalPoll of this many units of work
// (a column and its additions): about a millisecond between two questions.
inline constexpr uint64_t kReductionPollWork = uint64_t{1} << 16;

// In a loop of cheap steps (an edge walked, a simplex's cofacets listed),
// step i asks for signals when it is a multiple of 4096.
inline void pollSignalsAt(uint64_t i) {
    if ((i & 4095) == 0) checkSignals();
}

}  // namespace kavil::persistence::detail
