// Simplex hash and helpers, and the insertion-ordered simplicial complex.
#include "kavil/persistence/events/simplicial_complex.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "kavil/core/checked_math.hpp"

namespace kavil::persistence {

// Each vertex is hashed on its own with FNV-1a over 4 bytes, then mixed into h. The result depends
// on vertex order, and start lets one hash be chained onto another.
uint64_t simplexHash(std::span<const int32_t> simplex, uint64_t start) noexcept {
    constexpr uint64_t kOffset = 0xcbf29ce484222325ULL;
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    uint64_t h = start;
    for (int32_t v : simplex) {
        // A negative vertex is hashed through its two's-complement bits rather than rejected.
        const auto bits = static_cast<uint32_t>(v);
        uint64_t f = kOffset;
        for (int byte = 0; byte < 4; ++byte) {
            f ^= (bits >> (8 * byte)) & 0xffU;
            f *= kPrime;
        }
        h ^= f + 0x9e3779b9ULL + (h << 6) + (h >> 2);
    }
    return h;
}

// Only emptiness and negative vertices are checked; order and duplicates are not.
void checkSimplex(const Simplex& simplex) {
    if (simplex.empty()) throw std::invalid_argument("simplex must contain at least one vertex");
    for (int32_t v : simplex)
        if (v < 0) throw std::invalid_argument("simplex vertices must be non-negative");
}

// Sorts, then removes adjacent duplicates: {3,1,3} becomes {1,3}.
Simplex canonicalSimplex(Simplex simplex) {
    std::sort(simplex.begin(), simplex.end());
    simplex.erase(std::unique(simplex.begin(), simplex.end()), simplex.end());
    return simplex;
}

// An empty simplex reports 0, the same as a single vertex.
uint64_t simplexDimension(const Simplex& simplex) noexcept { return simplex.empty() ? 0 : simplex.size() - 1; }

// True when the vertices strictly increase, so duplicates fail. Empty and single-vertex simplices
// pass.
bool isCanonicalSimplex(const Simplex& simplex) noexcept {
    return std::adjacent_find(simplex.begin(), simplex.end(), [](int32_t a, int32_t b) { return a >= b; }) ==
           simplex.end();
}

// Both arguments must be sorted ascending, since one forward walk over simplex matches face in
// order. Example: {1,3} in {1,2,3} gives true; {2,4} gives false.
bool isFaceOf(const Simplex& face, const Simplex& simplex) noexcept {
    if (face.size() > simplex.size()) return false;
    auto it = simplex.begin();
    for (int32_t v : face) {
        while (it != simplex.end() && *it < v) ++it;
        if (it == simplex.end() || *it != v) return false;
        ++it;
    }
    return true;
}

// Yields C(n, k) subsets, each re-canonicalised so unsorted input still gives sorted subsets. k of
// 0 or above n yields none.
std::vector<Simplex> kSubsets(const Simplex& simplex, uint64_t k) {
    std::vector<Simplex> out;
    const size_t n = simplex.size();
    if (k == 0 || n < k) return out;
    // Unselected positions (0) before selected ones (1): the first arrangement
    // selects the last k positions.
    std::vector<uint8_t> mask(n, 0);
    std::fill(mask.end() - static_cast<std::ptrdiff_t>(k), mask.end(), uint8_t{1});
    // next_permutation walks masks upward from 0..01..1. For {a,b,c} with k = 2, masks 011, 101
    // and 110 give {b,c}, {a,c} and {a,b}.
    do {
        Simplex subset;
        subset.reserve(static_cast<size_t>(k));
        for (size_t i = 0; i < n; ++i)
            if (mask[i]) subset.push_back(simplex[i]);
        out.push_back(canonicalSimplex(std::move(subset)));
    } while (std::next_permutation(mask.begin(), mask.end()));
    return out;
}

namespace {
// Only level 2 changes behaviour, so the (costlier) violation check runs only there.
bool blockedByContract(const DeterminismContract& contract) {
    return contract.level == 2 && !contractSatisfied(contract);
}

void enforceContract(const DeterminismContract& contract) {
    if (blockedByContract(contract)) throw std::runtime_error("cannot satisfy simplicial complex determinism contract");
}
}  // namespace

// A blocked contract returns an empty list instead of throwing, as does a single vertex.
std::vector<Simplex> simplexFacets(const Simplex& simplex, const DeterminismContract& contract) {
    std::vector<Simplex> out;
    if (blockedByContract(contract) || simplex.size() < 2) return out;
    out.reserve(simplex.size());
    forEachFacet(simplex, [&](const Simplex& facet) {
        out.push_back(facet);
        return true;
    });
    return out;
}

namespace {
// A map entry: its node (the next pointer beside the key and the value) and
// the block of its key's vertices.
constexpr uint64_t kEntryNodeBytes = PricedGrowth::nodeBytes<std::unordered_map<Simplex, double, SimplexHasher>>();
}  // namespace

// The list entry is pushed first. If the map insert throws, it is popped and its bytes given back,
// so list_, filtration_ and the byte counts stay in step. vertex_bytes_ grows only after both
// succeed.
void DeterministicSimplicialComplex::insert(const Simplex& simplex, double filtration) {
    const uint64_t vertices = vertexBlockBytes(simplex);
    growth_.roomForOne(list_);
    growth_.spending(vertices, [&] { list_.push_back(simplex); });
    try {
        growth_.inserting(filtration_, kEntryNodeBytes + vertices, [&] { filtration_.emplace(simplex, filtration); });
    } catch (...) {
        list_.pop_back();
        growth_.give(vertices);
        throw;
    }
    vertex_bytes_ += vertices;
}

// Adding an existing simplex does nothing. A new one gets its dimension as filtration, so a
// triangle gets 2.0. Facets are not required to be present.
void DeterministicSimplicialComplex::addSimplex(const Simplex& simplex, const DeterminismContract& contract) {
    enforceContract(contract);
    checkSimplex(simplex);
    if (filtration_.count(simplex) != 0) return;
    insert(simplex, static_cast<double>(simplexDimension(simplex)));
}

// An existing simplex only has its filtration overwritten and keeps its place in list_.
void DeterministicSimplicialComplex::addSimplexWithFiltration(const Simplex& simplex, double filtration,
                                                              const DeterminismContract& contract) {
    enforceContract(contract);
    checkSimplex(simplex);
    if (!std::isfinite(filtration)) throw std::invalid_argument("simplex filtration must be finite");
    auto found = filtration_.find(simplex);
    if (found != filtration_.end()) {
        found->second = filtration;
        return;
    }
    insert(simplex, filtration);
}

// An absent simplex is ignored. Removal is silently refused while any higher-dimensional listed
// simplex contains it, which needs a full scan of list_.
void DeterministicSimplicialComplex::removeSimplex(const Simplex& simplex, const DeterminismContract& contract) {
    enforceContract(contract);
    checkSimplex(simplex);
    if (filtration_.count(simplex) == 0) return;
    const uint64_t dim = simplexDimension(simplex);
    auto position = list_.end();
    for (auto it = list_.begin(); it != list_.end(); ++it) {
        if (*it == simplex) {
            position = it;
        } else if (simplexDimension(*it) > dim && isFaceOf(simplex, *it)) {
            return;  // still has a coface
        }
    }
    const uint64_t vertices = vertexBlockBytes(simplex);
    list_.erase(position);
    filtration_.erase(simplex);
    vertex_bytes_ -= vertices;
    // This returns what insert spent: the list copy's vertices plus the map node with its key's
    // vertices.
    growth_.give(2 * vertices + kEntryNodeBytes);
}

// Estimates what simplicesWithFiltration allocates: the pair array plus one copy of every vertex
// block.
uint64_t DeterministicSimplicialComplex::listingBytes() const noexcept {
    return saturatingAdd(heapBlockBytes(saturatingMul(list_.size(), sizeof(std::pair<Simplex, double>))),
                         vertex_bytes_);
}

std::vector<Simplex> DeterministicSimplicialComplex::simplices(const DeterminismContract& contract) const {
    enforceContract(contract);
    return list_;
}

std::vector<std::pair<Simplex, double>> DeterministicSimplicialComplex::simplicesWithFiltration(
    const DeterminismContract& contract) const {
    enforceContract(contract);
    std::vector<std::pair<Simplex, double>> out;
    out.reserve(list_.size());
    // Output follows insertion order. A simplex missing from the map falls back to its dimension.
    for (const Simplex& s : list_) {
        auto found = filtration_.find(s);
        out.emplace_back(s, found != filtration_.end() ? found->second : static_cast<double>(simplexDimension(s)));
    }
    return out;
}

}  // namespace kavil::persistence
