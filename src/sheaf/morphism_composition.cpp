// Sparse composition of morphisms and the chain-product table.
#include "kavil/sheaf/morphism_composition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/sheaf/morphism_table.hpp"

namespace kavil::sheaf::morphism {

namespace {

constexpr uint64_t kMaxEntries = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
// A dense accumulator costs a bitmap bit to clear per column and composition,
// and a summary word to scan per 4096 columns and row: it pays when the
// products are not far fewer than the columns.  Its memory (about 4 bytes a
// column) stays within this many columns, or the first link's entries.
constexpr uint64_t kColumnsPerProduct = 16;
constexpr int64_t kDenseColumns = int64_t{1} << 20;
// A row whose touched columns are this many times fewer than the summary's
// words sorts them instead of scanning the summary.
constexpr uint64_t kSummaryWordsPerColumn = 8;
// Entries reserved up front at most (128 MB); beyond, the storage doubles.
constexpr uint64_t kInitialEntries = uint64_t{1} << 24;
constexpr const char* kComposing = "composing the morphisms";

void checkEntryCount(uint64_t entries) {
    if (entries > kMaxEntries) throw std::length_error("composed morphism nnz exceeds int range");
}

// The products row r of second x first forms: each of second's entries meets
// one whole row of first.
uint64_t rowProductCount(const SparseMorphism& first, const SparseMorphism& second, int32_t r) {
    uint64_t products = 0;
    for (int32_t k = second.row_ptr[r]; k < second.row_ptr[r + 1]; ++k) {
        const int32_t m = second.col_idx[k];
        products += static_cast<uint64_t>(first.row_ptr[m + 1] - first.row_ptr[m]);
    }
    return products;
}

// What second x first asks for: its products in all and in its largest row,
// and the entries it can store at most (per row, its products, never more
// than the columns).
struct ProductWork {
    uint64_t products = 0;
    uint64_t largestRow = 0;
    uint64_t entryBound = 0;
};

ProductWork measureWork(const SparseMorphism& first, const SparseMorphism& second) {
    ProductWork work;
    for (int32_t r = 0; r < second.to_dim; ++r) {
        const uint64_t products = rowProductCount(first, second, r);
        work.products += products;
        work.largestRow = std::max(work.largestRow, products);
        work.entryBound += std::min(products, static_cast<uint64_t>(first.from_dim));
    }
    return work;
}

// One row of second x first: accumulator[j] = c x e + accumulator[j] over
// second's row entries (c, m) and first's row-m entries (e, j), both in
// position order, a new column starting from 0.0; then the columns
// ascending, exact zeros dropped.  The scratch follows the work: a dense
// accumulator where the products cover the columns well, else each row's
// products sorted by column.
class RowProduct {
public:
    RowProduct(const SparseMorphism& first, const SparseMorphism& second, const ProductWork& work)
        : first_(first), second_(second) {
        const auto width = static_cast<uint64_t>(first.from_dim);
        dense_ = width > 0 && width / kColumnsPerProduct <= work.products &&
                 first.from_dim <= std::max<int64_t>(kDenseColumns, static_cast<int64_t>(first.values.size()));
        if (dense_) {
            const uint64_t words = (width + 63) / 64;
            const uint64_t summaryWords = (words + 63) / 64;
            const uint64_t rowCap = std::min(width, work.largestRow);
            // Accumulator, bitmap and summary; touched list and the row's
            // columns and values.
            const uint64_t bytes = width * sizeof(float) + (words + summaryWords) * sizeof(uint64_t) +
                                   rowCap * (2 * sizeof(int32_t) + sizeof(float));
            guardedAllocation(bytes, kComposing, [&] {
                // Left uninitialised: a column's slot is read only after the
                // bitmap marks it written in the current row.
                acc_ = std::make_unique_for_overwrite<float[]>(width);
                bits_.assign(words, 0);
                summary_.assign(summaryWords, 0);
                touched_.resize(rowCap);
                cols_.resize(rowCap);
                vals_.resize(rowCap);
            });
        } else {
            const uint64_t bytes =
                pricedBytes(work.largestRow, sizeof(uint64_t) + 2 * sizeof(float) + sizeof(int32_t), 0, 0);
            guardAllocation(bytes, kComposing);
            // Sort keys carry a product's index in 32 bits; a row of more
            // products needs some 80 GB of scratch, more than any machine the
            // guard lets it through on can be expected to spare.
            if (work.largestRow > std::numeric_limits<uint32_t>::max()) throw AllocationFailed(kComposing, bytes);
            allocatingFor(kComposing, bytes, [&] {
                keys_.resize(work.largestRow);
                products_.resize(work.largestRow);
                cols_.resize(work.largestRow);
                vals_.resize(work.largestRow);
            });
        }
    }

