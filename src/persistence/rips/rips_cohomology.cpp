// Pairs of dimension 1 and up: coboundary reduction over Z/2, one dimension
// after the other.
//
// Simplices are named by their combinatorial index and ordered by the key
// (rounded filtration in millionths, index): a smaller rounded filtration is
// older, and among equal ones the larger index is older.  Edges, the columns
// of dimension 1, keep the order of the dimension-0 pass instead, so the edges
// that merged components there are exactly the ones cleared here.
//
// Columns are never stored: a reduced column is rebuilt from the simplices
// that were added to it (the reduction record).  Coboundaries are enumerated
// from neighbour rows, as bits where enough pairs are edges and sorted
// otherwise, kept sorted within a memory budget when the same simplex is
// added again (some are, again and again), and summed lazily by the working
// column.  Apparent pairs of equal rounded filtration are recognised without
// reduction, both before (such columns are skipped) and during it (emergent
// pairs), and every dimension is cleared by the pivots of the one below.
// Only the columns are listed: the simplices of a dimension are enumerated
// again from the edges whenever they are needed.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include "bit_rows.hpp"
#include "kavil/persistence/bounds.hpp"
#include "kavil/persistence/rips/binomial.hpp"
#include "reduction_guard.hpp"
#include "rips_internal.hpp"
#include "working_column.hpp"

namespace kavil::persistence::detail {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kMaxVertices = 72;                                 // simplex size bound implied by 64-bit indices
constexpr uint32_t kUnknown = std::numeric_limits<uint32_t>::max();  // an edge rank not known yet
constexpr uint64_t kNoTriangle = std::numeric_limits<uint64_t>::max();
constexpr Key kNoCofacet{-1, 0};  // filtrations are never negative
// Sorted coboundaries added more than once are kept per dimension, up to
// this many keys per neighbour entry: 32 bytes an entry, as much again as
// the rows and their rounded lengths.
constexpr size_t kKeptKeysPerEntry = 2;

class RipsCohomology {
public:
    RipsCohomology(int32_t n, const EdgeOrder& edges, int32_t top, std::vector<PersistencePair>& pairs, RowForm form)
        : edges_(edges), n_(n), top_(top), pairs_(pairs) {
        ensureBinomialTable(n_, top + 2);
        for (int32_t k = 0; k <= top + 2; ++k) binom_.push_back(binomialColumn(k));
        if (form == RowForm::BITS) {
            bits_.emplace(n, edges);
            reach_.resize(static_cast<size_t>(n));
            slot_.resize(static_cast<size_t>(n));
            return;
        }
        g_ = neighbourRows(n, edges);
        const size_t entries = g_.neighbours.size();
        fkey_.resize(entries);
        for (size_t p = 0; p < entries; ++p) fkey_[p] = roundedFiltration(edges.length[g_.rank[p]]);
    }

    void run(const std::vector<uint8_t>& merging) {
        // Dimension 1: edges that did not merge components, youngest first.
        const size_t m = edges_.size();
        // Every edge's apparent pair is noted, merging edges' too, so that a
        // triangle's is one read; the columns keep their oldest cofacet.
        apparent_of_.assign(m, kNoTriangle);
        std::vector<Key> columns, oldest;
        for (size_t r = m; r-- > 0;) {
            pollSignalsAt(r);
            int32_t u[2] = {edges_.ends[r].hi, edges_.ends[r].lo};
            const auto own = static_cast<uint32_t>(r);
            const Key s = edgeKey(own);
            Key t = kNoCofacet;
            int32_t w;
            uint32_t newest;
            if (oldestCofacet(u, 1, s, t, w, newest) && apparentWith(u, 1, s, t, w, youngestOf(own, newest))) {
                apparent_of_[r] = t.idx;
                continue;
            }
            if (merging[r]) continue;
            beforePush(columns);
            columns.push_back(s);
            beforePush(oldest);
            oldest.push_back(t);
        }
        IndexMap pivots;
        for (int32_t d = 1;; ++d) {
            pivots.clear();
            kept_.clear();
            kept_runs_.clear();
            seen_.clear();
            kept_blocks_.release();
            kept_keys_ = 0;
            restartGrowth();
            reduce(d, columns, d == 1 ? &oldest : nullptr, pivots);
            if (d == top_) break;
            columns.clear();
            restartGrowth();  // the record of dimension d is gone
            assemble(d, pivots, columns);
        }
    }

private:
    int64_t filtrationOf(int32_t a, int32_t b) const {
        return bits_ ? bits_->rounded(bits_->entry(a, b)) : fkey_[g_.entry(a, b)];
    }
    uint32_t rankOf(int32_t a, int32_t b) const {
        return bits_ ? bits_->rank(bits_->entry(a, b)) : g_.rank[g_.entry(a, b)];
    }

