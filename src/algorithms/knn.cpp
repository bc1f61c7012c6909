// Brute-force neighbour search.
//
// Distances are computed tile by tile (a block of query rows against a block
// of candidate columns) into a per-thread buffer, and each value is first
// compared with its query's current k'-th distance, so selection work is done
// only for the few candidates that can still enter.  Each query's best pairs
// live in its own row of the result (knn_select.hpp).
//
// For a self-search every unordered pair is measured once: the tile (I, J)
// feeds the rows of block I and, transposed, the rows of block J.  A task
// holds both blocks while it runs, so the tasks running at one time touch
// disjoint blocks and no row is shared between threads.  Every kernel gives
// d(a, b) == d(b, a) bit for bit, and the selection keeps the smallest pairs
// under (distance, index) whatever order they arrive in, so the result
// depends neither on the blocking nor on the thread count.  Both searches
// answer Ctrl-C between their tiles (team_signals.hpp).
#include "kavil/algorithms/knn.hpp"

#include <emmintrin.h>  // _mm_pause
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "kavil/algorithms/distance_kernels.hpp"
#include "kavil/core/omp_exception.hpp"
#include "kavil/core/omp_team.hpp"
#include "kavil/core/team_signals.hpp"
#include "knn_select.hpp"

namespace kavil::algorithms {

namespace {

using knn_detail::Block;
using knn_detail::Selection;

inline Block blockAt(size_t b, size_t edge, size_t total) {
    const size_t begin = b * edge;
    return {begin, std::min(edge, total - begin)};
}

// Per-thread buffers of the tiles: the tile (row stride ldo), the packed
// columns and, for cosine, their squared norms in packed order.  Sized by
// the largest tile of the search, not by the tile edge, and never
// zero-filled: every value is written before it is read.
template <typename T>
struct Scratch {
    std::unique_ptr<T[]> tile, packed, colNorms;
    size_t ldo = 0;
};

// Distance tiles in vector lanes, several columns per instruction: euclidean
// from the distance matrix's lane engine (the same bits as
// euclideanDistance), manhattan and cosine from the search's own
// (manhattanSumDistance, cosineDistance).  Cosine takes the squared norms
// of the row and column points.  Where packing would mostly hold padding
// (Kernels::packingWasteful), the tile is filled one pair at a time by the
// same pair kernels instead, with no packing.
template <typename T>
class LaneTiles {
public:
    using Metric = typename KNNComputer<T>::Config::Metric;

    // rowSpan and colSpan: the most rows and columns a tile has.
    LaneTiles(Metric metric, const T* rowPoints, const T* colPoints, size_t dim, size_t rowSpan, size_t colSpan,
              lanes::Isa isa, const T* rowNorms = nullptr, const T* colNorms = nullptr)
        : metric_(metric == Metric::MANHATTAN || metric == Metric::COSINE ? metric : Metric::EUCLIDEAN),
          rows_(rowPoints),
          cols_(colPoints),
          rowNorms_(rowNorms),
          colNorms_(colNorms),
          dim_(dim),
          rowSpan_(rowSpan),
          colSpan_(colSpan),
          k_(lanes::kernels<T>(isa)),
          simd_(knn_detail::simdKernels<T>(isa)),
          pairs_(k_.packingWasteful(colSpan, dim)) {
        if (k_.width != simd_.width) throw std::logic_error("lane widths of the distance tiles differ");
    }

    const knn_detail::SimdKernels<T>& simd() const { return simd_; }

    void reserve(Scratch<T>& s) const {
        s.ldo = pairs_ ? colSpan_ : k_.panelsFor(colSpan_) * k_.width;
        s.tile = std::make_unique_for_overwrite<T[]>(rowSpan_ * s.ldo);
        if (pairs_) return;
        s.packed = std::make_unique_for_overwrite<T[]>(s.ldo * dim_);
        if (metric_ == Metric::COSINE) s.colNorms = std::make_unique_for_overwrite<T[]>(s.ldo);
    }

