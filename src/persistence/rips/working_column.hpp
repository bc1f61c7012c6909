#pragma once
// The working column of the coboundary reduction: a heap of cursors over
// coboundaries sorted oldest first (internal, not installed).
//
// Adding a coboundary costs one heap entry, and only the keys read on the
// way to the pivot are ever touched; most of a column's keys never are.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mapped_allocator.hpp"
#include "reduction_guard.hpp"

namespace kavil::persistence::detail {

// A simplex in the order of the reduction: filtration rounded to millionths,
// then combinatorial index.  A smaller rounded filtration is older, and among
// equal ones the larger index is older.
struct Key {
    int64_t f;     // filtration in millionths, rounded
    uint64_t idx;  // combinatorial index
};

inline int64_t roundedFiltration(double f) { return static_cast<int64_t>(f * 1e6 + 0.5); }

inline bool older(const Key& a, const Key& b) { return a.f < b.f || (a.f == b.f && a.idx > b.idx); }
// The same as a function object, which sorts inline where a function pointer would not.
inline constexpr auto olderFirst = [](const Key& a, const Key& b) { return older(a, b); };
inline bool sameKey(const Key& a, const Key& b) { return a.idx == b.idx && a.f == b.f; }

// Keys handed out in runs from blocks that never move, so a run stays where
// it is while later ones are taken.  reset() hands the same blocks out again.
class KeyBlocks {
public:
    Key* take(size_t k) {
        while (at_ < blocks_.size() && used_ + k > blocks_[at_].size()) {
            ++at_;
            used_ = 0;
        }
        if (at_ == blocks_.size()) {
            // Blocks grow, so small problems keep small blocks.
            const size_t last = blocks_.empty() ? kFirstBlock / 2 : blocks_.back().size();
            const size_t size = std::max(k, std::min(2 * last, kLargestBlock));
            priceGrowth(0, size * sizeof(Key));
            blocks_.emplace_back(size);
            used_ = 0;
        }
        Key* run = blocks_[at_].data() + used_;
        used_ += k;
        return run;
    }
    void reset() { at_ = used_ = 0; }
    void release() {
        blocks_.clear();
        blocks_.shrink_to_fit();
        reset();
    }

private:
    static constexpr size_t kFirstBlock = size_t{1} << 10;
    static constexpr size_t kLargestBlock = size_t{1} << 14;
    std::vector<MappedVector<Key>> blocks_;
    size_t at_ = 0, used_ = 0;
};

// The sum over Z/2 of runs of keys, each sorted oldest first without repeats.
// Runs are read in place: they must stay until clear().
class WorkingColumn {
public:
    void clear() {
        heap_.clear();
        pending_ = false;
        spill_.reset();
    }

    void add(const Key* first, const Key* last) {
        if (first == last) return;
        beforePush(heap_);
        heap_.push_back({*first, first, last});
        siftUp(heap_.size() - 1);
    }

    // The oldest key of odd multiplicity, which stays in the column; false
    // when every key cancels.
    bool pivot(Key& out) {
        for (;;) {
            if (heap_.empty() || (pending_ && older(pending_key_, heap_[0].head))) {
                if (!pending_) return false;
                out = pending_key_;
                return true;
            }
            const Key head = heap_[0].head;
            bool odd = false;
            if (pending_ && sameKey(pending_key_, head)) {
                odd = true;
                pending_ = false;
            }
            for (; !heap_.empty() && sameKey(heap_[0].head, head); odd = !odd) advanceTop();
            if (!odd) continue;
            if (pending_) {
                // Older than the pending key, which stays in the column too.
                // (An added column brings its keys older than its pivot in
                // pairs, so this does not happen in the reduction.)
                Key* kept = spill_.take(1);
                *kept = pending_key_;
                add(kept, kept + 1);
            }
            pending_ = true;
            pending_key_ = head;
            out = head;
            return true;
        }
    }

private:
    struct Cursor {
        Key head;  // *pos
        const Key* pos;
        const Key* end;
    };
    static bool before(const Cursor& a, const Cursor& b) { return older(a.head, b.head); }

    void siftUp(size_t i) {
        const Cursor x = heap_[i];
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (!before(x, heap_[parent])) break;
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = x;
    }

    void siftDown(size_t i) {
        const size_t size = heap_.size();
        const Cursor x = heap_[i];
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= size) break;
            if (child + 1 < size && before(heap_[child + 1], heap_[child])) ++child;
            if (!before(heap_[child], x)) break;
            heap_[i] = heap_[child];
            i = child;
        }
        heap_[i] = x;
    }

    void advanceTop() {
        Cursor& top = heap_[0];
        if (++top.pos == top.end) {
            top = heap_.back();
            heap_.pop_back();
        } else {
            top.head = *top.pos;
        }
        if (!heap_.empty()) siftDown(0);
    }

    std::vector<Cursor> heap_;
    // The pivot last returned: read from its run already, still in the column.
    bool pending_ = false;
    Key pending_key_{};
    KeyBlocks spill_;
};

}  // namespace kavil::persistence::detail
