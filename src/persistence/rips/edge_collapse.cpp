// Filtered edge collapse of a flag filtration, walked from the last edge to
// the first.
//
// Times are levels: the rank, in filtration order, of the first edge of a run
// of equal lengths, so edges of equal length are present together and a
// postponed edge enters with the level it moves to.  When an edge is walked,
// the edges before it are all present at its level and the edges after it
// already have their final levels; moving it to the next level at which the
// complex changes is an isomorphism of persistence modules whenever it is
// dominated at its current level, which the walk checks before every move.
#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

#include "kavil/persistence/rips/binomial.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "kavil/persistence/bounds.hpp"
#include "reduction_guard.hpp"
#include "rips_internal.hpp"

namespace kavil::persistence {

namespace {

constexpr uint32_t kDropped = std::numeric_limits<uint32_t>::max();

// A common neighbour of the walked edge and the level from which it is one.
struct Neighbour {
    int32_t v;
    uint32_t level;
};

struct KeptEdge {
    int32_t lo, hi;
    uint32_t level;
};

constexpr auto byLevel = [](const Neighbour& x, const Neighbour& y) { return x.level < y.level; };

// Each vertex's edges in filtration order, so that the edges not walked yet
// are a prefix of its row, and the kept edges in a list beside it: dropped
// edges are never read again.  Common neighbours are found by stamping the
// edges at one end and reading those at the other.  Suits sparse graphs.
class RowView {
public:
    RowView(const detail::NeighbourRows& g, const EdgeOrder& edges, const std::vector<uint32_t>& level)
        : g_(g),
          start_(g.offsets),
          end_(g.offsets.begin() + 1, g.offsets.end()),
          entries_(g.neighbours.size()),
          settled_(edges.size(), kDropped),
          kept_(static_cast<size_t>(g.n)),
          member_(static_cast<size_t>(g.n), 0),
          seen_(static_cast<size_t>(g.n), 0),
          reached_(static_cast<size_t>(g.n), 0),
          at_a_(static_cast<size_t>(g.n)) {
        std::vector<uint64_t> fill(start_.begin(), start_.end() - 1);
        for (size_t r = 0; r < edges.size(); ++r) {
            const EdgeEnds e = edges.ends[r];
            entries_[fill[e.lo]++] = {e.hi, level[r]};
            entries_[fill[e.hi]++] = {e.lo, level[r]};
        }
    }

    // The walked edge is the last one not walked yet at both of its ends.
    void detach(uint32_t rank, int32_t a, int32_t b) {
        walked_from_ = rank;
        --end_[a];
        --end_[b];
    }

    void settle(uint32_t rank, int32_t a, int32_t b, uint32_t level) {
        settled_[rank] = level;
        if (level == kDropped) return;
        kept_[a].push_back({b, level});
        kept_[b].push_back({a, level});
    }

    // Common neighbours of a and b: those present at `level` are the
    // candidates, the later ones wait for later().  Without a branch on what
    // each edge holds.
    void gather(int32_t a, int32_t b, uint32_t level) {
        const uint64_t epoch = ++epoch_;
        uint64_t* reached = reached_.data();
        uint32_t* at_a = at_a_.data();
        forEachEdge(a, [&](const Neighbour& x) {
            reached[x.v] = epoch;
            at_a[x.v] = x.level;
        });
        const size_t count = end_[b] - start_[b] + kept_[b].size();
        if (scratch_.size() < 2 * count) scratch_.resize(2 * count);
        Neighbour* present = scratch_.data();
        Neighbour* waiting = present + count;
        size_t np = 0, nw = 0;
        forEachEdge(b, [&](const Neighbour& x) {
            const uint32_t t = reached[x.v] == epoch ? std::max(at_a[x.v], x.level) : kDropped;
            present[np] = {x.v, t};
            waiting[nw] = {x.v, t};
            np += t <= level;
            nw += t > level && t != kDropped;
        });
        common_.assign(present, present + np);
        later_.assign(waiting, waiting + nw);
        // The oldest common neighbour, nearest to both ends, is tried first.
        if (!common_.empty())
            std::iter_swap(common_.begin(), std::min_element(common_.begin(), common_.end(), byLevel));
        sorted_ = false;
        joined_ = 0;
        ++epoch_;
        for (const Neighbour& c : common_) member_[c.v] = epoch_;
    }