    // The k vertices of an index, decreasing.
    void decode(uint64_t idx, int32_t k, int32_t* out) const {
        int32_t hi = n_ - 1;
        for (int32_t i = k; i >= 1; --i) {
            const uint64_t* col = binom_[i];
            int32_t lo = i - 1, up = hi;
            while (up > lo) {
                const int32_t mid = lo + (up - lo + 1) / 2;
                if (col[mid] <= idx)
                    lo = mid;
                else
                    up = mid - 1;
            }
            out[k - i] = lo;
            idx -= col[lo];
            hi = lo - 1;
        }
    }

    // Calls fn(cofacet key, added vertex w, newest) for the cofacets of the
    // simplex with decreasing vertices u[0..d] and key s, in decreasing index
    // order, until fn returns false; newest is the largest rank among the
    // edges from w to u.  With above_only, only vertices larger than u[0] are
    // added.
    template <typename Fn>
    void forEachCofacet(const int32_t* u, int32_t d, Key s, bool above_only, Fn&& fn) const {
        if (bits_) {
            const int32_t stop = above_only ? u[0] : -1;
            uint64_t common[BitRows::kMaxWords];
            commonNeighbours(u, d + 1, static_cast<size_t>(stop + 1) >> 6, common);
            cofacetsAmong(u, d, s, common, stop,
                          [&](Key t, int32_t w, uint32_t newest, const int64_t*) { return fn(t, w, newest); });
            return;
        }
        if (d == 1 && !above_only) {
            edgeCofacets(u[0], u[1], s, fn);
            return;
        }
        const int32_t k = d + 1;
        uint64_t ptr[kMaxVertices], end[kMaxVertices];
        int32_t driver = 0;
        for (int32_t i = 0; i < k; ++i) {
            ptr[i] = g_.offsets[u[i]];
            end[i] = g_.offsets[u[i] + 1];
            if (!above_only && end[i] - ptr[i] < end[driver] - ptr[driver]) driver = i;
        }
        const int32_t* nbr = g_.neighbours.data();
        const uint32_t* rank = g_.rank.data();
        uint64_t idx_above = 0, idx_below = s.idx;
        int32_t j = 0;
        for (uint64_t p = ptr[driver]; p < end[driver]; ++p) {
            const int32_t w = nbr[p];
            if (above_only && w < u[0]) return;
            int64_t f = std::max(s.f, fkey_[p]);
            uint32_t newest = rank[p];
            bool common = true;
            for (int32_t i = 0; i < k; ++i) {
                if (i == driver) continue;
                uint64_t q = ptr[i];
                while (q < end[i] && nbr[q] > w) ++q;
                ptr[i] = q;
                if (q == end[i]) return;  // no smaller vertex can be common either
                if (nbr[q] != w) {
                    common = false;
                    break;
                }
                f = std::max(f, fkey_[q]);
                newest = std::max(newest, rank[q]);
            }
            if (!common) continue;
            while (j < k && u[j] > w) {
                idx_above += binom_[d + 2 - j][u[j]];
                idx_below -= binom_[d + 1 - j][u[j]];
                ++j;
            }
            if (!fn(Key{f, idx_above + binom_[d + 2 - j][w] + idx_below}, w, newest)) return;
        }
    }

