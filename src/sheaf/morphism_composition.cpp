// Sparse composition of morphisms and the chain-product table.
#include "kavil/sheaf/morphism_composition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/sheaf/morphism_table.hpp"

namespace kavil::sheaf::morphism {

namespace {

constexpr uint64_t kMaxEntries = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
// Up to this many columns one dense accumulator (about 16 bytes a column) serves
// every row; wider products accumulate each row's products by sorting them.
constexpr int64_t kDenseColumns = int64_t{1} << 20;
// Entries reserved up front at most (128 MB); beyond, the storage doubles.
constexpr uint64_t kInitialEntries = uint64_t{1} << 24;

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

// One row of second x first: accumulator[j] = c x e + accumulator[j] over
// second's row entries (c, m) and first's row-m entries (e, j), both in
// position order, a new column starting from 0.0; then the columns
// ascending, exact zeros dropped.
class RowProduct {
public:
    RowProduct(const SparseMorphism& first, const SparseMorphism& second)
        : first_(first),
          second_(second),
          dense_(first.from_dim <= std::max<int64_t>(kDenseColumns, static_cast<int64_t>(first.values.size()))) {
        if (dense_) {
            const auto width = static_cast<size_t>(first.from_dim);
            // Accumulator, touched list and the row's columns and values: 4
            // bytes each a column; the bitmap an eighth of a byte.
            guardAllocation(width + 64, 4 * sizeof(float) + 1, 0);
            bits_.assign((width + 63) / 64, 0);
            acc_.resize(bits_.size() * 64);
            touched_.resize(width);
            // One spare slot: the bitmap scan writes a candidate before it
            // knows whether to keep it.
            cols_.resize(width + 1);
            vals_.resize(width + 1);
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
        float* const acc = acc_.data();
        uint64_t* const bits = bits_.data();  // columns this row has touched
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
                    acc[j] = p + 0.0f;
                    touched[t++] = j;
                }
            }
        }
        // Read the columns off the bitmap in order, or sort the touched list
        // when the bitmap has far more words than the row has entries.
        int32_t* const outCols = cols_.data();
        float* const outVals = vals_.data();
        size_t n = 0;
        if (bits_.size() < 8 * t) {
            for (size_t w = 0; w < bits_.size(); ++w) {
                uint64_t word = bits[w];
                bits[w] = 0;
                const auto base = static_cast<int32_t>(w * 64);
                // Most words hold at most two of the row's columns: two are
                // taken without branching (an empty word yields column
                // base + 63, which the accumulator has room for and n skips;
                // spelled out, as a select on `word` compiles to a branch),
                // and a loop picks up the rare rest.
                for (int pass = 0; pass < 2; ++pass) {
                    const int32_t j = base + __builtin_ctzll(word | (uint64_t{1} << 63));
                    const float v = acc[j];
                    outCols[n] = j;
                    outVals[n] = v;
                    n += static_cast<size_t>((word != 0) & (v != 0.0f));
                    word &= word - 1;
                }
                while (word != 0) {
                    const int32_t j = base + __builtin_ctzll(word);
                    keep(outCols, outVals, n, j, acc[j]);
                    word &= word - 1;
                }
            }
        } else {
            std::sort(touched, touched + t);
            for (size_t i = 0; i < t; ++i) {
                keep(outCols, outVals, n, touched[i], acc[touched[i]]);
                bits[touched[i] >> 6] = 0;
            }
        }
        count_ = n;
    }