    // The later common neighbours by the level from which they are common.
    const std::vector<Neighbour>& later() {
        if (!sorted_) std::sort(later_.begin(), later_.end(), byLevel);
        sorted_ = true;
        return later_;
    }

    // At a level of the walked edge or later: an edge not walked yet is present.
    bool adjacent(int32_t v, int32_t w, uint32_t level) const {
        const uint64_t p = g_.entry(v, w);
        if (p == g_.offsets[v + 1]) return false;
        const uint32_t rank = g_.rank[p];
        return rank < walked_from_ || settled_[rank] <= level;
    }

    // A common neighbour present at `level` (the gathered ones and the first k
    // later ones) adjacent at `level` to all the others, or -1.  A candidate
    // that fails names a common neighbour it misses; a dominator must be
    // adjacent to that one too, which rules out most candidates at once.
    int32_t dominator(uint32_t level, size_t k) {
        for (; joined_ < k; ++joined_) {
            member_[later_[joined_].v] = epoch_;
            common_.push_back(later_[joined_]);
        }
        candidates_.clear();
        for (const Neighbour& c : common_) candidates_.push_back(c.v);
        for (size_t i = 0; i < candidates_.size(); ++i) {
            const int32_t v = candidates_[i];
            if (v < 0) continue;
            const int32_t w = missed(v, level);
            if (w < 0) return v;
            markNeighbours(w, level);
            seen_[w] = stamp_;
            for (size_t j = i + 1; j < candidates_.size(); ++j)
                if (candidates_[j] >= 0 && seen_[candidates_[j]] != stamp_) candidates_[j] = -1;
        }
        return -1;
    }

private:
    // Stamps the neighbours of v at `level` that are common neighbours; returns their number.
    size_t markNeighbours(int32_t v, uint32_t level) {
        ++stamp_;
        size_t count = 0;
        const uint64_t epoch = epoch_, stamp = stamp_;
        const uint64_t* member = member_.data();
        uint64_t* seen = seen_.data();
        forEachEdge(v, [&](const Neighbour& x) {
            const bool common = member[x.v] == epoch && x.level <= level;
            seen[x.v] = common ? stamp : seen[x.v];
            count += common;
        });
        return count;
    }

    // A common neighbour that v is not adjacent to at `level`, or -1.
    int32_t missed(int32_t v, uint32_t level) {
        if (markNeighbours(v, level) + 1 == common_.size()) return -1;
        for (const Neighbour& c : common_)
            if (c.v != v && seen_[c.v] != stamp_) return c.v;
        return -1;
    }

    // fn(neighbour and level) for the edges at v not walked yet and the kept ones.
    template <typename Fn>
    void forEachEdge(int32_t v, Fn&& fn) const {
        const Neighbour* first = entries_.data() + start_[v];
        const Neighbour* last = entries_.data() + end_[v];
        for (const Neighbour* x = first; x != last; ++x) fn(*x);
        for (const Neighbour& x : kept_[v]) fn(x);
    }

    const detail::NeighbourRows& g_;     // for lookups of single edges
    std::vector<uint64_t> start_, end_;  // row of v: entries_[start_[v] .. end_[v]) not walked yet
    std::vector<Neighbour> entries_;     // every row in filtration order, with the levels
    uint32_t walked_from_ = 0;           // ranks from here on have been walked
    std::vector<uint32_t> settled_;      // by rank, once walked: the level, or kDropped
    std::vector<std::vector<Neighbour>> kept_;
    std::vector<uint64_t> member_, seen_;
    uint64_t epoch_ = 0, stamp_ = 0;
    std::vector<uint64_t> reached_;  // the last gather whose first end is adjacent to a vertex
    std::vector<uint32_t> at_a_;     // the level of that edge
    size_t joined_ = 0;              // later common neighbours moved into common_
    bool sorted_ = false;
    std::vector<Neighbour> common_, later_;
    std::vector<Neighbour> scratch_;  // common neighbours sorted out by gather
    std::vector<int32_t> candidates_;
};

// Bit rows per vertex for the edges not walked yet (all present at the
// walked edge's level) and for the kept ones, whose levels sit in a map:
// common neighbours and domination are tested a word at a time.  Suits dense
// graphs.
class BitView {
public:
    BitView(int32_t n, const EdgeOrder& edges)
        : words_((static_cast<size_t>(n) + 255) / 256 * kBlock),
          unwalked_(static_cast<size_t>(n) * words_, 0),
          kept_bits_(static_cast<size_t>(n) * words_, 0),
          kept_rows_(static_cast<size_t>(n)),
          at_b_(static_cast<size_t>(n), kDropped),
          present_(words_),
          hint_(static_cast<size_t>(n), -1) {
        for (const EdgeEnds& e : edges.ends) {
            set(row(unwalked_, e.lo), e.hi);
            set(row(unwalked_, e.hi), e.lo);
        }
    }