    // The same for an edge {a > b}: a merge of the two rows that branches only
    // on a common neighbour.
    template <typename Fn>
    void edgeCofacets(int32_t a, int32_t b, Key s, Fn& fn) const {
        const int32_t* nbr = g_.neighbours.data();
        const uint32_t* rank = g_.rank.data();
        const int64_t* fk = fkey_.data();
        const uint64_t* c2 = binom_[2];
        const uint64_t* c3 = binom_[3];
        uint64_t p = g_.offsets[a], q = g_.offsets[b];
        const uint64_t p_end = g_.offsets[a + 1], q_end = g_.offsets[b + 1];
        while (p < p_end && q < q_end) {
            const int32_t x = nbr[p], y = nbr[q];
            if (x == y) {
                const int64_t f = std::max(s.f, std::max(fk[p], fk[q]));
                const uint64_t idx = x > a   ? c3[x] + s.idx
                                     : x > b ? c3[a] + c2[x] + static_cast<uint64_t>(b)
                                             : c3[a] + c2[b] + static_cast<uint64_t>(x);
                if (!fn(Key{f, idx}, x, std::max(rank[p], rank[q]))) return;
            }
            p += x >= y;
            q += y >= x;
        }
    }

    // Words low .. of the bit rows of the k vertices u, and-ed: their common neighbours.
    void commonNeighbours(const int32_t* u, int32_t k, size_t low, uint64_t* common) const {
        const size_t words = bits_->words();
        const uint64_t* first = bits_->row(u[0]);
        std::copy(first + low, first + words, common + low);
        for (int32_t i = 1; i < k; ++i) {
            const uint64_t* row = bits_->row(u[i]);
            for (size_t x = low; x < words; ++x) common[x] &= row[x];
        }
    }

    // forEachCofacet over the bit rows for the cofacets that add a vertex of
    // `common` above `stop`; fn also receives the rounded lengths from the
    // added vertex to u.
    template <typename Fn>
    void cofacetsAmong(const int32_t* u, int32_t d, Key s, const uint64_t* common, int32_t stop, Fn&& fn) const {
        const int32_t k = d + 1;
        const uint64_t* row[kMaxVertices];
        const uint64_t* starts[kMaxVertices];
        for (int32_t i = 0; i < k; ++i) {
            row[i] = bits_->row(u[i]);
            starts[i] = bits_->starts(u[i]);
        }
        uint64_t idx_above = 0, idx_below = s.idx;
        int32_t j = 0;
        int64_t lengths[kMaxVertices];
        for (size_t x = bits_->words(); x-- > static_cast<size_t>(stop + 1) >> 6;) {
            for (uint64_t bits = common[x]; bits != 0;) {
                const int32_t top_bit = 63 - std::countl_zero(bits);
                bits &= ~(uint64_t{1} << top_bit);
                const auto w = static_cast<int32_t>(x * 64) + top_bit;
                if (w <= stop) return;
                const uint64_t below = (uint64_t{1} << top_bit) - 1;
                int64_t f = s.f;
                uint32_t newest = 0;
                for (int32_t i = 0; i < k; ++i) {
                    const uint64_t at = starts[i][x] + bitCount(row[i][x] & below);
                    lengths[i] = bits_->rounded(at);
                    f = std::max(f, lengths[i]);
                    newest = std::max(newest, bits_->rank(at));
                }
                while (j < k && u[j] > w) {
                    idx_above += binom_[d + 2 - j][u[j]];
                    idx_below -= binom_[d + 1 - j][u[j]];
                    ++j;
                }
                if (!fn(Key{f, idx_above + binom_[d + 2 - j][w] + idx_below}, w, newest,
                        static_cast<const int64_t*>(lengths)))
                    return;
            }
        }
    }

    // The oldest cofacet; false when there is none.  The first one of the
    // simplex's own rounded filtration is the oldest: the walk stops there.
    bool oldestCofacet(const int32_t* u, int32_t d, Key s, Key& out, int32_t& added, uint32_t& newest) const {
        bool found = false;
        forEachCofacet(u, d, s, false, [&](Key t, int32_t w, uint32_t r) {
            if (!found || older(t, out)) {
                out = t;
                added = w;
                newest = r;
            }
            found = true;
            return t.f != s.f;
        });
        return found;
    }

    // The oldest cofacet, when it has the simplex's own rounded filtration.
    bool firstEqualCofacet(const int32_t* u, int32_t d, Key s, Key& out, int32_t& added, uint32_t& newest) const {
        return oldestCofacet(u, d, s, out, added, newest) && out.f == s.f;
    }