    void compute(int32_t r) {
        if (dense_)
            computeDense(r);
        else
            computeSorted(r);
    }

    std::span<const int32_t> cols() const noexcept { return {cols_.data(), count_}; }
    std::span<const float> vals() const noexcept { return {vals_.data(), count_}; }

private:
    // Writes the entry at position n, which it keeps (advancing n) unless
    // the value is 0.0 or -0.0; NaN is kept.
    static void keep(int32_t* cols, float* vals, size_t& n, int32_t col, float value) noexcept {
        cols[n] = col;
        vals[n] = value;
        n += static_cast<size_t>(value != 0.0f);
    }

    void computeDense(int32_t r) {
        float* const acc = acc_.get();
        uint64_t* const bits = bits_.data();        // columns this row has touched
        uint64_t* const summary = summary_.data();  // words of `bits` this row has touched
        int32_t* const touched = touched_.data();
        const int32_t* const firstRows = first_.row_ptr.data();
        const int32_t* const firstCols = first_.col_idx.data();
        const float* const firstVals = first_.values.data();
        size_t t = 0;
        for (int32_t k = second_.row_ptr[r]; k < second_.row_ptr[r + 1]; ++k) {
            const float c = second_.values[k];
            const int32_t m = second_.col_idx[k];
            for (int32_t q = firstRows[m]; q < firstRows[m + 1]; ++q) {
                const int32_t j = firstCols[q];
                const float p = c * firstVals[q];
                uint64_t& word = bits[j >> 6];
                const uint64_t bit = uint64_t{1} << (j & 63);
                if (word & bit) {
                    acc[j] = p + acc[j];
                } else {
                    word |= bit;
                    summary[j >> 12] |= uint64_t{1} << ((j >> 6) & 63);
                    acc[j] = p + 0.0f;
                    touched[t++] = j;
                }
            }
        }
        // The columns in order: off the two-level bitmap, whose scan costs a
        // summary word per 4096 columns, or by sorting the touched list when
        // the row has far fewer columns than the summary has words.
        int32_t* const outCols = cols_.data();
        float* const outVals = vals_.data();
        size_t n = 0;
        if (summary_.size() <= kSummaryWordsPerColumn * t) {
            for (size_t s = 0; s < summary_.size(); ++s) {
                uint64_t marks = summary[s];
                summary[s] = 0;
                while (marks != 0) {
                    const size_t w = s * 64 + static_cast<size_t>(__builtin_ctzll(marks));
                    marks &= marks - 1;
                    uint64_t word = bits[w];
                    bits[w] = 0;
                    const auto base = static_cast<int32_t>(w * 64);
                    do {
                        const int32_t j = base + __builtin_ctzll(word);
                        keep(outCols, outVals, n, j, acc[j]);
                        word &= word - 1;
                    } while (word != 0);
                }
            }
        } else {
            std::sort(touched, touched + t);
            for (size_t i = 0; i < t; ++i) {
                const int32_t j = touched[i];
                keep(outCols, outVals, n, j, acc[j]);
                bits[j >> 6] = 0;
                summary[j >> 12] = 0;
            }
        }
        count_ = n;
    }