    void computeSorted(int32_t r) {
        // Few entries can form many products (repeated columns of second
        // meeting long rows of first), all held at once with as many output
        // slots: refused beyond the process's memory before any is stored.
        const uint64_t products = rowProductCount(first_, second_, r);
        guardAllocation(products, sizeof(products_[0]) + sizeof(int32_t) + sizeof(float), 0);
        products_.clear();
        products_.reserve(static_cast<size_t>(products));
        for (int32_t k = second_.row_ptr[r]; k < second_.row_ptr[r + 1]; ++k) {
            const float c = second_.values[k];
            const int32_t m = second_.col_idx[k];
            for (int32_t q = first_.row_ptr[m]; q < first_.row_ptr[m + 1]; ++q)
                products_.emplace_back(first_.col_idx[q], c * first_.values[q]);
        }
        // Stable: the products of one column keep their generation order.
        std::stable_sort(products_.begin(), products_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        cols_.resize(products_.size());
        vals_.resize(products_.size());
        size_t n = 0;
        for (size_t i = 0; i < products_.size();) {
            const int32_t j = products_[i].first;
            float sum = 0.0f;
            for (; i < products_.size() && products_[i].first == j; ++i) sum = products_[i].second + sum;
            keep(cols_.data(), vals_.data(), n, j, sum);
        }
        count_ = n;
    }

    const SparseMorphism& first_;
    const SparseMorphism& second_;
    const bool dense_;
    std::vector<float> acc_;
    std::vector<uint64_t> bits_;
    std::vector<int32_t> touched_;
    std::vector<std::pair<int32_t, float>> products_;
    std::vector<int32_t> cols_;  // the row's entries: the first count_ of cols_ and vals_
    std::vector<float> vals_;
    size_t count_ = 0;
};

// At most this many entries can be stored: per row, the products it
// forms, and never more than the column count.
uint64_t entryBound(const SparseMorphism& first, const SparseMorphism& second) {
    uint64_t bound = 0;
    for (int32_t r = 0; r < second.to_dim; ++r)
        bound += std::min(rowProductCount(first, second, r), static_cast<uint64_t>(first.from_dim));
    return bound;
}

// What a row of `first` contributes when it is a row's only source: whether
// its columns are distinct, how many values are 0 or not finite, and the
// smallest finite non-zero magnitude.
struct SourceRowProfile {
    bool distinct = true;
    int32_t zeros = 0;
    int32_t nonFinite = 0;
    float minMagnitude = std::numeric_limits<float>::infinity();
};

SourceRowProfile profileRow(const SparseMorphism& first, int32_t m) {
    SourceRowProfile p;
    const int32_t start = first.row_ptr[m];
    const int32_t end = first.row_ptr[m + 1];
    std::vector<int32_t> cols(first.col_idx.begin() + start, first.col_idx.begin() + end);
    std::sort(cols.begin(), cols.end());
    p.distinct = std::adjacent_find(cols.begin(), cols.end()) == cols.end();
    for (int32_t q = start; q < end; ++q) {
        const float e = first.values[q];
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
int64_t singleSourceCount(float c, int32_t length, const SourceRowProfile& p) {
    if (!std::isfinite(c)) return length;  // inf x 0 and anything x NaN are NaN, which is kept
    if (c == 0.0f) return p.nonFinite;
    if (std::isinf(p.minMagnitude) || std::fabs(c) * p.minMagnitude != 0.0f) return length - p.zeros;
    return -1;
}

// Room for `entries` entries, refused beyond the process's memory.
void reserveEntries(SparseMorphism& out, uint64_t entries) {
    guardAllocation(entries, sizeof(int32_t) + sizeof(float), 0);
    out.col_idx.reserve(entries);
    out.values.reserve(entries);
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
    const uint64_t bound = entryBound(first, second);
    // Where the product might not fit, count it before storing anything.
    if (bound > kMaxEntries) checkEntryCount(countComposedEntries(first, second, kMaxEntries));
    RowProduct row(first, second);
    out.row_ptr.reserve(static_cast<size_t>(second.to_dim) + 1);
    out.row_ptr.push_back(0);
    // Room for the bound (capped): pages are only touched as entries arrive.
    reserveEntries(out, std::min(bound, kInitialEntries));
    for (int32_t r = 0; r < second.to_dim; ++r) {
        row.compute(r);
        appendRow(out, row.cols(), row.vals());
    }
    // Repeated columns and cancellations can leave the bound far above the result.
    if (out.values.capacity() > 2 * out.values.size()) {
        out.col_idx.shrink_to_fit();
        out.values.shrink_to_fit();
    }
    return out;
}

uint64_t countComposedEntries(const SparseMorphism& first, const SparseMorphism& second, uint64_t limit) {
    RowProduct row(first, second);
    std::vector<SourceRowProfile> profiles(static_cast<size_t>(first.to_dim));
    std::vector<bool> profiled(static_cast<size_t>(first.to_dim), false);
    uint64_t entries = 0;
    for (int32_t r = 0; r < second.to_dim && entries <= limit; ++r) {
        int64_t count = -1;
        if (second.row_ptr[r + 1] - second.row_ptr[r] == 1) {
            const int32_t k = second.row_ptr[r];
            const int32_t m = second.col_idx[k];
            if (!profiled[m]) {
                profiles[m] = profileRow(first, m);
                profiled[m] = true;
            }
            if (profiles[m].distinct)
                count = singleSourceCount(second.values[k], first.row_ptr[m + 1] - first.row_ptr[m], profiles[m]);
        }
        if (count < 0) {
            row.compute(r);
            count = static_cast<int64_t>(row.cols().size());
        }
        entries += static_cast<uint64_t>(count);
    }
    return entries;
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