    // The k + 1 vertices of u (k of them, decreasing) and w, decreasing.
    static void withVertex(const int32_t* u, int32_t k, int32_t w, int32_t* out) {
        int32_t i = 0;
        for (; i < k && u[i] > w; ++i) out[i] = u[i];
        out[i] = w;
        for (; i < k; ++i) out[i + 1] = u[i];
    }

    // The key of the edge of rank r.
    Key edgeKey(uint32_t r) const {
        const EdgeEnds e = edges_.ends[r];
        return {roundedFiltration(edges_.length[r]), binom_[2][e.hi] + static_cast<uint64_t>(e.lo)};
    }

    // The rank of the youngest edge of the triangle with vertices v.
    uint32_t youngestEdge(const int32_t* v) const {
        return std::max({rankOf(v[0], v[1]), rankOf(v[0], v[2]), rankOf(v[1], v[2])});
    }

    // The youngest facet of t (dimension d, vertices v decreasing), when it
    // has t's rounded filtration.  Facets of triangles are edges, ordered by
    // their rank (`youngest`, when the caller knows it); larger facets by key.
    bool youngestEqualFacet(const int32_t* v, int32_t d, Key t, Key& out, int32_t* facet,
                            uint32_t youngest = kUnknown) const {
        if (d == 2) {
            if (youngest == kUnknown) youngest = youngestEdge(v);
            if (roundedFiltration(edges_.length[youngest]) != t.f) return false;
            out = edgeKey(youngest);
            const EdgeEnds e = edges_.ends[youngest];
            facet[0] = e.hi;
            facet[1] = e.lo;
            return true;
        }
        const int32_t k = d + 1;
        int64_t pf[kMaxVertices][kMaxVertices];
        pairFiltrations(v, k, pf);
        const int32_t skip = youngestFullFacet(pf, k, t.f);
        if (skip < 0) return false;
        uint64_t idx = 0;
        for (int32_t i = 0, pos = 0; i < k; ++i) {
            if (i == skip) continue;
            idx += binom_[d - pos][v[i]];
            facet[pos++] = v[i];
        }
        out = {t.f, idx};
        return true;
    }

    void pairFiltrations(const int32_t* v, int32_t k, int64_t (*pf)[kMaxVertices]) const {
        for (int32_t i = 0; i < k; ++i)
            for (int32_t l = i + 1; l < k; ++l) pf[i][l] = pf[l][i] = filtrationOf(v[i], v[l]);
    }

    // Which of k vertices (decreasing, pair filtrations pf) the youngest
    // facet of rounded filtration f leaves out, or -1.  Leaving out a larger
    // vertex gives a smaller index: the first facet of full filtration found
    // this way is the youngest.
    static int32_t youngestFullFacet(const int64_t (*pf)[kMaxVertices], int32_t k, int64_t f) {
        for (int32_t skip = 0; skip < k; ++skip) {
            int64_t g = 0;
            for (int32_t i = 0; i < k; ++i)
                for (int32_t l = i + 1; l < k; ++l)
                    if (i != skip && l != skip) g = std::max(g, pf[i][l]);
            if (g == f) return skip;
        }
        return -1;
    }

    // Whether s and its oldest cofacet t (s with w added) form an apparent
    // pair of equal rounded filtration; `youngest` as for youngestEqualFacet.
    bool apparentWith(const int32_t* u, int32_t d, Key s, Key t, int32_t w, uint32_t youngest) const {
        if (t.f != s.f) return false;
        int32_t v[kMaxVertices], fv[kMaxVertices];
        withVertex(u, d + 1, w, v);
        Key facet;
        return youngestEqualFacet(v, d + 1, t, facet, fv, youngest) && sameKey(facet, s);
    }

    bool zeroApparentCofacet(const int32_t* u, int32_t d, Key s, Key& cofacet) const {
        int32_t w;
        uint32_t newest;
        return oldestCofacet(u, d, s, cofacet, w, newest) && apparentWith(u, d, s, cofacet, w, kUnknown);
    }

