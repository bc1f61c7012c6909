// Filtration order of edges: a radix sort of the lengths' bits, then the runs
// of near ties ordered by edgeLess as the stable merge sort orders them.
//
// Lengths more than 1e-12 apart are ordered by length, so a run of lengths
// each within 1e-12 of the next (sorted by value) is ordered after the rest
// and before it whatever the merge sort does: every other length is more than
// 1e-12 from all of the run.  Inside a run whose ends tie, edgeLess is a
// total order (larger index first).  A longer run is a chain in which the
// tolerance is not transitive; there the merge sort's result depends on where
// each edge stood, and the run is put through the same steps on the same
// positions: insertion sort within blocks of 16 positions, then merges of
// blocks of 16, 32, ...  The edges outside the run only ever pass all of the
// run or none of it, so leaving them out changes nothing.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "kavil/core/radix_sort.hpp"
#include "kavil/persistence/bounds.hpp"
#include "kavil/persistence/rips/binomial.hpp"
#include "kavil/persistence/rips/rips.hpp"

namespace kavil::persistence {

namespace {

constexpr uint64_t kMergeRun = 16;  // kavil::mergeSort's insertion-sorted blocks

struct Placed {
    H0Edge edge;
    uint32_t position;
};

// The run in the order kavil::mergeSort leaves it: items come sorted by position.
void mergeSortAtPositions(std::vector<Placed>& run) {
    const auto less = [](const Placed& x, const Placed& y) { return edgeLess(x.edge, y.edge); };
    const size_t k = run.size();
    for (size_t start = 0; start < k;) {
        size_t end = start + 1;
        while (end < k && run[end].position / kMergeRun == run[start].position / kMergeRun) ++end;
        for (size_t i = start + 1; i < end; ++i) {
            Placed value = run[i];
            size_t j = i;
            while (j > start && less(value, run[j - 1])) {
                run[j] = run[j - 1];
                --j;
            }
            run[j] = value;
        }
        start = end;
    }
    const uint64_t first = run.front().position, last = run.back().position;
    std::vector<Placed> merged(k);
    for (uint64_t width = kMergeRun; first / width != last / width; width *= 2) {
        // Blocks of `width` positions are contiguous here; each pair of them
        // that shares a block of twice the width is merged.
        for (size_t lo = 0; lo < k;) {
            const uint64_t pair = run[lo].position / (2 * width);
            size_t mid = lo;
            while (mid < k && run[mid].position / width == 2 * pair) ++mid;
            size_t hi = mid;
            while (hi < k && run[hi].position / (2 * width) == pair) ++hi;
            size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi) merged[out++] = less(run[b], run[a]) ? run[b++] : run[a++];
            while (a < mid) merged[out++] = run[a++];
            while (b < hi) merged[out++] = run[b++];
            lo = hi;
        }
        run.swap(merged);
    }
}

void orderRun(std::vector<double>& length, std::vector<uint32_t>& position, size_t first, size_t last,
              const std::function<uint64_t(uint32_t)>& index) {
    std::vector<Placed> run;
    run.reserve(last - first);
    for (size_t r = first; r < last; ++r) run.push_back({{0, 0, index(position[r]), length[r]}, position[r]});
    if (std::fabs(length[last - 1] - length[first]) > kTieTolerance) {
        std::sort(run.begin(), run.end(), [](const Placed& x, const Placed& y) { return x.position < y.position; });
        mergeSortAtPositions(run);
    } else {
        // All tie: larger index first; equal indices keep their input order.
        std::sort(run.begin(), run.end(), [](const Placed& x, const Placed& y) {
            return x.edge.index != y.edge.index ? x.edge.index > y.edge.index : x.position < y.position;
        });
    }
    for (size_t r = first; r < last; ++r) {
        length[r] = run[r - first].edge.length;
        position[r] = run[r - first].position;
    }
}

}  // namespace

std::vector<uint32_t> filtrationOrder(std::vector<double>& length, const std::function<uint64_t(uint32_t)>& index) {
    const size_t m = length.size();
    checkEdgeCount(m);
    if (!std::all_of(length.begin(), length.end(), [](double x) { return std::isfinite(x); }))
        throw std::invalid_argument("edge lengths must be finite");
    std::vector<uint32_t> position(m);
    std::iota(position.begin(), position.end(), 0u);
    radixSort(length, position, [](double x) { return orderedBits(x); });
    for (size_t first = 0; first < m;) {
        size_t last = first + 1;
        while (last < m && !(std::fabs(length[last] - length[last - 1]) > kTieTolerance)) ++last;
        if (last - first > 1) orderRun(length, position, first, last, index);
        first = last;
    }
    return position;
}

EdgeOrder sortedEdges(RadiusGraph graph, double last_length) {
    ensureBinomialTable(graph.n, 2);
    auto lowOf = [&](uint32_t e) {
        const auto row = std::upper_bound(graph.offsets.begin(), graph.offsets.end(), uint64_t{e});
        return static_cast<int32_t>(row - graph.offsets.begin() - 1);
    };
    EdgeOrder edges;
    edges.length = std::move(graph.lengths);
    const std::vector<uint32_t> position =
        filtrationOrder(edges.length, [&](uint32_t e) { return edgeIndex(lowOf(e), graph.neighbours[e]); });
    size_t m = edges.length.size();
    while (m > 0 && edges.length[m - 1] - last_length > kTieTolerance) --m;
    edges.length.resize(m);
    std::vector<int32_t> low(graph.neighbours.size());
    for (int32_t i = 0; i < graph.n; ++i)
        std::fill(low.begin() + static_cast<ptrdiff_t>(graph.offsets[i]),
                  low.begin() + static_cast<ptrdiff_t>(graph.offsets[i + 1]), i);
    edges.ends.resize(m);
    for (size_t r = 0; r < m; ++r) edges.ends[r] = {low[position[r]], graph.neighbours[position[r]]};
    return edges;
}

}  // namespace kavil::persistence