    void detach(uint32_t, int32_t a, int32_t b) {
        clear(row(unwalked_, a), b);
        clear(row(unwalked_, b), a);
    }

    void settle(uint32_t, int32_t a, int32_t b, uint32_t level) {
        if (level == kDropped) return;
        kept_.insert(pairKey(a, b), level);
        set(row(kept_bits_, a), b);
        set(row(kept_bits_, b), a);
        kept_rows_[a].push_back({b, level});
        kept_rows_[b].push_back({a, level});
    }

    void gather(int32_t a, int32_t b, uint32_t level) {
        a_ = a;
        b_ = b;
        const uint64_t* ra = row(unwalked_, a);
        const uint64_t* rb = row(unwalked_, b);
        // The last dominator found at a is tested on the way: where it still
        // dominates through edges not walked yet, no other pass is needed.
        const int32_t h = hint_[a];
        if (h >= 0 && h != b && test(ra, h) && test(rb, h)) {
            uint64_t* rh = row(unwalked_, h);
            set(rh, h);  // h need not be adjacent to itself
            uint64_t outside = 0;
            for (size_t i = 0; i < words_; ++i) {
                present_[i] = ra[i] & rb[i];
                outside |= present_[i] & ~rh[i];
            }
            clear(rh, h);
            easy_ = outside == 0 ? h : -1;
        } else {
            for (size_t i = 0; i < words_; ++i) present_[i] = ra[i] & rb[i];
            easy_ = -1;
        }
        later_.clear();
        sorted_ = false;
        // Common neighbours through a kept edge at a (and any edge at b), then
        // through a kept edge at b and an unwalked one at a.
        for (const Neighbour& x : kept_rows_[b]) at_b_[x.v] = x.level;
        for (const Neighbour& x : kept_rows_[a]) {
            const uint32_t at_b = test(rb, x.v) ? 0 : at_b_[x.v];
            if (x.v != b && at_b != kDropped) add(x.v, std::max(x.level, at_b), level);
        }
        for (const Neighbour& x : kept_rows_[b]) {
            at_b_[x.v] = kDropped;
            if (x.v != a && test(ra, x.v)) add(x.v, x.level, level);
        }
    }

    const std::vector<Neighbour>& later() {
        if (!sorted_) std::sort(later_.begin(), later_.end(), byLevel);
        sorted_ = true;
        return later_;
    }

    bool adjacent(int32_t v, int32_t w, uint32_t level) const {
        return test(row(unwalked_, v), w) || (test(row(kept_bits_, v), w) && keptLevel(v, w) <= level);
    }

    // A candidate that fails names a common neighbour it misses; a dominator
    // must be adjacent to that one too, which rules out most candidates at once.
    int32_t dominator(uint32_t level, size_t k) {
        if (easy_ >= 0 && k == 0) return found(easy_);
        // The last dominator found at either end often dominates again.  A
        // dominator must also be adjacent to (or be) every present vertex
        // that a failed candidate missed.
        misses_.clear();
        for (const int32_t h : {hint_[a_], hint_[b_]}) {
            if (h < 0 || !test(present_.data(), h)) continue;
            const int32_t w = missed(h, level, k);
            if (w < 0) return found(h);
            if (test(present_.data(), w)) misses_.push_back(w);
        }
        // The other candidates in increasing order.
        for (size_t i = 0; i < words_; ++i) {
            uint64_t c = present_[i];
            for (const int32_t w : misses_) c &= within(w, i);
            while (c != 0) {
                const auto v = static_cast<int32_t>(i * 64 + static_cast<size_t>(std::countr_zero(c)));
                c &= c - 1;
                const int32_t w = missed(v, level, k);
                if (w < 0) return found(v);
                if (test(present_.data(), w)) {
                    misses_.push_back(w);
                    c &= within(w, i);
                }
            }
        }
        for (size_t j = 0; j < k; ++j)
            if (missed(later_[j].v, level, k) < 0) return found(later_[j].v);
        return -1;
    }

private:
    // Word i of the vertices adjacent to w at any level so far, and w itself.
    uint64_t within(int32_t w, size_t i) const {
        uint64_t x = row(unwalked_, w)[i] | row(kept_bits_, w)[i];
        if (static_cast<size_t>(w >> 6) == i) x |= uint64_t{1} << (w & 63);
        return x;
    }

