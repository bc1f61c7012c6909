// Neighbour bit rows of the edges of a filtration.
#include "bit_rows.hpp"

#include "working_column.hpp"

namespace kavil::persistence::detail {

// Sets both bits of every edge first, then prefix-counts the words, and only then places each
// edge's rank and rounded length at its two entries.
BitRows::BitRows(int32_t n, const EdgeOrder& edges)
    : words_(wordsFor(n)), bits_(static_cast<size_t>(n) * words_, 0), start_(bits_.size()) {
    for (const EdgeEnds& e : edges.ends) {
        bits_[static_cast<size_t>(e.lo) * words_ + static_cast<size_t>(e.hi >> 6)] |= uint64_t{1} << (e.hi & 63);
        bits_[static_cast<size_t>(e.hi) * words_ + static_cast<size_t>(e.lo >> 6)] |= uint64_t{1} << (e.lo & 63);
    }
    uint64_t count = 0;
    // start_[x] is the number of bits set in all earlier words, so an entry is that count plus the
    // bits below w in w's own word.
    for (size_t x = 0; x < bits_.size(); ++x) {
        start_[x] = count;
        count += bitCount(bits_[x]);
    }
    rank_.resize(count);
    rounded_.resize(count);
    for (size_t r = 0; r < edges.size(); ++r) {
        const EdgeEnds e = edges.ends[r];
        const int64_t length = roundedFiltration(edges.length[r]);
        // The edge {lo, hi} has one entry in lo's row and one in hi's, and both carry the same
        // rank r and rounded length.
        for (const uint64_t at : {entry(e.lo, e.hi), entry(e.hi, e.lo)}) {
            rank_[at] = static_cast<uint32_t>(r);
            rounded_[at] = length;
        }
    }
}

}  // namespace kavil::persistence::detail
