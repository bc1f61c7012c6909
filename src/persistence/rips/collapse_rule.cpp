// Whether the filtered edge collapse pays: the share of edges it would drop,
// estimated on a sample, against a share that depends on the top dimension.
//
// The collapse costs about as much per edge walked whatever it finds, and what
// it saves the reduction is the edges it drops.  Measured on clouds of
// intrinsic dimension 1 to 10 in ambient dimensions 2 to 10, from mean degree
// 8 to complete graphs (docs/benchmarks.md): dimension 1 alone reduces fast
// enough that the collapse pays only where it keeps its rows as bits (n^2
// at most 192 times the edges), the graph is dense and it drops most edges
// (2-manifolds and circles from a mean degree of about 24, scales near the
// enclosing radius); on sorted rows it cost up to 1.9 times the reduction
// even on circles, and in five dimensions and more it costs up to three
// times the reduction.  The higher dimensions, whose
// simplices it thins out far more, gain once it drops about a quarter of the
// edges.
//
// The sampled test is the walk's, on the filtration as it is (no edge moved
// yet): an edge is dropped when a common neighbour of its ends dominates it
// at its length, and again at each length at which a common neighbour joins,
// up to the last edge.  It reads the radius graph before it is sorted: one
// pass for the sampled ends' neighbours, binary searches in the rows for the
// rest, so it costs little next to the sort.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kavil/persistence/rips/rips.hpp"
#include "rips_internal.hpp"

namespace kavil::persistence {

namespace {

constexpr size_t kSampledEdges = 256;
constexpr size_t kFewestSampled = 64;
constexpr size_t kDrawnPerSampled = 4;
constexpr size_t kFirstRound = 16;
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
constexpr double kDropPaysForHigherDimensions = 0.25;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Neighbour {
    int32_t v;
    double length;
};

// A common neighbour of the sampled edge's ends and the length from which it is one.
struct Joined {
    double from;
    int32_t v;
};

// Row positions of edges spread evenly over the rows, four for each edge the
// sample may test, those no longer than `cut`; all of a small graph's.
std::vector<uint64_t> drawnWithin(const RadiusGraph& graph, double cut) {
    const uint64_t entries = graph.edgeCount();
    const uint64_t drawn = std::min<uint64_t>(kDrawnPerSampled * kSampledEdges, entries);
    std::vector<uint64_t> pool;
    for (uint64_t i = 0; i < drawn; ++i) {
        const uint64_t p = (2 * i + 1) * entries / (2 * drawn);
        if (graph.lengths[p] <= cut) pool.push_back(p);
    }
    return pool;
}

class DropTest {
public:
    DropTest(const RadiusGraph& graph, double last_length)
        : graph_(graph),
          cut_(last_length + kTieTolerance),
          slot_(static_cast<size_t>(graph.n), -1),
          at_a_(static_cast<size_t>(graph.n), kInf) {}

    // Row positions of the sampled edges, spread evenly over the lengths:
    // four times as many edges, spread evenly over the rows, sorted by length
    // and taken at even steps, in the bit-reversed order of their steps, so
    // that the first 16, 32, 64, ... are spread evenly too.  Edges past the
    // last length are left out; small graphs give all their edges.
    std::vector<uint64_t> sample() const {
        const uint64_t entries = graph_.edgeCount();
        std::vector<uint64_t> pool = drawnWithin(graph_, cut_);
        std::sort(pool.begin(), pool.end(), [&](uint64_t x, uint64_t y) {
            return graph_.lengths[x] != graph_.lengths[y] ? graph_.lengths[x] < graph_.lengths[y] : x < y;
        });
        // Smaller graphs, whose collapse and reduction both cost little, get
        // fewer edges tested.
        const size_t samples = std::min({kSampledEdges, pool.size(), std::max<size_t>(kFewestSampled, entries / 128)});
        size_t width = 1;
        while (width < samples) width *= 2;
        // Shifted by half a stride of the first round, whose edges then sit
        // in the middle of their stretches rather than at their short ends.
        const size_t shift = width / kFirstRound / 2;
        std::vector<uint64_t> positions;
        for (size_t i = 0; i < width; ++i)
            if (const size_t step = (reversedBits(i, width) + shift) % width; step < samples)
                positions.push_back(pool[(2 * step + 1) * pool.size() / (2 * samples)]);
        return positions;
    }

