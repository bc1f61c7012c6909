// Whether the filtered edge collapse pays: what it would save the reduction
// of the dimensions asked for, estimated on a sample, against what it costs.
//
// For dimension 1 alone the share of edges it drops decides.  Measured on
// clouds of intrinsic dimension 1 to 10 in ambient dimensions 2 to 10, from
// mean degree 8 to complete graphs (docs/benchmarks.md): dimension 1 alone
// reduces fast enough that the collapse pays only where it keeps its rows as
// bits (n^2 at most 192 times the edges), the graph is dense and it drops
// most edges (2-manifolds and circles from a mean degree of about 24, scales
// near the enclosing radius); on sorted rows it cost up to 1.9 times the
// reduction even on circles, and in five dimensions and more it costs up to
// three times the reduction.
//
// From dimension 2 on, an edge the collapse drops takes its triangles and
// tetrahedra with it, which the reduction of those dimensions would have
// enumerated and checked: the sample counts them, and a cost model weighs
// them against the collapse's own walk.  Its constants are fitted to 139
// clouds (Gaussians, cubes, spheres, tori, Swiss rolls, blobs, circles and
// integer grids in 3 to 10 dimensions, 300 to 5000 points, 0.2 to 30
// percent of the pairs edges, max_dim 2 and 3) and checked on 45 more: at
// max_dim 3 the collapse paid on all 66, and the model chose it on all 66;
// at max_dim 2 it chose the faster way on 106 of 118, declining 10 where the
// collapse would have saved up to 27 percent and collapsing 2 where it cost
// up to 8.  The time lost against the faster way averaged 0 and 1.3
// percent; the share of edges dropped alone (at least a quarter) lost 13
// and 2.0.
//
// The sampled test is the walk's, on the filtration as it is (no edge moved
// yet): an edge is dropped when a common neighbour of its ends dominates it
// at its length, and again at each length at which a common neighbour joins,
// up to the last edge.  It reads the radius graph before it is sorted: one
// pass for the sampled ends' neighbours, binary searches in the rows for the
// rest, so it costs little next to the sort.
#include <algorithm>
#include <cmath>
#include <vector>

#include "bit_rows.hpp"
#include "edge_sample.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "rips_internal.hpp"

namespace kavil::persistence {

namespace {

// A round ends the sampling when its share lies this far from the threshold,
// over the square root of the edges tested: one and a half times the spread
// of a share at its widest above it, twice below (short edges are seldom
// dropped, long ones mostly, and a first round that missed the collapse
// where it pays would cost the most).
constexpr double kMarginAbove = 0.75;
constexpr double kMarginBelow = 1.0;
// Dimension 1 alone gains only where the collapse keeps its rows as bits;
// on sorted rows it walks an edge more slowly than dimension 1 reduces it
// even where it drops nine edges in ten.
constexpr double kDropPaysForDimensionOne = 0.6;
constexpr double kDegreeForDimensionOne = 22.0;

// The cost model for dimensions 2 and up, in nanoseconds of this machine's
// measurements (only their ratios matter).  Walking an edge costs a little,
// and more for each neighbour of its ends that stays (the rows the walk
// reads), three times as much on sorted rows as on bits.
constexpr double kWalkPerEdge = 30.0;
constexpr double kWalkPerNeighbourOnBits = 16.0;
constexpr double kWalkPerNeighbourOnRows = 48.0;
// An edge dropped saves its own share of the reduction, more when dimension 3
// is asked for, and its triangles (and tetrahedra), about three times as much
// on sorted rows as on bits.
constexpr double kSavedPerEdge = 2400.0;
constexpr double kSavedPerEdgeFromDimensionThree = 4000.0;
constexpr double kSavedPerTriangleOnBits = 61.0;
constexpr double kSavedPerTriangleOnRows = 170.0;
constexpr double kSavedPerTetrahedronOnBits = 54.0;
constexpr double kSavedPerTetrahedronOnRows = 130.0;
// A round ends the sampling when the mean gain lies this many standard errors
// from 0: fewer above, as a collapse missed costs far more than one made in vain.
constexpr double kErrorsAbove = 1.5;
constexpr double kErrorsBelow = 2.0;

// The walk's test for sampled edges.
class DropTest : public detail::EdgeSample {
public:
    using EdgeSample::EdgeSample;

