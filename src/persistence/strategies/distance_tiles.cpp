// Parallel full distance matrices for the blocked strategy.
#include "kavil/persistence/strategies/distance_tiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "kavil/core/checked_math.hpp"
#include "kavil/core/omp_exception.hpp"
#include "kavil/core/omp_team.hpp"
#include "kavil/persistence/bounds.hpp"

namespace kavil::persistence {

namespace {

// At most 2^61 - 1 entries, so the matrix's byte count at eight bytes per double stays below 2^64.
constexpr uint64_t kMaxMatrixEntries = (uint64_t{1} << 61) - 1;

// Zero-filled n x n matrix, or empty when the input is refused.
std::vector<double> emptyMatrixFor(std::span<const double> points, uint64_t dim, uint64_t n) {
    uint64_t entries = 0;
    // The matrix is refused when checkDistanceInput fails, when n * n overflows or when it passes
    // the cap; an empty vector is the only sign of refusal, and n = 0 is refused too, so callers
    // test empty().
    if (!checkDistanceInput(points, dim, n) || __builtin_mul_overflow(n, n, &entries) ||
        entries > kMaxMatrixEntries)
        return {};
    return std::vector<double>(entries, 0.0);
}

// Coordinate operations of the upper triangle, for the team size.
double halfMatrixWork(uint64_t n, uint64_t dim) {
    // Half of n * n * dim; for example n = 1000 and dim = 3 give 1.5e6, which is passed to
    // teamSize.
    return 0.5 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(dim);
}

// Entries (i, j) and (j, i) for j in [from, to), j > i.
void fillRow(const double* x, uint64_t dim, uint64_t n, uint64_t i, uint64_t from, uint64_t to, double* m) {
    const double* xi = x + i * dim;
    // Starting at i + 1 keeps to the upper triangle; each distance goes into both halves, and the
    // diagonal keeps the zeros from emptyMatrixFor.
    for (uint64_t j = std::max(from, i + 1); j < to; ++j) {
        const double* xj = x + j * dim;
        double s = 0.0;
        for (uint64_t c = 0; c < dim; ++c) {
            const double diff = xj[c] - xi[c];
            s += diff * diff;
        }
        const double d = std::sqrt(s);
        m[i * n + j] = d;
        m[j * n + i] = d;
    }
}

}  // namespace

DistancePlan distancePlan(uint64_t n, uint64_t dim, uint64_t hardware_threads) {
    // Bytes of the points plus the full matrix, saturating rather than wrapping on huge inputs.
    const uint64_t bytes = saturatingAdd(saturatingMul(8, saturatingMul(n, dim)), saturatingMul(8, saturatingMul(n, n)));
    DistancePlan plan;
    // Large from 32 MiB: n = 2048 alone gives 8 * 2048 * 2048 = 2^25 bytes of matrix.
    plan.large = bytes >= (uint64_t{1} << 25);
    // Two chunks only for a large problem on more than 16 hardware threads, otherwise one.
    plan.chunks = plan.large && hardware_threads > 16 ? 2 : 1;
    return plan;
}

DistancePlan distancePlan(uint64_t n, uint64_t dim) {
    return distancePlan(n, dim, std::thread::hardware_concurrency());
}

uint64_t distanceTileSize() {
    // 64 * sqrt(170) truncates to 834, the clamp brings it to 512, already a multiple of 16, so
    // the result is 512.
    auto tile = static_cast<uint64_t>(64.0 * std::sqrt(170.0));
    tile = std::clamp<uint64_t>(tile, 16, 512);
    return std::max<uint64_t>(16, tile / 16 * 16);
}

bool checkDistanceInput(std::span<const double> points, uint64_t dim, uint64_t n) {
    uint64_t len = 0;
    // Zero sizes, an overflowing product or a buffer whose length is not exactly n * dim are
    // refused, and then any coordinate that is not finite or exceeds coordinateBound(dim) in
    // magnitude.
    if (dim == 0 || n == 0 || __builtin_mul_overflow(dim, n, &len) || len != points.size()) return false;
    const double bound = coordinateBound(dim);
    return std::all_of(points.begin(), points.end(),
                       [bound](double v) { return std::isfinite(v) && std::fabs(v) <= bound; });
}

std::vector<double> tiledDistanceMatrix(std::span<const double> points, uint64_t dim, uint64_t n, uint64_t tile) {
    std::vector<double> m = emptyMatrixFor(points, dim, n);
    if (m.empty()) return m;
    // A tile of 0 asks for distanceTileSize().
    if (tile == 0) tile = distanceTileSize();
    if (tile < 2) tile = 1;
    // Tiles round up: n = 1000 with tile 512 gives 2, the second holding rows 512 to 999.
    const uint64_t tiles = n / tile + (n % tile != 0 ? 1 : 0);
    const double* x = points.data();
    double* out = m.data();
    const int team = teamSize(tiles, halfMatrixWork(n, dim));
    OmpExceptionCarrier carrier;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    // Row tile t fills the column tiles from t on, and each pair i < j is written only by the
    // iteration that owns row i, so no two threads write the same entry; later tiles have fewer
    // column tiles, hence dynamic scheduling one tile at a time.
    for (uint64_t t = 0; t < tiles; ++t) {
        // The carrier keeps an exception thrown inside the parallel loop, and rethrow() raises it
        // after the loop ends.
        carrier.run([&] {
            const uint64_t row_end = std::min(n, (t + 1) * tile);
            for (uint64_t u = t; u < tiles; ++u) {
                const uint64_t col_end = std::min(n, (u + 1) * tile);
                for (uint64_t i = t * tile; i < row_end; ++i) fillRow(x, dim, n, i, u * tile, col_end, out);
            }
        });
    }
    carrier.rethrow();
    return m;
}

std::vector<double> chunkedDistanceMatrix(std::span<const double> points, uint64_t dim, uint64_t n,
                                          int32_t chunks) {
    std::vector<double> m = emptyMatrixFor(points, dim, n);
    if (m.empty()) return m;
    // Fewer than one chunk counts as one; rows are split in ceiling shares, so n = 10 in 3 chunks
    // gives rows 0-3, 4-7 and 8-9, and a chunk starting at or past n does nothing.
    const uint64_t chunk_count = static_cast<uint64_t>(std::max(chunks, 1));
    const uint64_t rows_per_chunk = (n + chunk_count - 1) / chunk_count;
    const double* x = points.data();
    double* out = m.data();
    const int team = teamSize(chunk_count, halfMatrixWork(n, dim));
    OmpExceptionCarrier carrier;
#pragma omp parallel for schedule(static) num_threads(team)
    for (uint64_t p = 0; p < chunk_count; ++p) {
        carrier.run([&] {
            const uint64_t row_end = std::min(n, (p + 1) * rows_per_chunk);
            for (uint64_t i = p * rows_per_chunk; i < row_end; ++i) fillRow(x, dim, n, i, i + 1, n, out);
        });
    }
    carrier.rethrow();
    return m;
}

std::vector<std::vector<int32_t>> radiusAdjacency(std::span<const double> matrix, uint64_t n, double max_radius) {
    std::vector<std::vector<int32_t>> lists(n);
    for (uint64_t i = 0; i < n; ++i) {
        // Only the upper triangle is read; NaN or infinite entries and those beyond max_radius
        // give no edge, while one at exactly max_radius does.
        for (uint64_t j = i + 1; j < n; ++j) {
            const double d = matrix[i * n + j];
            if (std::isfinite(d) && d <= max_radius) {
                lists[i].push_back(static_cast<int32_t>(j));
                lists[j].push_back(static_cast<int32_t>(i));
            }
        }
    }
    // Every list comes out ascending: smaller neighbours are appended while
    // their own rows run, larger ones afterwards in increasing order.
    return lists;
}

}  // namespace kavil::persistence