    // The neighbours of the ends of the sampled edges first .. last - 1 not
    // gathered yet, in one pass over the rows.
    void gather(const std::vector<uint64_t>& positions, size_t first, size_t last) {
        bool any = false;
        for (size_t k = first; k < last; ++k) {
            const uint64_t p = positions[k];
            ends_.push_back({rowOf(p), graph_.neighbours[p]});
            for (const int32_t v : {ends_.back().a, ends_.back().b})
                if (slot_[v] < 0) {
                    slot_[v] = static_cast<int32_t>(lists_.size());
                    lists_.emplace_back();
                    any = true;
                }
        }
        if (!any) return;
        const auto fresh = static_cast<int32_t>(gathered_);
        gathered_ = lists_.size();
        for (int32_t u = 0; u < graph_.n; ++u) {
            const int32_t at_u = slot_[u] >= fresh ? slot_[u] : -1;
            for (uint64_t p = graph_.offsets[u]; p < graph_.offsets[u + 1]; ++p) {
                const int32_t w = graph_.neighbours[p];
                if (at_u < 0 && slot_[w] < fresh) continue;
                const double length = graph_.lengths[p];
                if (length > cut_) continue;
                if (at_u >= 0) lists_[at_u].push_back({w, length});
                if (slot_[w] >= fresh) lists_[slot_[w]].push_back({u, length});
            }
        }
    }

    // The test for the k-th sampled edge.
    bool dropped(size_t k, uint64_t position) {
        const int32_t a = ends_[k].a, b = ends_[k].b;
        const double length = graph_.lengths[position];
        for (const Neighbour& x : lists_[slot_[a]]) at_a_[x.v] = x.length;
        joined_.clear();
        for (const Neighbour& x : lists_[slot_[b]])
            if (at_a_[x.v] != kInf) joined_.push_back({std::max(at_a_[x.v], x.length), x.v});
        for (const Neighbour& x : lists_[slot_[a]]) at_a_[x.v] = kInf;
        std::sort(joined_.begin(), joined_.end(), [](const Joined& x, const Joined& y) { return x.from < y.from; });
        // At its length, the edges no longer are present.
        size_t present = 0;
        while (present < joined_.size() && joined_[present].from <= length) ++present;
        double level = length;
        int32_t dominator = search(present, level);
        while (dominator >= 0 && present < joined_.size()) {
            // Edges only join: the dominator need only be tested against the newcomers.
            const size_t before = present;
            level = joined_[present].from;
            while (present < joined_.size() && joined_[present].from <= level) ++present;
            if (!dominates(dominator, before, present, level)) dominator = search(present, level);
        }
        return dominator >= 0;
    }

private:
    struct Ends {
        int32_t a, b;
    };

    // i with its bits below `width` (a power of two) reversed.
    static size_t reversedBits(size_t i, size_t width) {
        size_t r = 0;
        for (size_t bit = 1; bit < width; bit <<= 1) r = (r << 1) | ((i & bit) != 0);
        return r;
    }

    int32_t rowOf(uint64_t position) const {
        const auto row = std::upper_bound(graph_.offsets.begin(), graph_.offsets.end(), position);
        return static_cast<int32_t>(row - graph_.offsets.begin() - 1);
    }

    // Whether {v, w} is an edge no longer than `level`; rows hold the larger
    // neighbours in decreasing order.
    bool joinedBy(int32_t v, int32_t w, double level) const {
        const int32_t lo = std::min(v, w), hi = std::max(v, w);
        const int32_t* first = graph_.neighbours.data() + graph_.offsets[lo];
        const int32_t* last = graph_.neighbours.data() + graph_.offsets[lo + 1];
        if (first == last || hi > first[0] || hi < last[-1]) return false;
        // Neighbours are spread about evenly between the row's ends: start
        // the search where hi would sit (in dense rows, nearly exactly there)
        // and widen the window until it holds hi's place.
        const int64_t span = first[0] - last[-1];
        const auto size = static_cast<int64_t>(last - first);
        const int64_t guess = span == 0 ? 0 : (static_cast<int64_t>(first[0] - hi) * (size - 1)) / span;
        int64_t below = guess, above = guess + 1;  // the place lies in [below, above]
        for (int64_t step = 1; below > 0 && first[below] < hi; step *= 2) below = std::max<int64_t>(0, below - step);
        for (int64_t step = 1; above < size && first[above - 1] > hi; step *= 2) above = std::min(size, above + step);
        const int32_t* it =
            std::lower_bound(first + below, first + above, hi, [](int32_t x, int32_t y) { return x > y; });
        return it != last && *it == hi && graph_.lengths[static_cast<size_t>(it - graph_.neighbours.data())] <= level;
    }