    int32_t found(int32_t v) {
        hint_[a_] = hint_[b_] = v;
        return v;
    }

    uint64_t* row(std::vector<uint64_t>& bits, int32_t v) { return bits.data() + static_cast<size_t>(v) * words_; }
    const uint64_t* row(const std::vector<uint64_t>& bits, int32_t v) const {
        return bits.data() + static_cast<size_t>(v) * words_;
    }
    static void set(uint64_t* r, int32_t w) { r[w >> 6] |= uint64_t{1} << (w & 63); }
    static void clear(uint64_t* r, int32_t w) { r[w >> 6] &= ~(uint64_t{1} << (w & 63)); }
    static bool test(const uint64_t* r, int32_t w) { return (r[w >> 6] >> (w & 63)) & 1; }
    static uint64_t pairKey(int32_t a, int32_t b) {
        return (static_cast<uint64_t>(std::min(a, b)) << 32) | static_cast<uint32_t>(std::max(a, b));
    }

    uint32_t keptLevel(int32_t v, int32_t w) const {
        const uint64_t* level = kept_.find(pairKey(v, w));
        return level == nullptr ? kDropped : static_cast<uint32_t>(*level);
    }

    void add(int32_t w, uint32_t at, uint32_t level) {
        if (at > level) {
            later_.push_back({w, at});
            return;
        }
        set(present_.data(), w);
        // A common neighbour through a kept edge: the quick test did not see it.
        if (easy_ >= 0 && easy_ != w && !test(row(unwalked_, easy_), w)) easy_ = -1;
    }

    // A common neighbour present at `level` that v is not adjacent to, or -1.
    int32_t missed(int32_t v, uint32_t level, size_t k) {
        const uint64_t* uv = row(unwalked_, v);
        const uint64_t* kv = row(kept_bits_, v);
        // v itself is left out while the words are read.
        const auto own = static_cast<size_t>(v >> 6);
        const uint64_t saved = present_[own];
        present_[own] &= ~(uint64_t{1} << (v & 63));
        int32_t miss = -1;
        for (size_t block = 0; block < words_ && miss < 0; block += kBlock) {
            // Most blocks hold no miss: one test for the four words.
            uint64_t any = 0;
            for (size_t i = block; i < block + kBlock; ++i) any |= present_[i] & ~uv[i];
            if (any == 0) continue;
            for (size_t i = block; i < block + kBlock && miss < 0; ++i) {
                uint64_t x = present_[i] & ~uv[i];
                const auto base = static_cast<int32_t>(i * 64);
                if (const uint64_t none = x & ~kv[i]; none != 0) {
                    miss = base + std::countr_zero(none);
                    break;
                }
                for (; x != 0 && miss < 0; x &= x - 1)
                    if (const int32_t w = base + std::countr_zero(x); keptLevel(v, w) > level) miss = w;
            }
        }
        present_[own] = saved;
        if (miss >= 0) return miss;
        for (size_t j = 0; j < k; ++j)
            if (later_[j].v != v && !adjacent(v, later_[j].v, level)) return later_[j].v;
        return -1;
    }