    void computeSorted(int32_t r) {
        // Keys column << 32 | generation index: sorted, the products of one
        // column keep their generation order.
        size_t p = 0;
        for (int32_t k = second_.row_ptr[r]; k < second_.row_ptr[r + 1]; ++k) {
            const float c = second_.values[k];
            const int32_t m = second_.col_idx[k];
            for (int32_t q = first_.row_ptr[m]; q < first_.row_ptr[m + 1]; ++q, ++p) {
                keys_[p] = (static_cast<uint64_t>(first_.col_idx[q]) << 32) | p;
                products_[p] = c * first_.values[q];
            }
        }
        std::sort(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(p));
        size_t n = 0;
        for (size_t i = 0; i < p;) {
            const auto j = static_cast<int32_t>(keys_[i] >> 32);
            float sum = 0.0f;
            for (; i < p && static_cast<int32_t>(keys_[i] >> 32) == j; ++i)
                sum = products_[static_cast<uint32_t>(keys_[i])] + sum;
            keep(cols_.data(), vals_.data(), n, j, sum);
        }
        count_ = n;
    }

    const SparseMorphism& first_;
    const SparseMorphism& second_;
    bool dense_ = false;
    std::unique_ptr<float[]> acc_;
    std::vector<uint64_t> bits_;
    std::vector<uint64_t> summary_;
    std::vector<int32_t> touched_;
    std::vector<uint64_t> keys_;
    std::vector<float> products_;
    std::vector<int32_t> cols_;  // the row's entries: the first count_ of cols_ and vals_
    std::vector<float> vals_;
    size_t count_ = 0;
};

// What a row of `first` contributes as a source: its length and distinct
// columns, how many values are 0 or not finite, the signs of the non-zero
// values other than NaN, and the smallest finite non-zero magnitude.
struct SourceRowProfile {
    int32_t length = 0;
    int32_t distinct = 0;
    int32_t zeros = 0;
    int32_t nonFinite = 0;
    uint8_t signs = 0;  // kPositive | kNegative
    float minMagnitude = std::numeric_limits<float>::infinity();
};

constexpr uint8_t kPositive = 1;
constexpr uint8_t kNegative = 2;

SourceRowProfile profileRow(const SparseMorphism& first, int32_t m) {
    SourceRowProfile p;
    const int32_t start = first.row_ptr[m];
    const int32_t end = first.row_ptr[m + 1];
    std::vector<int32_t> cols(first.col_idx.begin() + start, first.col_idx.begin() + end);
    std::sort(cols.begin(), cols.end());
    p.length = end - start;
    p.distinct = static_cast<int32_t>(std::unique(cols.begin(), cols.end()) - cols.begin());
    for (int32_t q = start; q < end; ++q) {
        const float e = first.values[q];
        if (e > 0.0f)
            p.signs |= kPositive;
        else if (e < 0.0f)
            p.signs |= kNegative;
        if (!std::isfinite(e))
            ++p.nonFinite;
        else if (e == 0.0f)
            ++p.zeros;
        else
            p.minMagnitude = std::min(p.minMagnitude, std::fabs(e));
    }
    return p;
}

// The entry count of a row whose only source entry is c times the distinct
// columns of one row of `first`, read off the profile; -1 when a product
// could underflow to zero and the row must be computed.
int64_t singleSourceCount(float c, const SourceRowProfile& p) {
    if (!std::isfinite(c)) return p.length;  // inf x 0 and anything x NaN are NaN, which is kept
    if (c == 0.0f) return p.nonFinite;
    if (std::isinf(p.minMagnitude) || std::fabs(c) * p.minMagnitude != 0.0f) return p.length - p.zeros;
    return -1;
}

// Entries a row of second x first stores, bounded from below without forming
// its products; exact when `exact` is set.
struct RowCount {
    uint64_t lower = 0;
    bool exact = false;
};

// Counts the entries of second x first row by row from profiles of first's
// rows, taken as they are first needed.
class EntryCounter {
public:
    EntryCounter(const SparseMorphism& first, const SparseMorphism& second) : first_(first), second_(second) {
        guardedAllocation(pricedBytes(static_cast<uint64_t>(first.to_dim), sizeof(SourceRowProfile) + 1, 0, 0),
                          kComposing, [&] {
                              profiles_.resize(static_cast<size_t>(first.to_dim));
                              profiled_.assign(static_cast<size_t>(first.to_dim), false);
                          });
    }