    // What the k-th sampled edge carries, known after dropped(): its
    // triangles, and with `tetrahedra` an estimate of its tetrahedra.
    struct Carried {
        double triangles = 0.0;
        double tetrahedra = 0.0;
    };
    const Carried& carried() const { return carried_; }

    // The test for the k-th sampled edge.
    bool dropped(size_t k, uint64_t position, bool tetrahedra = false) {
        const double length = graph().lengths[position];
        std::vector<Joined>& joined = common(k);
        carried_ = {static_cast<double>(joined.size()), tetrahedra ? cliquesAmongCommon(2) : 0.0};
        std::sort(joined.begin(), joined.end(), [](const Joined& x, const Joined& y) { return x.from < y.from; });
        // At its length, the edges no longer are present.
        size_t present = 0;
        while (present < joined.size() && joined[present].from <= length) ++present;
        double level = length;
        int32_t dominator = search(joined, present, level);
        while (dominator >= 0 && present < joined.size()) {
            // Edges only join: the dominator need only be tested against the newcomers.
            const size_t before = present;
            level = joined[present].from;
            while (present < joined.size() && joined[present].from <= level) ++present;
            if (!dominates(joined, dominator, before, present, level)) dominator = search(joined, present, level);
        }
        return dominator >= 0;
    }

private:
    // Whether v is joined at `level` to every other of the common neighbours first .. last - 1.
    bool dominates(const std::vector<Joined>& joined, int32_t v, size_t first, size_t last, double level) {
        for (size_t j = first; j < last; ++j)
            if (joined[j].v != v && !joinedBy(v, joined[j].v, level)) {
                miss_ = joined[j].v;
                return false;
            }
        return true;
    }

    // A dominator among the first `present` common neighbours, or -1.  A
    // candidate that fails names one it misses; later candidates must be
    // joined to every vertex missed so far.
    int32_t search(const std::vector<Joined>& joined, size_t present, double level) {
        misses_.clear();
        for (size_t i = 0; i < present; ++i) {
            const int32_t v = joined[i].v;
            if (std::any_of(misses_.begin(), misses_.end(),
                            [&](int32_t w) { return w != v && !joinedBy(v, w, level); }))
                continue;
            if (dominates(joined, v, 0, present, level)) return v;
            misses_.push_back(miss_);
        }
        return -1;
    }