    static constexpr size_t kBlock = 4;  // rows are whole blocks of words; the words past n stay zero
    size_t words_;
    std::vector<uint64_t> unwalked_, kept_bits_;
    detail::IndexMap kept_;                          // kept edge -> level
    std::vector<std::vector<Neighbour>> kept_rows_;  // kept edges by vertex
    std::vector<uint32_t> at_b_;                     // scratch: levels of kept edges at one end
    std::vector<uint64_t> present_;                  // common neighbours present at the level
    std::vector<int32_t> misses_;                    // present vertices that failed candidates missed
    std::vector<Neighbour> later_;
    bool sorted_ = false;
    int32_t a_ = 0, b_ = 0;      // the edge gathered
    int32_t easy_ = -1;          // a dominator through edges not walked yet, found while gathering
    std::vector<int32_t> hint_;  // per vertex: the last dominator of an edge at it
};

// The first level from `level` on at which the edge {a, b} is not dominated,
// or kDropped.  A dominator stays one until a common neighbour that is not
// adjacent to it appears, so only the levels at which common neighbours
// appear need a new search.
template <typename View>
uint32_t settledLevel(View& view, int32_t a, int32_t b, uint32_t level) {
    view.gather(a, b, level);
    size_t k = 0;  // later common neighbours present at `level`
    for (;;) {
        const int32_t v = view.dominator(level, k);
        if (v < 0) return level;
        const std::vector<Neighbour>& later = view.later();
        bool holds = true;
        while (holds && k < later.size()) {
            level = later[k].level;
            for (; k < later.size() && later[k].level == level; ++k)
                holds = holds && view.adjacent(v, later[k].v, level);
        }
        if (holds) return kDropped;
    }
}

// The kept edges.  With `stop_early`, the walk stops once half the edges of
// a stretch of a sixteenth of them stay: from there on the collapse costs
// more than it saves.  The edges not walked then keep their own levels,
// which leaves every move made so far valid.
template <typename View>
std::vector<KeptEdge> walk(View& view, const EdgeOrder& edges, const std::vector<uint32_t>& level, bool stop_early) {
    std::vector<KeptEdge> kept;
    const size_t m = edges.size();
    const size_t stretch = std::max<size_t>(m / 16, 256);
    size_t kept_before = 0;  // kept when the current stretch began
    for (size_t r = m; r-- > 0;) {
        detail::pollSignalsAt(r);
        const int32_t a = edges.ends[r].lo, b = edges.ends[r].hi;
        const auto rank = static_cast<uint32_t>(r);
        view.detach(rank, a, b);
        const uint32_t settled = settledLevel(view, a, b, level[r]);
        view.settle(rank, a, b, settled);
        if (settled != kDropped) {
            detail::beforePush(kept);
            kept.push_back({a, b, settled});
        }
        if ((m - r) % stretch != 0) continue;
        if (stop_early && 2 * (kept.size() - kept_before) >= stretch) {
            for (size_t q = 0; q < r; ++q) kept.push_back({edges.ends[q].lo, edges.ends[q].hi, level[q]});
            break;
        }
        kept_before = kept.size();
    }
    return kept;
}

}  // namespace

EdgeOrder collapseEdges(int32_t n, const EdgeOrder& edges, bool stop_early) {
    const size_t m = edges.size();
    checkEdgeCount(m, 1);  // kDropped marks removed edges
    ensureBinomialTable(n, 2);
    std::vector<uint32_t> level(m);
    for (size_t r = 0; r < m; ++r)
        level[r] = r > 0 && edges.length[r] == edges.length[r - 1] ? level[r - 1] : static_cast<uint32_t>(r);

    std::vector<KeptEdge> kept;
    if (detail::collapseUsesBitRows(n, m)) {
        BitView view(n, edges);
        kept = walk(view, edges, level, stop_early);
    } else {
        const detail::NeighbourRows rows = detail::neighbourRows(n, edges);
        RowView view(rows, edges, level);
        kept = walk(view, edges, level, stop_early);
    }

    // The kept edges at their new values, sorted as listed by the walk.
    EdgeOrder out;
    out.length.resize(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) out.length[k] = edges.length[kept[k].level];
    const std::vector<uint32_t> position =
        filtrationOrder(out.length, [&](uint32_t k) { return edgeIndex(kept[k].lo, kept[k].hi); });
    out.ends.resize(kept.size());
    for (size_t r = 0; r < kept.size(); ++r) out.ends[r] = {kept[position[r]].lo, kept[position[r]].hi};
    return out;
}

}  // namespace kavil::persistence
