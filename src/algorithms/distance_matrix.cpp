// Distance matrices.  The table, manhattan and generic paths share one tiled
// driver: a tile of rows against a tile of columns is computed by the lane
// engine (several columns of a row per register, each lane running the pair
// kernel's exact sequence), then written to its rows and, mirrored, to the
// rows of the transposed tile, so no store is column-strided.  The blocked
// path keeps its own scalar traversal.  Every loop answers Ctrl-C between its
// tiles or rows (team_signals.hpp).
#include "kavil/algorithms/distance_matrix.hpp"

#include <emmintrin.h>
#include <omp.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "kavil/algorithms/distance_kernels.hpp"
#include "kavil/algorithms/point_checks.hpp"
#include "kavil/core/omp_exception.hpp"
#include "kavil/core/omp_team.hpp"
#include "kavil/core/team_signals.hpp"
#include "kavil/vector_ops/vector_ops.hpp"

namespace kavil::algorithms {
namespace {

using lanes::Metric;

const char* metricName(Metric m) {
    switch (m) {
        case Metric::Euclidean: return "euclidean distance";
        case Metric::Manhattan: return "manhattan distance";
        case Metric::Cosine: return "cosine distance";
        case Metric::Chebyshev: return "chebyshev distance";
    }
    return "euclidean distance";
}

template <typename T>
T tableNorm(const T* a, size_t dim) {
    const auto& ops = vector_ops::getVectorOps();
    if constexpr (std::is_same_v<T, float>)
        return ops.normF32(a, dim);
    else
        return ops.normF64(a, dim);
}

// Tile edge: 128 keeps short rows' tiles large enough to amortise packing,
// 64 keeps a long-row tile's packed columns and rows within L2.
template <typename T>
size_t tileEdge(size_t dim) {
    return dim * sizeof(T) <= 512 ? 128 : 64;
}

// The pair kernel each lane metric reproduces, with the lanes' overflow report.
template <typename T>
T pairDistance(Metric metric, const T* a, const T* b, size_t dim) {
    T d = 0;
    switch (metric) {
        case Metric::Euclidean: d = tableEuclideanDistance(a, b, dim); break;
        case Metric::Manhattan: d = tableManhattanDistance(a, b, dim); break;
        case Metric::Cosine: d = tableCosineDistance(a, b, dim); break;
        case Metric::Chebyshev: d = chebyshevDistance(a, b, dim); break;
    }
    return checkFiniteResult(d, metricName(metric));
}

// Per-thread buffers sized by the largest tile of the call (rows x cols),
// not by the tile edge, and never zero-filled: every value is written before
// it is read.
template <typename T>
struct Scratch {
    std::unique_ptr<T[]> packed, tile, colNorms, ownRowNorms, ownColNorms;

    void reserve(const lanes::Kernels<T>& k, Metric metric, size_t rows, size_t cols, size_t dim) {
        const size_t width = k.panelsFor(cols) * k.width;
        packed = std::make_unique_for_overwrite<T[]>(width * dim);
        tile = std::make_unique_for_overwrite<T[]>(rows * width);
        if (metric != Metric::Cosine) return;
        colNorms = std::make_unique_for_overwrite<T[]>(width);
        ownRowNorms = std::make_unique_for_overwrite<T[]>(rows);
        ownColNorms = std::make_unique_for_overwrite<T[]>(cols);
    }