    // A column is stored unless its sum is zero.  Sums of products of one
    // sign (zeros aside) are never zero, and a NaN product leaves NaN: when
    // no two non-zero products of the row differ in sign, every column that
    // some source certainly gives a non-zero or NaN product is stored, so the
    // row stores at least the most such columns of one source.
    RowCount count(int32_t r) {
        const int32_t begin = second_.row_ptr[r];
        const int32_t end = second_.row_ptr[r + 1];
        if (begin == end) return {0, true};
        if (end - begin == 1) {
            const SourceRowProfile& p = profile(second_.col_idx[begin]);
            if (p.distinct == p.length) {
                const int64_t exact = singleSourceCount(second_.values[begin], p);
                if (exact >= 0) return {static_cast<uint64_t>(exact), true};
            }
        }
        uint8_t signs = 0;
        int32_t best = 0;
        for (int32_t k = begin; k < end; ++k) {
            const float c = second_.values[k];
            const SourceRowProfile& p = profile(second_.col_idx[k]);
            if (std::isnan(c)) {
                best = std::max(best, p.distinct);  // every product NaN
                continue;
            }
            if (c == 0.0f) continue;  // products 0 or NaN: no sign, no certain column
            const uint8_t flipped = static_cast<uint8_t>(((p.signs & kPositive) << 1) | ((p.signs & kNegative) >> 1));
            signs |= c > 0.0f ? p.signs : flipped;
            // inf x 0 is NaN; a finite c loses at most one column per zero,
            // and none to underflow when its smallest product is non-zero.
            if (std::isinf(c))
                best = std::max(best, p.distinct);
            else if (std::isinf(p.minMagnitude) || std::fabs(c) * p.minMagnitude != 0.0f)
                best = std::max(best, p.distinct - p.zeros);
        }
        if (signs == (kPositive | kNegative)) return {0, false};
        const auto lower = static_cast<uint64_t>(best);
        return {lower, lower == std::min(rowProductCount(first_, second_, r), static_cast<uint64_t>(first_.from_dim))};
    }

private:
    const SourceRowProfile& profile(int32_t m) {
        if (!profiled_[m]) {
            profiles_[m] = profileRow(first_, m);
            profiled_[m] = true;
        }
        return profiles_[m];
    }

