#pragma once
// Neighbour rows as bits, with the rank and rounded length of every edge
// beside them (internal, not installed).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavil/persistence/rips/rips.hpp"

namespace kavil::persistence::detail {

// The bits set in x, without the library call that std::popcount makes on
// the x86-64 baseline.
inline uint64_t bitCount(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (x * 0x0101010101010101ull) >> 56;
}

// Row v holds a bit for each neighbour of v, so the common neighbours of a
// simplex are the words of its rows and-ed together.  The edges' ranks and
// rounded lengths are listed row by row in increasing neighbour order: the
// entry of the edge {v, w} is found by counting the bits of v's row below w.
//
// Measured against sorted rows (docs/benchmarks.md): for dimension 1 alone
// they are slower from about 1,200 points on, at every density up to a
// quarter of the pairs (up to 1.9 times at 8,000 points): the entries of
// each common neighbour are read where they lie scattered, which sorted rows
// read in order as they merge.  From dimension 2 on they are faster on all
// but the sparsest graphs, up to 3.3 times.
class BitRows {
public:
    static constexpr int32_t kMaxPoints = 1 << 15;  // a row's words fit on the stack
    static constexpr size_t kMaxWords = kMaxPoints / 64;

    // Whether the rows' memory suits n vertices and m edges for dimensions
    // 1..top; which rows are faster is RowCosts' to say.  They cost n^2 / 4
    // bytes beside 24 an edge where sorted rows and their rounded lengths
    // cost 32: for dimension 1 alone, at most a quarter more, from 1 pair in
    // 32 being an edge on.  From dimension 2 on they pay from fewer edges,
    // and the reduction keeps sorted coboundaries of up to 64 bytes an edge
    // beside either: from 1 pair in 256, at most twice as much.
    static bool suit(int32_t n, uint64_t m, int32_t top) {
        const auto nn = static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
        return n <= kMaxPoints && nn <= (top >= 2 ? 512 : 64) * m;
    }

    static size_t wordsFor(int32_t n) { return (static_cast<size_t>(n) + 63) / 64; }

    BitRows(int32_t n, const EdgeOrder& edges);

    size_t words() const { return words_; }
    const uint64_t* row(int32_t v) const { return bits_.data() + static_cast<size_t>(v) * words_; }
    // By word of v's row: the entry of its first neighbour in that word.
    const uint64_t* starts(int32_t v) const { return start_.data() + static_cast<size_t>(v) * words_; }

    // The entry of the edge {v, w}, which must be an edge.
    uint64_t entry(int32_t v, int32_t w) const {
        const size_t x = static_cast<size_t>(v) * words_ + static_cast<size_t>(w >> 6);
        return start_[x] + bitCount(bits_[x] & ((uint64_t{1} << (w & 63)) - 1));
    }
    uint32_t rank(uint64_t entry) const { return rank_[entry]; }
    int64_t rounded(uint64_t entry) const { return rounded_[entry]; }

private:
    size_t words_;
    std::vector<uint64_t> bits_;    // n rows of words_ words
    std::vector<uint64_t> start_;   // by word of bits_
    std::vector<uint32_t> rank_;    // by entry, two for each edge
    std::vector<int64_t> rounded_;  // by entry: the edge's rounded length
};

}  // namespace kavil::persistence::detail