    // `youngest` as for youngestEqualFacet.
    bool zeroApparentFacet(const int32_t* v, int32_t d, Key t, Key& facet, uint32_t youngest = kUnknown) const {
        if (d == 2 && !apparent_of_.empty()) {
            // The edges' pairs are known: a triangle's is its youngest edge's.
            if (youngest == kUnknown) youngest = youngestEdge(v);
            if (apparent_of_[youngest] != t.idx) return false;
            facet = edgeKey(youngest);
            return true;
        }
        int32_t u[kMaxVertices];
        if (!youngestEqualFacet(v, d, t, facet, u, youngest)) return false;
        Key cofacet;
        int32_t w;
        uint32_t newest;
        return firstEqualCofacet(u, d - 1, facet, cofacet, w, newest) && sameKey(cofacet, t);
    }

    // The youngest edge of a triangle: its edge of rank `own` or one to the added vertex.
    static uint32_t youngestOf(uint32_t own, uint32_t newest) {
        return own == kUnknown ? kUnknown : std::max(own, newest);
    }

    bool zeroApparentFacet(Key t, int32_t d, Key& facet) const {
        int32_t v[kMaxVertices];
        decode(t.idx, d + 1, v);
        return zeroApparentFacet(v, d, t, facet);
    }

    // The coboundary of s (d + 1 vertices u, decreasing), or of the keys
    // already listed in found_, sorted oldest first: kept for the rest of the
    // dimension while the budget lasts, otherwise until the column is done.
    std::pair<const Key*, const Key*> sortedCoboundary(Key s, int32_t d, const int32_t* u, bool listed) {
        if (const uint64_t* run = kept_.find(s.idx)) return kept_runs_[*run];
        if (!listed) {
            found_.clear();
            forEachCofacet(u, d, s, false, [&](Key t, int32_t, uint32_t) {
                found_.push_back(t);
                return true;
            });
        }
        std::sort(found_.begin(), found_.end(), olderFirst);
        const size_t k = found_.size();
        Key* run;
        if (seenBefore(s.idx) && kept_keys_ + k <= kKeptKeysPerEntry * 2 * edges_.size()) {
            run = kept_blocks_.take(k);
            kept_keys_ += k;
            kept_.insert(s.idx, kept_runs_.size());
            beforePush(kept_runs_);
            kept_runs_.push_back({run, run + k});
        } else {
            run = column_blocks_.take(k);
        }
        std::copy(found_.begin(), found_.end(), run);
        return {run, run + k};
    }

    // Whether a coboundary of this index was sorted before in this dimension
    // (or one whose hash shares its bit): most are added once, and only the
    // ones added again are kept.
    bool seenBefore(uint64_t idx) {
        if (seen_.empty()) {
            size_t bits = 64;
            while (bits < 4 * edges_.size()) bits *= 2;
            seen_.assign(bits / 64, 0);
        }
        uint64_t h = idx * 0x9e3779b97f4a7c15ull;
        h = (h ^ (h >> 29)) & (seen_.size() * 64 - 1);
        const uint64_t bit = uint64_t{1} << (h & 63);
        const bool seen = (seen_[h >> 6] & bit) != 0;
        seen_[h >> 6] |= bit;
        return seen;
    }

    void addCoboundary(Key s, int32_t d) {
        if (const uint64_t* run = kept_.find(s.idx)) {
            column_.add(kept_runs_[*run].first, kept_runs_[*run].second);
            return;
        }
        int32_t u[kMaxVertices];
        decode(s.idx, d + 1, u);
        const auto [first, last] = sortedCoboundary(s, d, u, false);
        column_.add(first, last);
    }

    double exactDiameter(const int32_t* u, int32_t k) const {
        double f = 0.0;
        for (int32_t i = 0; i < k; ++i)
            for (int32_t l = i + 1; l < k; ++l) f = std::max(f, edges_.length[rankOf(u[i], u[l])]);
        return f;
    }

    void report(const int32_t* u, int32_t d, Key s, const Key* death) {
        // A death rounded to its birth's millionth: dropped here, since below
        // half a millionth it would die before its exact birth (a square of
        // side 1e-7 gives (1e-7, 0, 1)).
        if (death != nullptr && death->f == s.f) return;
        const double birth = exactDiameter(u, d + 1);
        if (death == nullptr) {
            pairs_.push_back({birth, kInf, d, -1, -1});
            return;
        }
        const double value = static_cast<double>(death->f) * 1e-6;
        if (isShortPair(birth, value)) return;
        pairs_.push_back({birth, value, d, -1, -1});
    }