    const SparseMorphism& first_;
    const SparseMorphism& second_;
    std::vector<SourceRowProfile> profiles_;
    std::vector<bool> profiled_;
};

// The entries second x first stores, returned as soon as they exceed
// `limit`: first the sum of every row's lower bound, so a product that must
// exceed it is refused without forming any product; then exactly, forming
// the rows whose bound is not exact in `row` (made when first needed).
uint64_t countEntries(const SparseMorphism& first, const SparseMorphism& second, const ProductWork& work,
                      uint64_t limit, std::optional<RowProduct>& row) {
    EntryCounter counter(first, second);
    uint64_t lower = 0;
    for (int32_t r = 0; r < second.to_dim && lower <= limit; ++r) lower += counter.count(r).lower;
    if (lower > limit) return lower;
    uint64_t entries = 0;
    for (int32_t r = 0; r < second.to_dim && entries <= limit; ++r) {
        const RowCount bound = counter.count(r);
        if (bound.exact) {
            entries += bound.lower;
            continue;
        }
        if (!row) row.emplace(first, second, work);
        row->compute(r);
        entries += row->cols().size();
    }
    return entries;
}

// Room for `entries` entries in both arrays, refused beyond the process's
// memory with the blocks they hold now, which live until copied.
void reserveEntries(SparseMorphism& out, uint64_t entries) {
    constexpr uint64_t entryBytes = sizeof(int32_t) + sizeof(float);
    guardedGrowth(out.values.capacity() * entryBytes, entries, entryBytes, kComposing, [&] {
        out.col_idx.reserve(entries);
        out.values.reserve(entries);
    });
}

// Appends one row, refusing an entry count beyond int32 before storing it.
void appendRow(SparseMorphism& out, std::span<const int32_t> cols, std::span<const float> vals) {
    const uint64_t entries = out.values.size() + cols.size();
    checkEntryCount(entries);
    if (entries > out.values.capacity())
        reserveEntries(out, std::min(kMaxEntries, std::max<uint64_t>(2 * out.values.capacity(), entries)));
    out.col_idx.insert(out.col_idx.end(), cols.begin(), cols.end());
    out.values.insert(out.values.end(), vals.begin(), vals.end());
    out.row_ptr.push_back(static_cast<int32_t>(entries));
}

}  // namespace

SparseMorphism composeSparseMorphisms(const SparseMorphism& first, const SparseMorphism& second) {
    first.validate();
    second.validate();
    if (second.from_dim != first.to_dim) throw std::invalid_argument("Morphism composition dimension mismatch");
    SparseMorphism out;
    out.from_dim = first.from_dim;
    out.to_dim = second.to_dim;
    const ProductWork work = measureWork(first, second);
    std::optional<RowProduct> row;
    // Where the product might not fit, count it before storing anything.
    if (work.entryBound > kMaxEntries) checkEntryCount(countEntries(first, second, work, kMaxEntries, row));
    if (!row) row.emplace(first, second, work);
    out.row_ptr.reserve(static_cast<size_t>(second.to_dim) + 1);
    out.row_ptr.push_back(0);
    // Room for the bound (capped): pages are only touched as entries arrive.
    reserveEntries(out, std::min(work.entryBound, kInitialEntries));
    for (int32_t r = 0; r < second.to_dim; ++r) {
        row->compute(r);
        appendRow(out, row->cols(), row->vals());
    }
    // Repeated columns and cancellations can leave the bound far above the result.
    if (out.values.capacity() > 2 * out.values.size()) {
        out.col_idx.shrink_to_fit();
        out.values.shrink_to_fit();
    }
    return out;
}

uint64_t countComposedEntries(const SparseMorphism& first, const SparseMorphism& second, uint64_t limit) {
    std::optional<RowProduct> row;
    return countEntries(first, second, measureWork(first, second), limit, row);
}

struct MorphismCompositionOptimizer::Impl {
    MorphismTable registered;
    MorphismTable composed;  // chain products under (first stalk, last stalk)

    const SparseMorphism& findMorphism(int32_t from, int32_t to) const {
        const auto it = registered.find(StalkPair{from, to});
        if (it == registered.end()) throw std::invalid_argument("Cannot compose a chain with a missing morphism");
        return it->second;
    }
};

MorphismCompositionOptimizer::MorphismCompositionOptimizer() : impl_(std::make_unique<Impl>()) {}

MorphismCompositionOptimizer::~MorphismCompositionOptimizer() = default;

void MorphismCompositionOptimizer::addMorphism(int32_t from, int32_t to, const SparseMorphism& morphism) {
    morphism.validate();
    impl_->registered.insert_or_assign(StalkPair{from, to}, morphism);
}

void MorphismCompositionOptimizer::registerChain(const std::vector<int32_t>& stalkChain) {
    if (stalkChain.size() < 2) return;
    // The first link is read in place; only the products are new.
    const SparseMorphism* current = &impl_->findMorphism(stalkChain[0], stalkChain[1]);
    SparseMorphism product;
    for (size_t i = 2; i < stalkChain.size(); ++i) {
        product = composeSparseMorphisms(*current, impl_->findMorphism(stalkChain[i - 1], stalkChain[i]));
        current = &product;
    }
    const StalkPair ends{stalkChain.front(), stalkChain.back()};
    if (current == &product)
        impl_->composed.insert_or_assign(ends, std::move(product));
    else
        impl_->composed.insert_or_assign(ends, *current);
}

SparseMorphism MorphismCompositionOptimizer::getComposed(int32_t from, int32_t to) const {
    const StalkPair key{from, to};
    if (const auto it = impl_->composed.find(key); it != impl_->composed.end()) return it->second;
    if (const auto it = impl_->registered.find(key); it != impl_->registered.end()) return it->second;
    return SparseMorphism{};
}

}  // namespace kavil::sheaf::morphism
