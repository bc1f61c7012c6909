#pragma once
// Sparse products of morphisms, and precomputed products along registered
// chains of stalks.
#include <cstdint>
#include <memory>
#include <vector>

#include "kavil/sheaf/sparse_morphism.hpp"

namespace kavil::sheaf::morphism {

// The morphism that applies `first`, then `second` (the product second x
// first), with sorted columns and exact zeros dropped (NaN stays).  Each
// output entry sums its products in the order second's row, then first's
// row, lists them.  Throws std::length_error "composed morphism nnz exceeds
// int range" before storing anything when the product cannot be held.
SparseMorphism composeSparseMorphisms(const SparseMorphism& first, const SparseMorphism& second);

// The entries second x first stores (validated, matching morphisms),
// returned as soon as the count exceeds `limit`.  Every row is first bounded
// from below without forming its products (a sum of products of one sign is
// never zero), so a product that must exceed the limit is refused at once;
// only rows whose bound is not exact are then formed.
uint64_t countComposedEntries(const SparseMorphism& first, const SparseMorphism& second, uint64_t limit);

class MorphismCompositionOptimizer {
public:
    MorphismCompositionOptimizer();
    ~MorphismCompositionOptimizer();
    MorphismCompositionOptimizer(const MorphismCompositionOptimizer&) = delete;
    MorphismCompositionOptimizer& operator=(const MorphismCompositionOptimizer&) = delete;

    // Validates the morphism and stores a copy for (from, to).
    void addMorphism(int32_t from, int32_t to, const SparseMorphism& morphism);
    // Stores the product of the chain's links under (first id, last id), a
    // snapshot of the links as they are now.  Fewer than two ids do nothing;
    // on failure nothing changes.
    void registerChain(const std::vector<int32_t>& stalkChain);
    // The chain product for the pair, else the added morphism, else an
    // empty record.
    SparseMorphism getComposed(int32_t from, int32_t to) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavil::sheaf::morphism
