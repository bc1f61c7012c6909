// Small dense path: neighbour rows of at most 64 entries in per-thread fixed
// tables, distances accumulated with fused multiply-add.
#include <algorithm>
#include <cmath>
#include <utility>

#include "kavil/persistence/rips/rips.hpp"

namespace kavil::persistence {

namespace {

// Each vertex's row has this many slots in the tables, and a row's count never passes 64, so the
// uint8_t counts below hold it.
constexpr int32_t kMaxNeighbours = 64;

// Fixed tables, kept per thread rather than on the call stack (about 0.9 MiB).
struct SmallDenseTables {
    std::vector<double> coords = std::vector<double>(kSmallDenseMaxPoints * kSmallDenseMaxDim);
    std::vector<int32_t> neighbours = std::vector<int32_t>(kSmallDenseMaxPoints * kMaxNeighbours);
    std::vector<double> lengths = std::vector<double>(kSmallDenseMaxPoints * kMaxNeighbours);
    std::vector<uint8_t> counts = std::vector<uint8_t>(kSmallDenseMaxPoints);
};

// One set of tables per thread, built on first use in that thread and reused by each later call
// there, so calls on different threads never share rows.
SmallDenseTables& tables() {
    thread_local SmallDenseTables t;
    return t;
}

}  // namespace

std::optional<RadiusGraph> smallDenseGraph(const double* coords, uint64_t dim, int32_t n, double max_radius) {
    if (n > kSmallDenseMaxPoints || dim > kSmallDenseMaxDim) return std::nullopt;
    SmallDenseTables& t = tables();
    std::copy(coords, coords + static_cast<size_t>(n) * dim, t.coords.begin());
    // Only the first n counts are reset; the neighbour and length slots are not cleared, because
    // reads stop at each row's count.
    std::fill(t.counts.begin(), t.counts.begin() + n, 0);
    const double* x = t.coords.data();
    // Each pair i < j is visited once, and its distance is the square root of the summed squared
    // coordinate differences.
    for (int32_t i = 0; i + 1 < n; ++i) {
        for (int32_t j = i + 1; j < n; ++j) {
            double acc = 0.0;
            for (uint64_t c = 0; c < dim; ++c) {
                const double diff = x[i * dim + c] - x[j * dim + c];
                acc = std::fma(diff, diff, acc);
            }
            const double d = std::sqrt(acc);
            // A non-finite distance or one beyond the radius makes no edge; an edge at exactly
            // max_radius is kept.
            if (!std::isfinite(d) || d > max_radius) continue;
            // A 65th neighbour for either end abandons the whole graph rather than truncating a
            // row.
            if (t.counts[i] >= kMaxNeighbours || t.counts[j] >= kMaxNeighbours) return std::nullopt;
            t.neighbours[i * kMaxNeighbours + t.counts[i]] = j;
            t.lengths[i * kMaxNeighbours + t.counts[i]++] = d;
            t.neighbours[j * kMaxNeighbours + t.counts[j]] = i;
            t.lengths[j * kMaxNeighbours + t.counts[j]++] = d;
        }
    }
    RadiusGraph g;
    g.n = n;
    g.offsets.assign(static_cast<size_t>(n) + 1, 0);
    // g keeps each edge once, in the row of its smaller end, with offsets[v + 1] as the running
    // total; for three mutually close points the rows 0: [1, 2], 1: [0, 2], 2: [0, 1] give
    // neighbours 2, 1, 2 and offsets 0, 2, 3, 3.
    for (int32_t v = 0; v < n; ++v) {
        // Row v holds its smaller neighbours first, then the larger ones, each
        // increasing: the larger ones reversed are the graph's row.
        const int32_t* row = t.neighbours.data() + v * kMaxNeighbours;
        const double* lengths = t.lengths.data() + v * kMaxNeighbours;
        // Walking down from the last slot stops at the first neighbour not above v, so only the
        // larger neighbours are copied, in decreasing order.
        for (int32_t e = t.counts[v]; e-- > 0 && row[e] > v;) {
            g.neighbours.push_back(row[e]);
            g.lengths.push_back(lengths[e]);
        }
        g.offsets[v + 1] = g.neighbours.size();
    }
    return g;
}

std::vector<PersistencePair> smallDenseRipsPersistence(std::span<const double> points, uint64_t dim,
                                                       const PersistenceComputeConfig& config) {
    // Refused input throws before any table is touched.
    if (const char* cause = inputGuardFailure(points, dim, config)) throw RipsInputRefused(cause);
    const auto n = static_cast<int32_t>(points.size() / dim);
    // Clouds beyond the tables' limits go to the standard strategy with the rest of the
    // configuration unchanged.
    if (n > kSmallDenseMaxPoints || dim > kSmallDenseMaxDim) {
        PersistenceComputeConfig standard = config;
        standard.strategy = static_cast<int32_t>(ComputeStrategy::STANDARD);
        return selectPersistenceStrategy(points, dim, standard);
    }
    std::optional<RadiusGraph> graph = smallDenseGraph(points.data(), dim, n, config.max_radius);
    if (!graph) {
        // A vertex with more than 64 neighbours: the standard path starts over.
        PersistenceComputeConfig standard = config;
        standard.strategy = static_cast<int32_t>(ComputeStrategy::STANDARD);
        return selectPersistenceStrategy(points, dim, standard);
    }
    // The graph is moved into the reduction, which takes max_dim as an int32_t; its pairs are then
    // finished against the same max_dim.
    ReductionResult reduced = ripsReduction(std::move(*graph), static_cast<int32_t>(config.max_dim), config.max_radius);
    return finishPairs(std::move(reduced.pairs), config.max_dim);
}

}  // namespace kavil::persistence