    // Reduces the coboundary columns of dimension d (youngest first).  The
    // edges of dimension 1 come with their oldest cofacets (kNoCofacet when
    // they have none), found while their apparent pairs were looked for.
    void reduce(int32_t d, const std::vector<Key>& columns, const std::vector<Key>* oldest, IndexMap& pivots) {
        std::vector<Key> record;       // simplices added to each column that owns a pivot
        std::vector<uint64_t> offset;  // record of column j: record[offset[j] .. offset[j+1])
        beforeReserve(offset, columns.size() + 1);
        offset.reserve(columns.size() + 1);
        offset.push_back(0);
        std::vector<Key> working;
        SignalPoll poll(kReductionPollWork);
        int32_t u[kMaxVertices];
        for (size_t j = 0; j < columns.size(); ++j) {
            const Key s = columns[j];
            decode(s.idx, d + 1, u);
            column_.clear();
            column_blocks_.reset();
            working.clear();
            // An emergent pair: the oldest cofacet nobody owns yet and that
            // is in no apparent pair; the column is reduced as it stands.
            // The first cofacet of the column's own filtration is the oldest,
            // so the walk stops there when it makes one.
            Key pivot = kNoCofacet;
            bool emergent = false, checked = false;
            if (oldest != nullptr) {
                pivot = (*oldest)[j];
            } else {
                found_.clear();
                forEachCofacet(u, d, s, false, [&](Key t, int32_t w, uint32_t) {
                    if (!checked && t.f == s.f) {
                        checked = true;
                        Key facet;
                        int32_t v[kMaxVertices];
                        withVertex(u, d + 1, w, v);
                        if (pivots.find(t.idx) == nullptr && !zeroApparentFacet(v, d + 1, t, facet)) {
                            pivot = t;
                            emergent = true;
                            return false;
                        }
                    }
                    found_.push_back(t);
                    return true;
                });
                if (!emergent)
                    for (const Key& t : found_)
                        if (pivot.f < 0 || older(t, pivot)) pivot = t;
            }
            bool has = pivot.f >= 0;
            if (has && !emergent) {
                Key facet;
                if (!checked && pivots.find(pivot.idx) == nullptr && !zeroApparentFacet(pivot, d + 1, facet)) {
                    emergent = true;
                } else {
                    const auto [first, last] = sortedCoboundary(s, d, u, oldest == nullptr);
                    column_.add(first, last);
                    has = column_.pivot(pivot);
                }
            }
            while (has && !emergent) {
                if (const uint64_t* owner = pivots.find(pivot.idx)) {
                    const Key c = columns[*owner];
                    addCoboundary(c, d);
                    beforePush(working);
                    working.push_back(c);
                    for (uint64_t r = offset[*owner]; r < offset[*owner + 1]; ++r) {
                        addCoboundary(record[r], d);
                        beforePush(working);
                        working.push_back(record[r]);
                    }
                } else {
                    Key facet;
                    if (!zeroApparentFacet(pivot, d + 1, facet)) break;
                    // The pivot belongs to an apparent pair whose column was
                    // skipped: add that column, the facet's plain coboundary.
                    addCoboundary(facet, d);
                    beforePush(working);
                    working.push_back(facet);
                }
                has = column_.pivot(pivot);
            }
            if (has) {
                pivots.insert(pivot.idx, j);
                report(u, d, s, &pivot);
                // Keep the record, each simplex added an odd number of times.
                std::sort(working.begin(), working.end(), olderFirst);
                for (size_t a = 0; a < working.size();) {
                    size_t b = a;
                    while (b < working.size() && sameKey(working[b], working[a])) ++b;
                    if ((b - a) % 2 == 1) {
                        beforePush(record);
                        record.push_back(working[a]);
                    }
                    a = b;
                }
            } else {
                report(u, d, s, nullptr);
            }
            offset.push_back(record.size());
            poll.step(1 + working.size());
        }
    }

