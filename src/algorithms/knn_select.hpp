#pragma once
// Internals of the neighbour search shared by its sources: the per-query
// selection kept in the result rows, the scans that feed a tile of distances
// to it, and the manhattan and cosine tiles (one copy of each per instruction
// set, chosen with the lane width).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kavil/algorithms/distance_lanes.hpp"

namespace kavil::algorithms::knn_detail {

template <typename T>
bool pairLess(T da, uint64_t ia, T db, uint64_t ib) {
    return da < db || (da == db && ia < ib);
}

// The rows of a result hold each query's best pairs so far under the pair
// order: kept sorted when k' is small (an insertion shifts a few entries and
// mispredicts once), as a bounded max-heap otherwise.  bound(q) is the
// largest kept distance once the row is full and +inf before, so
// `d <= bound(q)` lets through every candidate that may enter (ties are
// decided by index inside offer).
template <typename T>
class Selection {
public:
    static constexpr uint64_t kSortedUpTo = 32;

    Selection(T* distances, uint64_t* indices, uint64_t rows, uint64_t k)
        : dist_(distances),
          idx_(indices),
          k_(k),
          sorted_(k <= kSortedUpTo),
          fill_(rows, 0),
          bound_(rows, std::numeric_limits<T>::infinity()) {}

    const T* bounds() const { return bound_.data(); }

    void offer(uint64_t q, T d, uint64_t r) {
        T* hd = dist_ + q * k_;
        uint64_t* hi = idx_ + q * k_;
        uint64_t& count = fill_[q];
        if (sorted_) {
            if (count < k_) {
                insertSorted(hd, hi, count, d, r);
                if (++count == k_) bound_[q] = hd[k_ - 1];
            } else if (pairLess(d, r, hd[k_ - 1], hi[k_ - 1])) {
                insertSorted(hd, hi, k_ - 1, d, r);
                bound_[q] = hd[k_ - 1];
            }
            return;
        }
        if (count < k_) {
            siftUp(hd, hi, count, d, r);
            if (++count == k_) bound_[q] = hd[0];
            return;
        }
        if (!pairLess(d, r, hd[0], hi[0])) return;
        siftDown(hd, hi, k_, d, r);
        bound_[q] = hd[0];
    }

    // Ascending pair order; a heap is sorted in place.
    void finish(uint64_t q) {
        if (sorted_) return;
        T* hd = dist_ + q * k_;
        uint64_t* hi = idx_ + q * k_;
        for (uint64_t end = fill_[q]; end > 1; --end) {
            const T topD = hd[0];
            const uint64_t topI = hi[0];
            siftDown(hd, hi, end - 1, hd[end - 1], hi[end - 1]);
            hd[end - 1] = topD;
            hi[end - 1] = topI;
        }
    }

private:
    // Inserts (d, r) into the sorted entries [0, size), which may grow by one.
    static void insertSorted(T* hd, uint64_t* hi, uint64_t size, T d, uint64_t r) {
        uint64_t pos = size;
        for (; pos > 0 && pairLess(d, r, hd[pos - 1], hi[pos - 1]); --pos) {
            hd[pos] = hd[pos - 1];
            hi[pos] = hi[pos - 1];
        }
        hd[pos] = d;
        hi[pos] = r;
    }

    static void siftUp(T* hd, uint64_t* hi, uint64_t pos, T d, uint64_t r) {
        while (pos > 0) {
            const uint64_t parent = (pos - 1) / 2;
            if (!pairLess(hd[parent], hi[parent], d, r)) break;
            hd[pos] = hd[parent];
            hi[pos] = hi[parent];
            pos = parent;
        }
        hd[pos] = d;
        hi[pos] = r;
    }

    // Puts (d, r) in place of the root of a heap of `size` entries.
    static void siftDown(T* hd, uint64_t* hi, uint64_t size, T d, uint64_t r) {
        uint64_t pos = 0;
        for (;;) {
            uint64_t child = 2 * pos + 1;
            if (child >= size) break;
            if (child + 1 < size && pairLess(hd[child], hi[child], hd[child + 1], hi[child + 1])) ++child;
            if (!pairLess(d, r, hd[child], hi[child])) break;
            hd[pos] = hd[child];
            hi[pos] = hi[child];
            pos = child;
        }
        hd[pos] = d;
        hi[pos] = r;
    }

    T* dist_;
    uint64_t* idx_;
    uint64_t k_;
    bool sorted_;
    std::vector<uint64_t> fill_;
    std::vector<T> bound_;
};

// Range of one block of rows or columns.
struct Block {
    size_t begin;
    size_t count;
};

// Feeding a tile (rows.count x cols.count values, row stride ldo) to the
// selection.  rows: to the rows' queries only, candidate cols.begin + jj for
// column jj (`self` skips the diagonal of a block's tile with itself).  both:
// also, transposed, to the columns' queries.
//
// manhattan and cosine: the lane engine's tile arguments (columns packed by
// the lane engine of the same instruction set), each lane running the pair
// kernel's own sequence, so the values are those of manhattanSumDistance and
// cosineDistance bit for bit.  Cosine takes squared norms (squaredNorm) as
// rowNorms and colNorms.  manhattan returns true when a value is not finite;
// cosine throws as cosineFromSums does.
template <typename T>
struct SimdKernels {
    size_t width;  // columns per panel, the lane engine's of the same instruction set
    void (*rows)(Selection<T>& sel, const T* tile, size_t ldo, Block rows, Block cols, bool self);
    void (*both)(Selection<T>& sel, const T* tile, size_t ldo, Block rows, Block cols);
    bool (*manhattan)(const lanes::TileArgs<T>& args);
    void (*cosine)(const lanes::TileArgs<T>& args);
};

// The kernels for an instruction set (Best, or one the processor lacks: the widest it runs).
template <typename T>
const SimdKernels<T>& simdKernels(lanes::Isa isa);

}  // namespace kavil::algorithms::knn_detail
