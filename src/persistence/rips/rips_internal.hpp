#pragma once
// Internals shared by the Vietoris-Rips sources (not installed).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavil/persistence/rips/rips.hpp"
#include "mapped_allocator.hpp"
#include "reduction_guard.hpp"

namespace kavil::persistence::detail {

// Open-addressing map from 64-bit keys (simplex indices, vertex pairs) to
// values; sized by what is inserted.  ~0 is not a valid key.
class IndexMap {
public:
    const uint64_t* find(uint64_t key) const {
        if (size_ == 0) return nullptr;
        for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            if (keys_[i] == key) return &values_[i];
            if (keys_[i] == kEmpty) return nullptr;
        }
    }
    void insert(uint64_t key, uint64_t value) {
        if (2 * (size_ + 1) > keys_.size()) grow();
        size_t i = hash(key) & mask_;
        while (keys_[i] != kEmpty && keys_[i] != key) i = (i + 1) & mask_;
        if (keys_[i] == kEmpty) ++size_;
        keys_[i] = key;
        values_[i] = value;
    }
    void clear() {
        keys_.clear();
        values_.clear();
        keys_.shrink_to_fit();
        values_.shrink_to_fit();
        mask_ = 0;
        size_ = 0;
    }

private:
    static constexpr uint64_t kEmpty = ~0ull;  // never a valid index: C(n, k) fits below it
    static size_t hash(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }
    void grow() {
        const size_t cap = keys_.empty() ? 64 : keys_.size() * 2;
        priceGrowth(keys_.size() * 2 * sizeof(uint64_t), cap * 2 * sizeof(uint64_t));
        MappedVector<uint64_t> keys(cap, kEmpty), values(cap);
        const size_t mask = cap - 1;
        for (size_t s = 0; s < keys_.size(); ++s) {
            if (keys_[s] == kEmpty) continue;
            size_t i = hash(keys_[s]) & mask;
            while (keys[i] != kEmpty) i = (i + 1) & mask;
            keys[i] = keys_[s];
            values[i] = values_[s];
        }
        keys_.swap(keys);
        values_.swap(values);
        mask_ = mask;
    }
    MappedVector<uint64_t> keys_, values_;
    size_t mask_ = 0, size_ = 0;
};

// Both neighbour lists of every vertex, in decreasing vertex order, each
// entry with the rank of its edge in the filtration order.
struct NeighbourRows {
    int32_t n = 0;
    std::vector<uint64_t> offsets;
    std::vector<int32_t> neighbours;
    std::vector<uint32_t> rank;

    // Position of b in the row of a, or the row's end when b is not a neighbour.
    uint64_t entry(int32_t a, int32_t b) const;
};

NeighbourRows neighbourRows(int32_t n, const EdgeOrder& edges);

// Whether the edge collapse keeps its rows as bits.  Per walked edge, bit
// rows cost about 10 ns a word (n / 64 words), a row merge about 30 ns a
// neighbour (mean degree 2m / n): bit rows where they cost at most half as
// much, which keeps their n^2 / 4 bytes within twice the graph's own memory.
inline bool collapseUsesBitRows(int32_t n, uint64_t edges) {
    return static_cast<uint64_t>(n) * static_cast<uint64_t>(n) <= 192 * edges;
}

// The share of edges the filtered edge collapse is expected to drop: the
// walk's test, on the graph as it is, for up to 256 edges spread evenly over
// its rows, sampled in rounds until the share is clearly on one side of
// `threshold` (NaN: all of them).  Edges longer than `last_length` are not
// part of the filtration.
double collapseDropShare(const RadiusGraph& graph, double last_length, double threshold);

// Union-find over the edges in filtration order: flags the edges that join two
// components and, when asked, appends the pairs of dimension 0.
std::vector<uint8_t> mergingEdges(int32_t n, const EdgeOrder& edges, std::vector<PersistencePair>* pairs);

// What reducing dimensions 1..top of the graph's filtration, up to the last
// edge that ties with `last_length`, would cost on bit rows and on sorted
// rows, estimated on a sample of its edges (row_form.cpp).  The same graph
// and top give the same estimate.
class RowCosts {
public:
    RowCosts(const RadiusGraph& graph, double last_length, int32_t top);

    // The rows that cost less for the whole graph, or for the `kept` edges
    // the collapse leaves of it; sorted where bits do not suit the memory of
    // the edges reduced (BitRows::suit).
    RowForm form() const;
    RowForm form(uint64_t kept) const;

private:
    int32_t n_;
    int32_t top_;
    double edges_ = 0.0;  // estimated; 0 when nothing was sampled
    // Over the sampled edges, by dimension: the simplices at each, and the
    // degrees of their vertices.
    double simplices_[5] = {};
    double degrees_[4] = {};
};

// RowCosts(graph, last_length, top).form().
RowForm reductionRowForm(const RadiusGraph& graph, double last_length, int32_t top);

// collapsePays and collapseRuns for a reduction on rows of `form`, the
// reductionRowForm of the same graph, last length and dimensions.
bool collapsePays(const RadiusGraph& graph, double last_length, int32_t top, RowForm form);
bool collapseRuns(const RadiusGraph& graph, double last_length, int32_t max_dim, EdgeCollapse collapse, RowForm form);

// Pairs of dimensions 1..top by coboundary reduction over Z/2 on the n
// vertices' neighbour rows.  `merging[r]` marks the edge of rank r that
// merged two components in dimension 0.
void reduceHigherDimensions(int32_t n, const EdgeOrder& edges, const std::vector<uint8_t>& merging, int32_t top,
                            std::vector<PersistencePair>& pairs, RowForm form);

}  // namespace kavil::persistence::detail
