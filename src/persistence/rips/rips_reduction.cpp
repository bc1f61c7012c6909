// Vietoris-Rips reduction: dimension 0 by union-find over the sorted edges.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/persistence/bounds.hpp"
#include "kavil/persistence/rips/binomial.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "peak_memory.hpp"
#include "reduction_guard.hpp"
#include "rips_internal.hpp"

namespace kavil::persistence {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

// The higher dimensions name simplices by 64-bit indices and order them by
// filtration values rounded to millionths in 64 bits; refuse what they cannot hold.
void checkKeyLimits(int32_t n, int32_t top, double longest_edge) {
    if (longest_edge > kMaxKeyFiltration)
        throw RipsInputRefused("edge lengths above 9.2e12 do not fit the rounded filtration key");
    // Indices of simplices up to top + 2 vertices must fit; C(n, k) peaks at k = n / 2.
    if (binomial(n, std::min(top + 2, n / 2)) == kBinomialOverflow || top + 2 > 64)
        throw RipsInputRefused("too many points for 64-bit simplex indices at this max_dim");
}

// The pairs of dimensions 1..top on bit rows, or nothing where those were
// refused.  Found apart from the pairs before them, so that a refused run
// gives back all it took: their block, grown last, would keep the heap below
// it mapped.
std::optional<std::vector<PersistencePair>> onBitRows(int32_t n, const EdgeOrder& edges,
                                                      const std::vector<uint8_t>& merging, int32_t top) {
    std::vector<PersistencePair> found;
    try {
        detail::reduceHigherDimensions(n, edges, merging, top, found, RowForm::BITS);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return found;
}

// Dimensions 1..top of `edges` on rows of `form`.  Bit rows refused as their
// tables grow, where the rows were not given (`either`), are freed with all
// they found, and the dimensions run again on sorted rows, which hold no
// n x n matrices: only their refusal reaches the caller.
void reduceOnRowsThatFit(detail::ReductionGuard& guard, int32_t n, const EdgeOrder& edges,
                         const std::vector<uint8_t>& merging, int32_t top, std::vector<PersistencePair>& pairs,
                         RowForm form, bool either) {
    if (form == RowForm::BITS && either) {
        if (const auto found = onBitRows(n, edges, merging, top)) {
            pairs.insert(pairs.end(), found->begin(), found->end());
            return;
        }
        guard.sortedAgain(edges.size());
        form = RowForm::SORTED;
    }
    detail::reduceHigherDimensions(n, edges, merging, top, pairs, form);
}
}  // namespace

int32_t findRoot(std::vector<int32_t>& parent, int32_t v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

std::vector<uint8_t> detail::mergingEdges(int32_t n, const EdgeOrder& edges, std::vector<PersistencePair>* pairs) {
    std::vector<int32_t> parent(static_cast<size_t>(n));
    std::vector<uint8_t> dead(static_cast<size_t>(n), 0);
    for (int32_t v = 0; v < n; ++v) parent[v] = v;
    std::vector<uint8_t> merging(edges.size(), 0);
    for (size_t r = 0; r < edges.size(); ++r) {
        const int32_t a = findRoot(parent, edges.ends[r].lo), b = findRoot(parent, edges.ends[r].hi);
        if (a == b) continue;
        // The class of the root with the larger vertex number dies.
        const int32_t big = std::max(a, b), small = std::min(a, b);
        if (pairs != nullptr && edges.length[r] > 0.0) pairs->push_back({0.0, edges.length[r], 0, -1, -1});
        parent[big] = small;
        dead[big] = 1;
        merging[r] = 1;
    }
    if (pairs != nullptr)
        for (int32_t v = 0; v < n; ++v)
            if (!dead[v] && parent[v] == v) pairs->push_back({0.0, kInf, 0, -1, -1});
    return merging;
}

ReductionResult ripsReduction(RadiusGraph graph, int32_t max_dim, double max_radius, EdgeCollapse collapse,
                              std::optional<RowForm> rows) {
    const int32_t n = graph.n;
    ReductionResult result;
    if (n <= 0) return result;
    ensureBinomialTable(n, 2);

    // Edges in the order of the filtration; the same order decides which edges
    // merge components here and which edges the higher dimensions reduce.
    // Past the enclosing radius the complex is a cone: every class but one
    // component has died, and the edges that follow change nothing.
    dropEdgesAbove(graph, max_radius);
    const double enclosing = enclosingRadius(graph);
    // Dimensions above n - 2 have no classes: a d-cycle needs d + 2 vertices.
    const int64_t top = std::min<int64_t>(max_dim, static_cast<int64_t>(n) - 2);
    // The rows given, or those the cost model prefers, decide the collapse
    // rule and are priced first.  Unless they were given, the guard may then
    // take the other rows where only those fit, and bit rows refused as they
    // grow give way to sorted ones: the collapse may have been decided on
    // rows the reduction does not run on, which costs time, not pairs.
    const detail::RowCosts costs(graph, enclosing, rows ? 0 : static_cast<int32_t>(top));
    const RowForm form = rows ? *rows : costs.form();
    const bool collapsing = detail::collapseRuns(graph, enclosing, max_dim, collapse, form);
    // The sort was priced with the graph.
    const uint64_t sorting = detail::graphPeakBytes(static_cast<uint64_t>(n), graph.edgeCount(), 0);
    EdgeOrder edges =
        allocatingFor(detail::kGraphName, sorting, [&] { return sortedEdges(std::move(graph), enclosing); });
    // Refuses what cannot fit at once, on the rows chosen or, unless they
    // were given, on the other rows where only those fit; then prices the
    // tables as they grow.
    detail::ReductionGuard guard(n, max_dim, edges.size(), collapsing, form, !rows);

    auto& pairs = result.pairs;
    pairs.reserve(static_cast<size_t>(n) + 10);
    std::vector<uint8_t> merging = detail::mergingEdges(n, edges, &pairs);
    if (top >= 1)
        guard.naming([&] {
            // Refused on the full graph, whatever the collapse would leave.
            checkKeyLimits(n, static_cast<int32_t>(top), edges.size() == 0 ? 0.0 : edges.length.back());
            // For dimension 1 alone the walk stops where it keeps most edges.
            const bool stop_early = collapse == EdgeCollapse::AUTO && top < 2;
            if (collapsing) {
                // Dimension 0 is done: the collapse keeps the higher dimensions
                // only, and the clearing of dimension 1 needs the merging edges of
                // the collapsed order.
                EdgeOrder kept = collapseEdges(n, edges, stop_early);
                edges = EdgeOrder();
                // Weighed again for what it keeps: a collapse that drops most
                // edges takes most triangles with them.
                const RowForm kept_form = guard.restartOn(kept.size(), rows ? *rows : costs.form(kept.size()), !rows);
                merging = detail::mergingEdges(n, kept, nullptr);
                reduceOnRowsThatFit(guard, n, kept, merging, static_cast<int32_t>(top), pairs, kept_form, !rows);
            } else {
                reduceOnRowsThatFit(guard, n, edges, merging, static_cast<int32_t>(top), pairs, guard.rows(), !rows);
            }
        });

    std::erase_if(pairs, [](const PersistencePair& p) { return isShortPair(p.birth, p.death); });
    return result;
}

}  // namespace kavil::persistence
