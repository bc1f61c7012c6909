#pragma once
// Simplices as vertex lists and the simplicial complex that persistence
// events build.  The complex keeps its simplices in insertion order, so every
// listing is reproducible from the sequence of operations alone.
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavil/core/priced_growth.hpp"
#include "kavil/persistence/determinism.hpp"

namespace kavil::persistence {

using Simplex = std::vector<int32_t>;

// FNV-1a-64 of each vertex's four little-endian bytes, folded in with the
// golden-ratio mixing step.  `start` is the running value before the first
// vertex (the clique sets of the large-input strategies start at the length).
uint64_t simplexHash(std::span<const int32_t> simplex, uint64_t start = 0) noexcept;

struct SimplexHasher {
    size_t operator()(const Simplex& s) const noexcept { return static_cast<size_t>(simplexHash(s)); }
};

void checkSimplex(const Simplex& simplex);
Simplex canonicalSimplex(Simplex simplex);  // sorted ascending, duplicates removed
uint64_t simplexDimension(const Simplex& simplex) noexcept;
bool isCanonicalSimplex(const Simplex& simplex) noexcept;
// Both arguments sorted ascending.
bool isFaceOf(const Simplex& face, const Simplex& simplex) noexcept;
// All k-element subsets, each canonical, in the order of a selection mask
// that starts with the last k positions selected.
std::vector<Simplex> kSubsets(const Simplex& simplex, uint64_t k);
// Without the first vertex, without the second, ..., without the last.
std::vector<Simplex> simplexFacets(const Simplex& simplex, const DeterminismContract& contract);

// Visits the facets in the order of simplexFacets, one at a time, and stops as
// soon as visit returns false; returns whether every facet was visited.  Only
// one facet exists at a time, so a simplex with many vertices costs memory
// linear in its length.
template <class Visit>
bool forEachFacet(const Simplex& simplex, Visit&& visit) {
    const size_t n = simplex.size();
    if (n < 2) return true;
    const bool canonical = isCanonicalSimplex(simplex);
    Simplex facet;
    facet.reserve(n - 1);
    for (size_t skip = 0; skip < n; ++skip) {
        facet.assign(simplex.begin(), simplex.begin() + static_cast<std::ptrdiff_t>(skip));
        facet.insert(facet.end(), simplex.begin() + static_cast<std::ptrdiff_t>(skip) + 1, simplex.end());
        if (!canonical) facet = canonicalSimplex(std::move(facet));
        if (!visit(static_cast<const Simplex&>(facet))) return false;
    }
    return true;
}

// Its memory is priced as it grows, under the name "the simplicial complex":
// a refusal is an AllocationRefused, and the complex is left as it was.
class DeterministicSimplicialComplex {
public:
    // Every operation first checks the contract: a level-2 contract that the
    // machine cannot satisfy makes it throw.
    void addSimplex(const Simplex& simplex, const DeterminismContract& contract);
    void addSimplexWithFiltration(const Simplex& simplex, double filtration, const DeterminismContract& contract);
    // A simplex that is absent or still has a coface is left alone.
    void removeSimplex(const Simplex& simplex, const DeterminismContract& contract);

    std::vector<Simplex> simplices(const DeterminismContract& contract) const;
    std::vector<std::pair<Simplex, double>> simplicesWithFiltration(const DeterminismContract& contract) const;

    bool contains(const Simplex& simplex) const { return filtration_.count(simplex) != 0; }
    size_t size() const noexcept { return list_.size(); }
    // What simplicesWithFiltration allocates, in bytes.
    uint64_t listingBytes() const noexcept;

private:
    // Appends an absent simplex to the list and the map.
    void insert(const Simplex& simplex, double filtration);

    std::vector<Simplex> list_;                                      // insertion order
    std::unordered_map<Simplex, double, SimplexHasher> filtration_;  // same simplices as list_
    uint64_t vertex_bytes_ = 0;                                      // the blocks of list_'s vertex lists
    PricedGrowth growth_{"the simplicial complex"};
};

// The heap block of a copy of a vertex list.
inline uint64_t vertexBlockBytes(const Simplex& simplex) noexcept {
    return heapBlockBytes(simplex.size() * sizeof(int32_t));
}

}  // namespace kavil::persistence