    // Distances of nr rows to nc columns, written to dst (row stride ldd).
    // A tile without padding columns is computed in place; one with padding
    // goes through the scratch tile, of which only the real columns are copied.
    void compute(const lanes::Kernels<T>& k, Metric metric, const T* rows, size_t nr, const T* rowNorms, const T* cols,
                 size_t nc, const T* colNormsIn, size_t dim, T* dst, size_t ldd) {
        const size_t panels = k.panelsFor(nc);
        const size_t width = panels * k.width;
        const bool direct = width == nc;
        k.pack(cols, nc, dim, packed.get());
        if (metric == Metric::Cosine) {
            std::copy(colNormsIn, colNormsIn + nc, colNorms.get());
            std::fill(colNorms.get() + nc, colNorms.get() + width, T(0));
        }
        lanes::TileArgs<T> args;
        args.rows = rows;
        args.nr = nr;
        args.packed = packed.get();
        args.panels = panels;
        args.rowNorms = rowNorms;
        args.colNorms = colNorms.get();
        args.dim = dim;
        args.out = direct ? dst : tile.get();
        args.ldo = direct ? ldd : width;
        // Padding columns are zero points (norm 0 for cosine), so a
        // non-finite value can only come from a real pair.
        if (k.tile(metric, args)) throw std::overflow_error(withName(metricName(metric), " overflowed"));
        if (!direct)
            for (size_t i = 0; i < nr; ++i) std::memcpy(dst + i * ldd, tile.get() + i * width, nc * sizeof(T));
    }
};

// Square blocks moved through registers: 4 x 4 floats or 2 x 2 doubles.
inline void transposeSmall(float* dst, size_t ldd, const float* src, size_t lds) {
    __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(src + lds);
    __m128 r2 = _mm_loadu_ps(src + 2 * lds), r3 = _mm_loadu_ps(src + 3 * lds);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(dst, r0);
    _mm_storeu_ps(dst + ldd, r1);
    _mm_storeu_ps(dst + 2 * ldd, r2);
    _mm_storeu_ps(dst + 3 * ldd, r3);
}
inline void transposeSmall(double* dst, size_t ldd, const double* src, size_t lds) {
    const __m128d r0 = _mm_loadu_pd(src), r1 = _mm_loadu_pd(src + lds);
    _mm_storeu_pd(dst, _mm_unpacklo_pd(r0, r1));
    _mm_storeu_pd(dst + ldd, _mm_unpackhi_pd(r0, r1));
}

// dst[j * ldd + i] = src[i * lds + j] for an nr x nc block: the mirrored
// half is written row by row instead of by column-strided stores.
template <typename T>
void transposeInto(T* dst, size_t ldd, const T* src, size_t lds, size_t nr, size_t nc) {
    constexpr size_t q = 16 / sizeof(T);
    const size_t fullR = nr - nr % q, fullC = nc - nc % q;
    for (size_t i = 0; i < fullR; i += q)
        for (size_t j = 0; j < fullC; j += q) transposeSmall(dst + j * ldd + i, ldd, src + i * lds + j, lds);
    for (size_t j = fullC; j < nc; ++j)
        for (size_t i = 0; i < nr; ++i) dst[j * ldd + i] = src[i * lds + j];
    for (size_t j = 0; j < fullC; ++j)
        for (size_t i = fullR; i < nr; ++i) dst[j * ldd + i] = src[i * lds + j];
}

// Cosine norms of a point set by blocks of `edge` points, computed inside the
// tiles' dynamic schedule by the first thread that needs each block, so no
// thread waits at a barrier for another (one that lost its core for a
// scheduler tick would hold the whole team).  A block not yet published is
// computed into the caller's own buffer; the first to finish publishes it for
// the rest.  Every copy comes from the same kernel, so the bits never depend
// on which thread computed them.
template <typename T>
class BlockNorms {
public:
    BlockNorms(const T* x, size_t n, size_t dim, size_t edge)
        : x_(x),
          n_(n),
          dim_(dim),
          edge_(edge),
          norms_(std::make_unique_for_overwrite<T[]>(n)),
          state_(std::make_unique<std::atomic<uint8_t>[]>((n + edge - 1) / edge)) {}