    // fn(key, vertices (decreasing), edge rank or kUnknown) for every simplex
    // of dimension d: the edges by rank, the others from their facet without
    // their largest vertex, so that each comes once.
    void forEachSimplex(int32_t d, const std::function<void(Key, const int32_t*, uint32_t)>& fn) const {
        if (d == 1) {
            for (size_t r = 0; r < edges_.size(); ++r) {
                const int32_t u[2] = {edges_.ends[r].hi, edges_.ends[r].lo};
                fn(edgeKey(static_cast<uint32_t>(r)), u, static_cast<uint32_t>(r));
            }
            return;
        }
        int32_t v[kMaxVertices];
        forEachSimplex(d - 1, [&](Key s, const int32_t* u, uint32_t) {
            forEachCofacet(u, d - 1, s, true, [&](Key t, int32_t w, uint32_t) {
                withVertex(u, d, w, v);
                fn(t, v, kUnknown);
                return true;
            });
        });
    }

    // Columns of dimension d + 1 from the simplices of dimension d: every
    // cofacet is produced once, from the facet without its largest vertex.
    // Pivots of dimension d and simplices in apparent pairs are left out.
    void assemble(int32_t d, const IndexMap& pivots, std::vector<Key>& columns) {
        uint64_t listed = 0;
        forEachSimplex(d, [&](Key s, const int32_t* u, uint32_t own) {
            pollSignalsAt(listed++);
            if (bits_) {
                assembleAmongBits(s, u, d, own, pivots, columns);
                return;
            }
            int32_t v[kMaxVertices];
            forEachCofacet(u, d, s, true, [&](Key t, int32_t w, uint32_t newest) {
                if (pivots.find(t.idx) != nullptr) return true;
                withVertex(u, d + 1, w, v);
                Key other;
                if (zeroApparentCofacet(v, d + 1, t, other) ||
                    zeroApparentFacet(v, d + 1, t, other, youngestOf(own, newest)))
                    return true;
                beforePush(columns);
                columns.push_back(t);
                return true;
            });
        });
        std::sort(columns.begin(), columns.end(), [](const Key& a, const Key& b) { return older(b, a); });
    }

    // A cofacet of the simplex at hand: its key, the vertex it adds and the newest edge to that vertex.
    struct Gathered {
        Key t;
        int32_t w;
        uint32_t newest;
    };

    // assemble's work for one simplex s (vertices u) over the bit rows.  Its
    // cofacets t add a common neighbour w above u[0], and their cofacets add
    // to t another common neighbour of s that is adjacent to w: the lengths
    // from s to each common neighbour are read once, and t's apparent pair
    // with a cofacet is looked for in the words of w's row.
    void assembleAmongBits(Key s, const int32_t* u, int32_t d, uint32_t own, const IndexMap& pivots,
                           std::vector<Key>& columns) {
        const int32_t k = d + 1;
        uint64_t common[BitRows::kMaxWords];
        commonNeighbours(u, k, 0, common);
        gathered_.clear();
        lengths_.clear();
        cofacetsAmong(u, d, s, common, -1, [&](Key t, int32_t w, uint32_t newest, const int64_t* lengths) {
            reach_[w] = t.f;
            slot_[w] = static_cast<uint32_t>(gathered_.size());
            gathered_.push_back({t, w, newest});
            for (int32_t i = 0; i < k; ++i) lengths_.push_back(lengths[i]);
            return true;
        });
        int64_t within[kMaxVertices][kMaxVertices];
        pairFiltrations(u, k, within);
        int32_t v[kMaxVertices];
        for (const Gathered& g : gathered_) {
            if (g.w < u[0]) break;  // the cofacets come in decreasing order of the added vertex
            if (pivots.find(g.t.idx) != nullptr) continue;
            withVertex(u, k, g.w, v);
            Key other;
            if (apparentCofacetAmong(u, k, within, g, common) ||
                zeroApparentFacet(v, d + 1, g.t, other, youngestOf(own, g.newest)))
                continue;
            beforePush(columns);
            columns.push_back(g.t);
        }
    }