    // Whether v is joined at `level` to every other of the common neighbours first .. last - 1.
    bool dominates(int32_t v, size_t first, size_t last, double level) {
        for (size_t j = first; j < last; ++j)
            if (joined_[j].v != v && !joinedBy(v, joined_[j].v, level)) {
                miss_ = joined_[j].v;
                return false;
            }
        return true;
    }

    // A dominator among the first `present` common neighbours, or -1.  A
    // candidate that fails names one it misses; later candidates must be
    // joined to every vertex missed so far.
    int32_t search(size_t present, double level) {
        misses_.clear();
        for (size_t i = 0; i < present; ++i) {
            const int32_t v = joined_[i].v;
            if (std::any_of(misses_.begin(), misses_.end(),
                            [&](int32_t w) { return w != v && !joinedBy(v, w, level); }))
                continue;
            if (dominates(v, 0, present, level)) return v;
            misses_.push_back(miss_);
        }
        return -1;
    }

    const RadiusGraph& graph_;
    double cut_;                                 // the filtration's last length
    std::vector<int32_t> slot_;                  // by vertex: its list among lists_, or -1
    std::vector<std::vector<Neighbour>> lists_;  // the sampled ends' neighbours
    size_t gathered_ = 0;                        // lists_ filled so far
    std::vector<Ends> ends_;                     // by sampled edge
    std::vector<double> at_a_;                   // by vertex: its edge's length to the first end
    std::vector<Joined> joined_;                 // in the order they join
    std::vector<int32_t> misses_;
    int32_t miss_ = -1;
};

}  // namespace

namespace detail {

double collapseDropShare(const RadiusGraph& graph, double last_length, double threshold) {
    DropTest test(graph, last_length);
    const std::vector<uint64_t> positions = test.sample();
    if (positions.empty()) return 0.0;
    // Rounds of 16, 16, 32, 64 and 128 edges.  Most graphs are decided by
    // the first, which gathers its own ends' neighbours; the second gathers
    // the rest's, in one more pass.
    size_t dropped = 0;
    for (size_t k = 0; k < positions.size(); ++k) {
        if (k == 0 || k == kFirstRound)
            test.gather(positions, k, k == 0 ? std::min(kFirstRound, positions.size()) : positions.size());
        dropped += test.dropped(k, positions[k]);
        const size_t tested = k + 1;
        // A round ends the sampling when the share lies far enough from the
        // threshold for the rounds left not to cross it.
        if (tested < kFirstRound || (tested & (tested - 1)) != 0) continue;
        const double share = static_cast<double>(dropped) / static_cast<double>(tested);
        const double root = std::sqrt(static_cast<double>(tested));
        if (share >= threshold + kMarginAbove / root || share <= threshold - kMarginBelow / root) return share;
    }
    return static_cast<double>(dropped) / static_cast<double>(positions.size());
}

}  // namespace detail

bool collapsePays(const RadiusGraph& graph, double last_length, int32_t top) {
    double threshold = kDropPaysForHigherDimensions;
    if (top < 2) {
        // On sorted rows, or below this mean degree, the collapse walks an
        // edge about as slowly as dimension 1 reduces it, whatever it drops.
        const uint64_t entries = graph.edgeCount();
        const uint64_t drawn = std::min<uint64_t>(kDrawnPerSampled * kSampledEdges, entries);
        const size_t within = drawnWithin(graph, last_length + kTieTolerance).size();
        const double edges = drawn == 0 ? 0.0 : static_cast<double>(entries) * static_cast<double>(within) / drawn;
        if (!detail::collapseUsesBitRows(graph.n, static_cast<uint64_t>(edges)) ||
            2.0 * edges < kDegreeForDimensionOne * graph.n)
            return false;
        threshold = kDropPaysForDimensionOne;
    }
    return detail::collapseDropShare(graph, last_length, threshold) >= threshold;
}

bool collapseRuns(const RadiusGraph& graph, double last_length, int32_t max_dim, EdgeCollapse collapse) {
    // Dimensions above n - 2 have no classes: a d-cycle needs d + 2 vertices.
    const int64_t top = std::min<int64_t>(max_dim, static_cast<int64_t>(graph.n) - 2);
    return top >= 1 && (collapse == EdgeCollapse::ALWAYS ||
                        (collapse == EdgeCollapse::AUTO && collapsePays(graph, last_length, static_cast<int32_t>(top))));
}

}  // namespace kavil::persistence