    // Norms of the points from b * edge on; `own` holds at least edge values.
    const T* block(size_t b, T* own) {
        const size_t i0 = b * edge_;
        if (state_[b].load(std::memory_order_acquire) == kPublished) return norms_.get() + i0;
        const size_t count = std::min(edge_, n_ - i0);
        for (size_t i = 0; i < count; ++i) own[i] = tableNorm(x_ + (i0 + i) * dim_, dim_);
        uint8_t expected = kAbsent;
        if (state_[b].compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
            std::copy(own, own + count, norms_.get() + i0);
            state_[b].store(kPublished, std::memory_order_release);
        }
        return own;
    }

private:
    static constexpr uint8_t kAbsent = 0, kWriting = 1, kPublished = 2;
    const T* x_;
    size_t n_, dim_, edge_;
    std::unique_ptr<T[]> norms_;
    std::unique_ptr<std::atomic<uint8_t>[]> state_;
};

// Full symmetric matrix of a few points, one pair at a time: row i writes
// (i, j) and (j, i) for j > i, and its exact 0 on the diagonal.
template <typename T>
void fillSymmetricPairs(Metric metric, const T* x, size_t n, size_t dim, T* out, bool useOpenmp) {
    const int team = teamSize(n, 0.5 * double(n) * double(n) * double(dim + 1));
    OmpExceptionCarrier carrier;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (useOpenmp)
    for (size_t i = 0; i < n; ++i) {
        pollTeamSignals(carrier);
        carrier.run([&] {
            out[i * n + i] = T(0);
            for (size_t j = i + 1; j < n; ++j)
                out[i * n + j] = out[j * n + i] = pairDistance(metric, x + i * dim, x + j * dim, dim);
        });
    }
    carrier.rethrow();
}

// n_a x n_b matrix against a few points, one pair at a time.
template <typename T>
void fillRectanglePairs(Metric metric, const T* a, size_t na, const T* b, size_t nb, size_t dim, T* out,
                        bool useOpenmp) {
    const int team = teamSize(na, double(na) * double(nb) * double(dim + 1));
    OmpExceptionCarrier carrier;
#pragma omp parallel for schedule(static) num_threads(team) if (useOpenmp)
    for (size_t i = 0; i < na; ++i) {
        pollTeamSignals(carrier);
        carrier.run([&] {
            for (size_t j = 0; j < nb; ++j) out[i * nb + j] = pairDistance(metric, a + i * dim, b + j * dim, dim);
        });
    }
    carrier.rethrow();
}

// Full symmetric matrix: tiles on and above the diagonal, each written to
// (i, j) and mirrored to (j, i); the diagonal is an exact 0.
template <typename T>
void fillSymmetric(Metric metric, const T* x, size_t n, size_t dim, T* out, bool useOpenmp, lanes::Isa isa) {
    if (n == 0) return;
    const auto& k = lanes::kernels<T>(isa);
    const size_t edge = tileEdge<T>(dim);
    const size_t span = std::min(edge, n);  // rows and columns of the largest tile
    if (k.packingWasteful(span, dim)) return fillSymmetricPairs(metric, x, n, dim, out, useOpenmp);
    const size_t nt = (n + edge - 1) / edge;
    std::vector<std::pair<size_t, size_t>> tiles;
    tiles.reserve(nt * (nt + 1) / 2);
    for (size_t bi = 0; bi < nt; ++bi)
        for (size_t bj = bi; bj < nt; ++bj) tiles.emplace_back(bi, bj);
    std::optional<BlockNorms<T>> norms;
    if (metric == Metric::Cosine) norms.emplace(x, n, dim, edge);
    const int team = teamSize(tiles.size(), 0.5 * double(n) * double(n) * double(dim + 1));

    OmpExceptionCarrier carrier;
#pragma omp parallel num_threads(team) if (useOpenmp)
    {
        Scratch<T> s;
        carrier.run([&] { s.reserve(k, metric, span, span, dim); });
#pragma omp for schedule(dynamic, 1) nowait
        for (size_t t = 0; t < tiles.size(); ++t) {
            pollTeamSignals(carrier);
            carrier.run([&] {
                const auto [bi, bj] = tiles[t];
                const size_t i0 = bi * edge, j0 = bj * edge;
                const size_t nr = std::min(edge, n - i0), nc = std::min(edge, n - j0);
                const T *rn = nullptr, *cn = nullptr;
                if (norms) {
                    rn = norms->block(bi, s.ownRowNorms.get());
                    cn = bi == bj ? rn : norms->block(bj, s.ownColNorms.get());
                }
                T* block = out + i0 * n + j0;
                s.compute(k, metric, x + i0 * dim, nr, rn, x + j0 * dim, nc, cn, dim, block, n);
                if (i0 == j0) {
                    // d(j, i) was computed from the swapped pair, which gives
                    // the same bits; only the diagonal needs its exact 0.
                    for (size_t i = 0; i < nr; ++i) out[(i0 + i) * n + i0 + i] = T(0);
                    return;
                }
                transposeInto(out + j0 * n + i0, n, block, n, nr, nc);
            });
        }
    }
    carrier.rethrow();
}

// n_a x n_b matrix between two sets.
template <typename T>
void fillRectangle(Metric metric, const T* a, size_t na, const T* b, size_t nb, size_t dim, T* out, bool useOpenmp,
                   lanes::Isa isa) {
    if (na == 0 || nb == 0) return;
    const auto& k = lanes::kernels<T>(isa);
    const size_t edge = tileEdge<T>(dim);
    const size_t rowSpan = std::min(edge, na), colSpan = std::min(edge, nb);
    if (k.packingWasteful(colSpan, dim)) return fillRectanglePairs(metric, a, na, b, nb, dim, out, useOpenmp);
    const size_t ta = (na + edge - 1) / edge, tb = (nb + edge - 1) / edge;
    const size_t count = ta * tb;
    std::optional<BlockNorms<T>> normsA, normsB;
    if (metric == Metric::Cosine) {
        normsA.emplace(a, na, dim, edge);
        normsB.emplace(b, nb, dim, edge);
    }
    const int team = teamSize(count, double(na) * double(nb) * double(dim + 1));

    OmpExceptionCarrier carrier;
#pragma omp parallel num_threads(team) if (useOpenmp)
    {
        Scratch<T> s;
        carrier.run([&] { s.reserve(k, metric, rowSpan, colSpan, dim); });
#pragma omp for schedule(dynamic, 1) nowait
        for (size_t t = 0; t < count; ++t) {
            pollTeamSignals(carrier);
            carrier.run([&] {
                const size_t bi = t / tb, bj = t % tb;
                const size_t i0 = bi * edge, j0 = bj * edge;
                const size_t nr = std::min(edge, na - i0), nc = std::min(edge, nb - j0);
                const T* rn = normsA ? normsA->block(bi, s.ownRowNorms.get()) : nullptr;
                const T* cn = normsB ? normsB->block(bj, s.ownColNorms.get()) : nullptr;
                s.compute(k, metric, a + i0 * dim, nr, rn, b + j0 * dim, nc, cn, dim, out + i0 * nb + j0, nb);
            });
        }
    }
    carrier.rethrow();
}

// Scalar euclidean over B x B tiles of the upper triangle, one parallel
// region per tile pair, row tile by row tile.
template <typename T>
void fillBlocked(const T* x, size_t n, size_t dim, size_t edge, T* out, bool useOpenmp) {
    for (size_t r0 = 0; r0 < n; r0 += edge) {
        const size_t r1 = std::min(r0 + edge, n);
        for (size_t c0 = r0; c0 < n; c0 += edge) {
            const size_t c1 = c0 + std::min(edge, n - c0);
            const int team = teamSize(r1 - r0, double(r1 - r0) * double(c1 - c0) * double(dim + 1));
            OmpExceptionCarrier carrier;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (useOpenmp)
            for (size_t r = r0; r < r1; ++r) {
                pollTeamSignals(carrier);
                carrier.run([&] {
                    const T* xr = x + r * dim;
                    for (size_t j = std::max(c0, r); j < c1; ++j) {
                        const T d = euclideanDistance(xr, x + j * dim, dim);
                        out[r * n + j] = d;
                        if (j != r) out[j * n + r] = d;
                    }
                });
            }
            carrier.rethrow();
        }
    }
}

template <typename T>
std::span<const T> firstValues(std::span<const T> span, size_t rows, size_t dim) {
    return span.first(static_cast<size_t>(rows * dim));
}

}  // namespace

template <typename T>
typename DistanceMatrixComputer<T>::Path DistanceMatrixComputer<T>::selectPath(size_t n) const {
    switch (config_.metric) {
        case Metric::EUCLIDEAN:
            if (!config_.use_simd && config_.block_size > 0 && config_.block_size < n) return Path::Blocked;
            return Path::Table;
        case Metric::MANHATTAN: return Path::Manhattan;
        case Metric::COSINE:
        case Metric::CHEBYSHEV: return Path::Generic;
    }
    return Path::Table;  // values outside the enum compute euclidean distances
}

template <typename T>
void DistanceMatrixComputer<T>::run(Path path, std::span<const T> points, size_t n, size_t dim,
                                    const OutputAllocator& allocate, lanes::Isa isa) const {
    validatePointSpan<T>(points, n, dim, "points");
    const uint64_t count = checkedSquare(n, "distance matrix");
    checkVectorLength<T>(count);
    T* out = allocate(static_cast<size_t>(count));
    const T* x = firstValues(points, n, dim).data();
    const bool omp = config_.use_openmp;
    switch (path) {
        case Path::Table: fillSymmetric(lanes::Metric::Euclidean, x, n, dim, out, omp, isa); break;
        case Path::Blocked: fillBlocked(x, n, dim, static_cast<size_t>(config_.block_size), out, omp); break;
        case Path::Manhattan: fillSymmetric(lanes::Metric::Manhattan, x, n, dim, out, omp, isa); break;
        case Path::Generic:
            fillSymmetric(config_.metric == Metric::COSINE ? lanes::Metric::Cosine : lanes::Metric::Chebyshev, x, n,
                          dim, out, omp, isa);
            break;
    }
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::runToVector(Path path, std::span<const T> points, size_t n,
                                                      size_t dim) const {
    std::vector<T> result;
    run(
        path, points, n, dim,
        [&result](size_t count) {
            result.assign(count, T(0));
            return result.data();
        },
        lanes::Isa::Best);
    return result;
}

template <typename T>
void DistanceMatrixComputer<T>::computeInto(std::span<const T> points, size_t n_points, size_t dim,
                                            const OutputAllocator& allocate, lanes::Isa isa) const {
    run(selectPath(n_points), points, n_points, dim, allocate, isa);
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::compute(std::span<const T> points, size_t n_points, size_t dim) const {
    return runToVector(selectPath(n_points), points, n_points, dim);
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::computeEuclidean(std::span<const T> points, size_t n, size_t dim) const {
    return runToVector(Path::Table, points, n, dim);
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::computeBlockedEuclidean(std::span<const T> points, size_t n,
                                                                  size_t dim) const {
    if (config_.block_size == 0) return runToVector(Path::Table, points, n, dim);
    return runToVector(Path::Blocked, points, n, dim);
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::computeManhattan(std::span<const T> points, size_t n, size_t dim) const {
    return runToVector(Path::Manhattan, points, n, dim);
}

template <typename T>
void DistanceMatrixComputer<T>::computePairwiseInto(std::span<const T> set_a, size_t n_a, std::span<const T> set_b,
                                                    size_t n_b, size_t dim, const OutputAllocator& allocate,
                                                    lanes::Isa isa) const {
    validatePointSpan<T>(set_a, n_a, dim, "set_a");
    validatePointSpan<T>(set_b, n_b, dim, "set_b");
    if (n_b != 0 && n_a > std::numeric_limits<uint64_t>::max() / n_b)
        throw std::invalid_argument("pairwise distance matrix size overflows size_t");
    const uint64_t count = static_cast<uint64_t>(n_a) * n_b;
    checkVectorLength<T>(count);
    T* out = allocate(static_cast<size_t>(count));
    lanes::Metric metric = lanes::Metric::Euclidean;  // also for values outside the enum
    switch (config_.metric) {
        case Metric::EUCLIDEAN: metric = lanes::Metric::Euclidean; break;
        case Metric::MANHATTAN: metric = lanes::Metric::Manhattan; break;
        case Metric::COSINE: metric = lanes::Metric::Cosine; break;
        case Metric::CHEBYSHEV: metric = lanes::Metric::Chebyshev; break;
    }
    fillRectangle(metric, firstValues(set_a, n_a, dim).data(), n_a, firstValues(set_b, n_b, dim).data(), n_b, dim, out,
                  config_.use_openmp, isa);
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::computePairwise(std::span<const T> set_a, size_t n_a,
                                                          std::span<const T> set_b, size_t n_b, size_t dim) const {
    std::vector<T> result;
    computePairwiseInto(set_a, n_a, set_b, n_b, dim, [&result](size_t count) {
        result.assign(count, T(0));
        return result.data();
    });
    return result;
}

template class DistanceMatrixComputer<float>;
template class DistanceMatrixComputer<double>;

}  // namespace kavil::algorithms