    void fill(Block rows, Block cols, Scratch<T>& s) const {
        if (pairs_) return fillPairs(rows, cols, s);
        k_.pack(cols_ + cols.begin * dim_, cols.count, dim_, s.packed.get());
        lanes::TileArgs<T> args;
        args.rows = rows_ + rows.begin * dim_;
        args.nr = rows.count;
        args.packed = s.packed.get();
        args.panels = k_.panelsFor(cols.count);
        args.dim = dim_;
        args.out = s.tile.get();
        args.ldo = s.ldo;
        // Padding columns are zero points: finite values against any row.
        if (metric_ == Metric::MANHATTAN) {
            if (simd_.manhattan(args)) throw std::overflow_error("manhattan distance overflowed");
        } else if (metric_ == Metric::COSINE) {
            std::copy_n(colNorms_ + cols.begin, cols.count, s.colNorms.get());
            std::fill(s.colNorms.get() + cols.count, s.colNorms.get() + s.ldo, T(0));
            args.rowNorms = rowNorms_ + rows.begin;
            args.colNorms = s.colNorms.get();
            simd_.cosine(args);
        } else if (k_.tile(lanes::Metric::Euclidean, args)) {
            throw std::overflow_error("euclidean distance overflowed");
        }
    }

private:
    // The pair kernels the lanes reproduce, with the same overflow reports.
    void fillPairs(Block rows, Block cols, Scratch<T>& s) const {
        for (size_t ii = 0; ii < rows.count; ++ii) {
            const T* a = rows_ + (rows.begin + ii) * dim_;
            T* out = s.tile.get() + ii * s.ldo;
            for (size_t jj = 0; jj < cols.count; ++jj)
                out[jj] = knnDistance<T>(a, cols_ + (cols.begin + jj) * dim_, dim_, metric_);
        }
    }

    Metric metric_;
    const T* rows_;
    const T* cols_;
    const T* rowNorms_;
    const T* colNorms_;
    size_t dim_;
    size_t rowSpan_;
    size_t colSpan_;
    const lanes::Kernels<T>& k_;
    const knn_detail::SimdKernels<T>& simd_;
    bool pairs_;
};

// Tile edge, a multiple of 32: small enough that a self-search has about two
// tasks per thread per block, that a tile (up to 1 MiB) stays in L2, and that
// a block of points (up to 256 KiB) does too.
template <typename T>
size_t tileEdge(uint64_t rows, size_t dim, bool parallel) {
    const uint64_t threads = parallel ? static_cast<uint64_t>(std::max(1, omp_get_max_threads())) : 1;
    const uint64_t cap = std::min<uint64_t>(sizeof(T) == 4 ? 512 : 352, (uint64_t(1) << 18) / (sizeof(T) * (dim + 1)));
    const uint64_t edge = (rows / (2 * threads) + 31) / 32 * 32;
    return static_cast<size_t>(std::max<uint64_t>(32, std::min(edge, cap / 32 * 32)));
}

template <typename T>
void sizeResult(typename KNNComputer<T>::Result& result, uint64_t rows, uint64_t k, const char* what) {
    if (k != 0 && rows > std::numeric_limits<uint64_t>::max() / k)
        throw std::invalid_argument(withName(what, " size overflows size_t"));
    const uint64_t count = rows * k;
    if (count > result.distances.max_size() || count > result.indices.max_size())
        throw std::length_error("vector too long");
    result.distances.assign(static_cast<size_t>(count), T(0));
    result.indices.assign(static_cast<size_t>(count), 0);
}

// The tiles of a self-search: every pair of blocks (I <= J) once.  A task
// needs its blocks' rows to itself, so it is taken only when it can hold both
// blocks; any such task may run, and one thread held up (a loaded machine
// deschedules it) blocks only the tasks of its two blocks.  The list follows
// a round-robin tournament (first every block with itself, then rounds in
// which each block meets one other), so neighbouring tasks are disjoint and
// the first few free tasks are usually runnable.
class PairSchedule {
public:
    struct Task {
        size_t index;
        size_t a;
        size_t b;  // b == a: the tile of a block with itself
    };

    explicit PairSchedule(size_t blocks) : claimed_(taskCount(blocks)), busy_(blocks), remaining_(blocks) {
        tasks_.reserve(claimed_.size());
        for (size_t b = 0; b < blocks; ++b) tasks_.push_back({b, b});
        const size_t players = blocks + (blocks & 1);  // an odd count gets a bye each round
        for (size_t t = 0; t + 1 < players; ++t)
            for (size_t s = 0; s < players / 2; ++s) {
                size_t a = t, b = players - 1;
                if (s != 0) {
                    a = (t + s) % (players - 1);
                    b = (t + players - 1 - s) % (players - 1);
                }
                if (a > b) std::swap(a, b);
                if (b < blocks) tasks_.push_back({a, b});
            }
        for (auto& r : remaining_) r.store(blocks, std::memory_order_relaxed);
    }

    static size_t taskCount(size_t blocks) { return blocks * (blocks + 1) / 2; }
    size_t size() const { return tasks_.size(); }

    // Claims a task and its blocks; false once every task is claimed or the
    // search has failed.
    bool next(Task& task, const OmpExceptionCarrier& carrier) {
        for (unsigned spins = 0;; ++spins) {
            if (taken_.load(std::memory_order_relaxed) == tasks_.size() || carrier.failed()) return false;
            size_t i = first_.load(std::memory_order_relaxed);
            while (i < tasks_.size() && claimed_[i].load(std::memory_order_relaxed)) ++i;
            first_.store(i, std::memory_order_relaxed);  // a hint: only claimed tasks lie before it
            for (; i < tasks_.size(); ++i)
                if (!claimed_[i].load(std::memory_order_relaxed) && tryTake(i)) {
                    task = {i, tasks_[i].first, tasks_[i].second};
                    return true;
                }
            if (spins < 64)
                _mm_pause();
            else
                std::this_thread::yield();
        }
    }