    // Whether t = s with g.w added (s: k vertices u, decreasing, pair
    // filtrations `within`) is the youngest facet of full filtration of its
    // oldest cofacet of equal filtration, as zeroApparentCofacet.  That
    // cofacet adds a common neighbour of s adjacent to g.w, the largest whose
    // lengths to t stay within t's filtration; gathered_ holds its lengths to u.
    bool apparentCofacetAmong(const int32_t* u, int32_t k, const int64_t (*within)[kMaxVertices], const Gathered& g,
                              const uint64_t* common) const {
        const Key t = g.t;
        const uint64_t* row_w = bits_->row(g.w);
        for (size_t x = bits_->words(); x-- > 0;) {
            for (uint64_t bits = common[x] & row_w[x]; bits != 0;) {
                const int32_t top_bit = 63 - std::countl_zero(bits);
                bits &= ~(uint64_t{1} << top_bit);
                const auto added = static_cast<int32_t>(x * 64) + top_bit;
                if (reach_[added] > t.f) continue;
                const int64_t joining = bits_->rounded(bits_->entry(g.w, added));
                if (joining > t.f) continue;
                // The cofacet's vertices, decreasing, each with its role: an
                // index into u, or -1 for g.w and -2 for the added vertex.
                int32_t c[kMaxVertices], role[kMaxVertices];
                int32_t i = 0, at = 0;
                const auto insert = [&](int32_t vertex, int32_t r) {
                    for (; i < k && u[i] > vertex; ++i, ++at) {
                        c[at] = u[i];
                        role[at] = i;
                    }
                    c[at] = vertex;
                    role[at++] = r;
                };
                insert(std::max(g.w, added), g.w > added ? -1 : -2);
                insert(std::min(g.w, added), g.w > added ? -2 : -1);
                for (; i < k; ++i, ++at) {
                    c[at] = u[i];
                    role[at] = i;
                }
                // Its pair filtrations, from what is known already.
                const int64_t* to_w = lengths_.data() + static_cast<size_t>(slot_[g.w]) * k;
                const int64_t* to_added = lengths_.data() + static_cast<size_t>(slot_[added]) * k;
                int64_t pf[kMaxVertices][kMaxVertices];
                for (int32_t p = 0; p < k + 2; ++p)
                    for (int32_t q = p + 1; q < k + 2; ++q) {
                        const int32_t a = std::max(role[p], role[q]), b = std::min(role[p], role[q]);
                        pf[p][q] = pf[q][p] = b >= 0 ? within[a][b] : a >= 0 ? (b == -1 ? to_w : to_added)[a] : joining;
                    }
                const int32_t left_out = youngestFullFacet(pf, k + 2, t.f);
                return left_out >= 0 && c[left_out] == added;
            }
        }
        return false;
    }

    const EdgeOrder& edges_;
    int32_t n_;
    int32_t top_;
    std::vector<PersistencePair>& pairs_;
    std::vector<const uint64_t*> binom_;
    std::optional<BitRows> bits_;  // where they suit the graph
    NeighbourRows g_;              // otherwise: sorted rows,
    std::vector<int64_t> fkey_;    // and the rounded length per entry
    WorkingColumn column_;
    std::vector<Key> found_;   // a coboundary as it is enumerated
    KeyBlocks column_blocks_;  // sorted coboundaries kept for one column
    KeyBlocks kept_blocks_;    // sorted coboundaries kept for the dimension
    IndexMap kept_;            // simplex index -> its run in kept_runs_
    std::vector<std::pair<const Key*, const Key*>> kept_runs_;
    size_t kept_keys_ = 0;
    std::vector<uint64_t> seen_;         // hashed bits of the indices whose coboundaries were sorted
    std::vector<uint64_t> apparent_of_;  // by edge rank: the triangle of its apparent pair, or kNoTriangle
    // assembleAmongBits' view of one simplex: its cofacets, the rounded
    // lengths from each added vertex to the simplex's vertices (k a cofacet),
    // and by added vertex its cofacet's rounded filtration and place.
    std::vector<Gathered> gathered_;
    std::vector<int64_t> lengths_;
    std::vector<int64_t> reach_;
    std::vector<uint32_t> slot_;
};

}  // namespace

void reduceHigherDimensions(int32_t n, const EdgeOrder& edges, const std::vector<uint8_t>& merging, int32_t top,
                            std::vector<PersistencePair>& pairs, RowForm form) {
    if (top < 1 || top + 2 > kMaxVertices) throw std::length_error("dimension too large for 64-bit simplex indices");
    if (form == RowForm::BITS && n > BitRows::kMaxPoints) throw std::length_error("too many points for bit rows");
    RipsCohomology(n, edges, top, pairs, form).run(merging);
}

}  // namespace kavil::persistence::detail