    std::vector<int32_t> misses_;
    int32_t miss_ = -1;
    Carried carried_;
};

// Tests the sampled edges in rounds of 16, 16, 32, 64 and 128.  Most graphs
// are decided by the first, which gathers its own ends' neighbours; the
// second gathers the rest's, in one more pass.  After each edge,
// `decided(tested, dropped, round_ends)` says whether the sampling ends.
template <typename Decided>
void inRounds(DropTest& test, const std::vector<uint64_t>& positions, bool tetrahedra, Decided&& decided) {
    for (size_t k = 0; k < positions.size(); ++k) {
        if (k == 0 || k == detail::kFirstRound)
            test.gather(positions, k, k == 0 ? std::min(detail::kFirstRound, positions.size()) : positions.size());
        const bool dropped = test.dropped(k, positions[k], tetrahedra);
        const size_t tested = k + 1;
        const bool round_ends = tested >= detail::kFirstRound && (tested & (tested - 1)) == 0;
        if (decided(tested, dropped, round_ends)) return;
    }
}

// What collapsing would gain dimensions 2..top: what the edges it drops
// would have cost the reduction on rows of `form` (themselves, their
// triangles and, for top 3 and up, their tetrahedra) less what walking the
// edges costs, from the same sample as collapseDropShare.  Positive where the
// collapse pays.
double collapseGain(const RadiusGraph& graph, double last_length, int32_t top, RowForm form) {
    DropTest test(graph, last_length);
    const std::vector<uint64_t> positions = test.sample();
    if (positions.empty()) return 0.0;
    // The rows the walk would read: those that suit the edges of the filtration.
    const double edges = test.edgesWithin();
    const double walk_dropped = kWalkPerEdge;
    const double walk_kept = kWalkPerEdge + 2.0 * edges / graph.n *
                                                (detail::collapseUsesBitRows(graph.n, static_cast<uint64_t>(edges))
                                                     ? kWalkPerNeighbourOnBits
                                                     : kWalkPerNeighbourOnRows);
    const bool bits = form == RowForm::BITS;
    const double per_edge = kSavedPerEdge + (top >= 3 ? kSavedPerEdgeFromDimensionThree : 0.0);
    const double per_triangle = bits ? kSavedPerTriangleOnBits : kSavedPerTriangleOnRows;
    const double per_tetrahedron = top >= 3 ? (bits ? kSavedPerTetrahedronOnBits : kSavedPerTetrahedronOnRows) : 0.0;
    // Each sampled edge gains what it would save the reduction, if the walk
    // drops it, less what walking it costs.  The mean is taken in rounds as
    // the share is, as if one more edge of each kind had been tested, with
    // the sample's mean saving: a round that saw only one kind still has a
    // spread.
    double sum = 0.0, squares = 0.0, savings = 0.0;
    double mean = 0.0;
    inRounds(test, positions, top >= 3, [&](size_t tested, bool dropped, bool round_ends) {
        const double saving =
            per_edge + per_triangle * test.carried().triangles + per_tetrahedron * test.carried().tetrahedra;
        const double gain = dropped ? saving - walk_dropped : -walk_kept;
        sum += gain;
        squares += gain * gain;
        savings += saving;
        const double pseudo = savings / static_cast<double>(tested) - walk_dropped;
        const double count = static_cast<double>(tested + 2);
        mean = (sum + pseudo - walk_kept) / count;
        if (!round_ends) return false;
        const double spread = (squares + pseudo * pseudo + walk_kept * walk_kept) / count - mean * mean;
        const double error = std::sqrt(std::max(0.0, spread) / count);
        return mean >= kErrorsAbove * error || mean <= -kErrorsBelow * error;
    });
    return mean;
}

}  // namespace

namespace detail {

double collapseDropShare(const RadiusGraph& graph, double last_length, double threshold) {
    DropTest test(graph, last_length);
    const std::vector<uint64_t> positions = test.sample();
    if (positions.empty()) return 0.0;
    size_t dropped = 0;
    double share = 0.0;
    inRounds(test, positions, false, [&](size_t tested, bool drops, bool round_ends) {
        dropped += drops;
        share = static_cast<double>(dropped) / static_cast<double>(tested);
        // A round ends the sampling when the share lies far enough from the
        // threshold for the rounds left not to cross it.
        if (!round_ends) return false;
        const double root = std::sqrt(static_cast<double>(tested));
        return share >= threshold + kMarginAbove / root || share <= threshold - kMarginBelow / root;
    });
    return share;
}

}  // namespace detail

bool detail::collapsePays(const RadiusGraph& graph, double last_length, int32_t top, RowForm form) {
    if (top >= 2) return collapseGain(graph, last_length, top, form) > 0.0;
    // On sorted rows, or below this mean degree, the collapse walks an edge
    // about as slowly as dimension 1 reduces it, whatever it drops.
    const double edges = edgesWithin(graph, last_length + kTieTolerance);
    if (!collapseUsesBitRows(graph.n, static_cast<uint64_t>(edges)) || 2.0 * edges < kDegreeForDimensionOne * graph.n)
        return false;
    return collapseDropShare(graph, last_length, kDropPaysForDimensionOne) >= kDropPaysForDimensionOne;
}

bool detail::collapseRuns(const RadiusGraph& graph, double last_length, int32_t max_dim, EdgeCollapse collapse,
                          RowForm form) {
    // Dimensions above n - 2 have no classes: a d-cycle needs d + 2 vertices.
    const int64_t top = std::min<int64_t>(max_dim, static_cast<int64_t>(graph.n) - 2);
    return top >= 1 &&
           (collapse == EdgeCollapse::ALWAYS ||
            (collapse == EdgeCollapse::AUTO && collapsePays(graph, last_length, static_cast<int32_t>(top), form)));
}

bool collapsePays(const RadiusGraph& graph, double last_length, int32_t top) {
    return detail::collapsePays(graph, last_length, top, detail::reductionRowForm(graph, last_length, top));
}

bool collapseRuns(const RadiusGraph& graph, double last_length, int32_t max_dim, EdgeCollapse collapse) {
    const int64_t top = std::min<int64_t>(max_dim, static_cast<int64_t>(graph.n) - 2);
    const RowForm form = collapse == EdgeCollapse::AUTO
                             ? detail::reductionRowForm(graph, last_length, static_cast<int32_t>(top))
                             : RowForm::SORTED;
    return detail::collapseRuns(graph, last_length, max_dim, collapse, form);
}

}  // namespace kavil::persistence