    // Counts the task done for its blocks; true when this was `block`'s last.
    bool lastOf(size_t block) { return remaining_[block].fetch_sub(1, std::memory_order_relaxed) == 1; }

    void release(const Task& task) {
        busy_[task.a].store(false, std::memory_order_release);
        if (task.b != task.a) busy_[task.b].store(false, std::memory_order_release);
    }

private:
    bool lock(size_t block) {
        bool expected = false;
        return busy_[block].compare_exchange_strong(expected, true, std::memory_order_acquire);
    }

    bool tryTake(size_t i) {
        const auto [a, b] = tasks_[i];
        if (!lock(a)) return false;
        if (b != a && !lock(b)) {
            busy_[a].store(false, std::memory_order_release);
            return false;
        }
        bool expected = false;
        if (claimed_[i].compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
            taken_.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        release({i, a, b});
        return false;
    }

    std::vector<std::pair<size_t, size_t>> tasks_;
    std::vector<std::atomic<bool>> claimed_;
    std::vector<std::atomic<bool>> busy_;
    std::vector<std::atomic<size_t>> remaining_;  // unfinished tasks of each block
    std::atomic<size_t> first_{0};
    std::atomic<size_t> taken_{0};
};

// Every unordered pair of the n points once; each block's rows are sorted by
// the last task that touches them.
template <typename T, typename Tiles>
void searchSelf(const Tiles& tiles, Selection<T>& sel, uint64_t n, size_t dim, size_t edge, bool parallel) {
    PairSchedule schedule(static_cast<size_t>((n + edge - 1) / edge));
    const int team = teamSize(schedule.size(), 0.5 * double(n) * double(n) * double(dim + 1));
    OmpExceptionCarrier carrier;
    auto finishBlock = [&](size_t b) {
        const Block blk = blockAt(b, edge, n);
        for (size_t ii = 0; ii < blk.count; ++ii) sel.finish(blk.begin + ii);
    };
#pragma omp parallel num_threads(team) if (parallel)
    {
        Scratch<T> scratch;
        carrier.run([&] { tiles.reserve(scratch); });
        PairSchedule::Task task;
        while (schedule.next(task, carrier)) {
            pollTeamSignals(carrier);
            carrier.run([&] {
                const Block rows = blockAt(task.a, edge, n);
                if (task.b != task.a) {
                    const Block cols = blockAt(task.b, edge, n);
                    tiles.fill(rows, cols, scratch);
                    tiles.simd().both(sel, scratch.tile.get(), scratch.ldo, rows, cols);
                    if (schedule.lastOf(task.b)) finishBlock(task.b);
                } else {
                    tiles.fill(rows, rows, scratch);
                    tiles.simd().rows(sel, scratch.tile.get(), scratch.ldo, rows, rows, true);
                }
                if (schedule.lastOf(task.a)) finishBlock(task.a);
            });
            schedule.release(task);
        }
    }
    carrier.rethrow();
}

// Every query block against every reference block.
template <typename T, typename Tiles>
void searchQuery(const Tiles& tiles, Selection<T>& sel, uint64_t nQuery, uint64_t nRef, size_t dim, size_t edge,
                 bool parallel) {
    const size_t queryBlocks = static_cast<size_t>((nQuery + edge - 1) / edge);
    const size_t refBlocks = static_cast<size_t>((nRef + edge - 1) / edge);
    const int team = teamSize(queryBlocks, double(nQuery) * double(nRef) * double(dim + 1));
    OmpExceptionCarrier carrier;
    TeamExit leaving;  // a query block against a large reference set takes long
#pragma omp parallel num_threads(team) if (parallel)
    {
        Scratch<T> scratch;
        carrier.run([&] { tiles.reserve(scratch); });

#pragma omp for schedule(dynamic, 1) nowait
        for (size_t b = 0; b < queryBlocks; ++b)
            carrier.run([&] {
                const Block rows = blockAt(b, edge, nQuery);
                for (size_t c = 0; c < refBlocks; ++c) {
                    pollTeamSignals(carrier);
                    if (carrier.failed()) return;
                    const Block cols = blockAt(c, edge, nRef);
                    tiles.fill(rows, cols, scratch);
                    tiles.simd().rows(sel, scratch.tile.get(), scratch.ldo, rows, cols, false);
                }
                for (size_t ii = 0; ii < rows.count; ++ii) sel.finish(rows.begin + ii);
            });
        leaving.leave(carrier);
    }
    carrier.rethrow();
}

// Squared norms of n points as the cosine kernel sums them (none for the
// other metrics).
template <typename T>
std::vector<T> cosineNorms(typename KNNComputer<T>::Config::Metric metric, const T* points, uint64_t n, size_t dim,
                           bool parallel) {
    if (metric != KNNComputer<T>::Config::Metric::COSINE) return {};
    std::vector<T> norms(static_cast<size_t>(n));
    const int team = teamSize(static_cast<size_t>(n), double(n) * double(dim));
    OmpExceptionCarrier carrier;
#pragma omp parallel for schedule(static) num_threads(team) if (parallel)
    for (uint64_t i = 0; i < n; ++i) carrier.run([&] { norms[i] = squaredNorm(points + i * dim, dim); });
    carrier.rethrow();
    return norms;
}

}  // namespace

template <typename T>
T knnDistance(const T* a, const T* b, size_t dim, typename KNNComputer<T>::Config::Metric metric) {
    using Metric = typename KNNComputer<T>::Config::Metric;
    if (metric == Metric::MANHATTAN) return manhattanSumDistance(a, b, dim);
    if (metric == Metric::COSINE) return cosineDistance(a, b, dim);
    return euclideanDistance(a, b, dim);
}

template <typename T>
typename KNNComputer<T>::Result KNNComputer<T>::compute(std::span<const T> points, uint64_t n_points, uint64_t dim,
                                                        lanes::Isa isa) const {
    validatePointSpan<T>(points, n_points, dim, "points");
    return computeBruteForce(points, n_points, dim, isa);
}

template <typename T>
typename KNNComputer<T>::Result KNNComputer<T>::computeBruteForce(std::span<const T> points, uint64_t n_points,
                                                                  uint64_t dim, lanes::Isa isa) const {
    validatePointSpan<T>(points, n_points, dim, "points");
    Result result;
    result.n_points = n_points;
    if (n_points == 0) return result;
    result.k = std::min<uint64_t>(config_.k, n_points - 1);
    sizeResult<T>(result, n_points, result.k, "KNN result");
    if (result.k == 0) return result;

    Selection<T> sel(result.distances.data(), result.indices.data(), n_points, result.k);
    const size_t d = static_cast<size_t>(dim);
    const size_t edge = tileEdge<T>(n_points, d, config_.use_openmp);
    const bool omp = config_.use_openmp;
    const std::vector<T> norms = cosineNorms(config_.metric, points.data(), n_points, d, omp);
    const size_t span = static_cast<size_t>(std::min<uint64_t>(edge, n_points));
    const LaneTiles<T> tiles(config_.metric, points.data(), points.data(), d, span, span, isa, norms.data(),
                             norms.data());
    searchSelf(tiles, sel, n_points, d, edge, omp);
    return result;
}

template <typename T>
typename KNNComputer<T>::Result KNNComputer<T>::computeQuery(std::span<const T> reference, uint64_t n_ref,
                                                             std::span<const T> queries, uint64_t n_query, uint64_t dim,
                                                             lanes::Isa isa) const {
    validatePointSpan<T>(reference, n_ref, dim, "reference");
    validatePointSpan<T>(queries, n_query, dim, "queries");
    Result result;
    result.n_points = n_query;
    result.k = std::min<uint64_t>(config_.k, n_ref);
    sizeResult<T>(result, n_query, result.k, "KNN query result");
    if (result.k == 0 || n_query == 0) return result;

    Selection<T> sel(result.distances.data(), result.indices.data(), n_query, result.k);
    const size_t d = static_cast<size_t>(dim);
    const size_t edge = tileEdge<T>(n_query, d, config_.use_openmp);
    const bool omp = config_.use_openmp;
    const std::vector<T> queryNorms = cosineNorms(config_.metric, queries.data(), n_query, d, omp);
    const std::vector<T> refNorms = cosineNorms(config_.metric, reference.data(), n_ref, d, omp);
    const LaneTiles<T> tiles(
        config_.metric, queries.data(), reference.data(), d, static_cast<size_t>(std::min<uint64_t>(edge, n_query)),
        static_cast<size_t>(std::min<uint64_t>(edge, n_ref)), isa, queryNorms.data(), refNorms.data());
    searchQuery(tiles, sel, n_query, n_ref, d, edge, omp);
    return result;
}

template class KNNComputer<float>;
template class KNNComputer<double>;
template float knnDistance<float>(const float*, const float*, size_t, KNNComputer<float>::Config::Metric);
template double knnDistance<double>(const double*, const double*, size_t, KNNComputer<double>::Config::Metric);

}  // namespace kavil::algorithms
