// Boundary-matrix reduction over Z/2 of an explicit filtered complex.
#include "kavil/persistence/events/exact_persistence.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "kavil/core/checked_math.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/persistence/bounds.hpp"

namespace kavil::persistence {

namespace {
constexpr double kFiltrationTolerance = 1e-12;
constexpr uint64_t kPollAdditions = uint64_t{1} << 14;  // insertions and column additions between two asks for signals

// Symmetric difference of two ascending lists (addition over Z/2).
std::vector<uint64_t> addColumns(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    std::vector<uint64_t> out;
    out.reserve(a.size() + b.size());
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            out.push_back(a[i++]);
        } else if (b[j] < a[i]) {
            out.push_back(b[j++]);
        } else {
            ++i;
            ++j;
        }
    }
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
    return out;
}

int32_t dimensionOf(const Simplex& s) { return static_cast<int32_t>(s.size()) - 1; }

// A column's block of `rows` entries.
uint64_t columnBytes(uint64_t rows) { return heapBlockBytes(saturatingMul(rows, sizeof(uint64_t))); }

// What std::stable_sort borrows for `count` elements of `size` bytes: half of them.
uint64_t sortBufferBytes(uint64_t count, uint64_t size) { return heapBlockBytes(saturatingMul((count + 1) / 2, size)); }

using FilteredSimplex = std::pair<Simplex, double>;

// A map entry of the merge and of the positions: the next pointer beside the
// key and the value (the block of the key's vertices apart).
using MergeMap = std::unordered_map<Simplex, double, SimplexHasher>;
constexpr uint64_t kMergeNodeBytes = PricedGrowth::nodeBytes<MergeMap>();
constexpr uint64_t kPositionNodeBytes = PricedGrowth::nodeBytes<std::unordered_map<Simplex, uint64_t, SimplexHasher>>();

// The complex's simplices, each once with the smallest of its filtrations,
// in the merge map's order.  The listing is freed once merged and the map
// as its entries move out, so neither outlives this.
std::vector<FilteredSimplex> mergedSimplices(const DeterministicSimplicialComplex& complex, PricedGrowth& growth,
                                             SignalPoll& poll) {
    MergeMap unique;
    {
        auto listed = growth.spending(complex.listingBytes(),
                                      [&] { return complex.simplicesWithFiltration(defaultDeterminismContract()); });
        growth.rebucketing(unique, 2 * listed.size(), 0, [&] { unique.reserve(2 * listed.size()); });
        for (auto& [vertices, filtration] : listed) {
            poll.step();
            const uint64_t key = vertexBlockBytes(vertices);
            // The vertices move into the map; a list seen again frees them.
            std::pair<decltype(unique)::iterator, bool> placed;
            growth.inserting(unique, kMergeNodeBytes,
                             [&] { placed = unique.emplace(std::move(vertices), filtration); });
            if (!placed.second) {
                placed.first->second = std::min(placed.first->second, filtration);
                growth.give(kMergeNodeBytes + key);
            }
        }
        growth.give(heapBlockBytes(listed.capacity() * sizeof(FilteredSimplex)));
    }
    std::vector<FilteredSimplex> merged;
    growth.reserve(merged, unique.size());
    while (!unique.empty()) {
        auto node = unique.extract(unique.begin());
        merged.emplace_back(std::move(node.key()), node.mapped());
        growth.give(kMergeNodeBytes);
    }
    growth.give(PricedGrowth::bucketBytes(unique.bucket_count()));
    return merged;
}
}  // namespace

void ExactPersistenceEngine::reset() { *this = ExactPersistenceEngine(max_dim_); }

void ExactPersistenceEngine::buildFilteredComplex(const DeterministicSimplicialComplex& complex) {
    reset();
    // A column's reduction adds earlier columns to it, each about one unit of
    // work, as is placing a simplex in the order; Ctrl-C is answered between
    // the simplices.
    SignalPoll poll(kPollAdditions);
    growth_.building([&] {
        std::vector<FilteredSimplex> order = mergedSimplices(complex, growth_, poll);
        // Lower filtration first; ties by dimension, then lexicographically.
        // The keys are distinct, so this is a total order and the map's
        // iteration order cannot leak into the result.
        const uint64_t buffer = sortBufferBytes(order.size(), sizeof(FilteredSimplex));
        growth_.borrowing(buffer, [&] {
            std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
                if (a.second != b.second) return a.second < b.second;
                if (a.first.size() == b.first.size()) return a.first < b.first;
                return a.first.size() < b.first.size();
            });
        });
        uint64_t keys = 0;
        for (const auto& [vertices, filtration] : order) {
            const uint64_t before = additions_;
            insertSimplex(vertices, filtration);
            poll.step(additions_ - before + 1);
            keys += vertexBlockBytes(vertices);
        }
        growth_.give(saturatingAdd(keys, heapBlockBytes(order.capacity() * sizeof(FilteredSimplex))));
    });
}

bool ExactPersistenceEngine::insertSimplex(const Simplex& vertices, double filtration) {
    if (vertices.empty()) throw std::invalid_argument("exact persistence simplex must be non-empty");
    for (int32_t v : vertices)
        if (v < 0) throw std::invalid_argument("exact persistence simplex vertices must be non-negative");
    if (!std::isfinite(filtration)) throw std::invalid_argument("exact persistence filtration must be finite");
    if (largest_filtration_ > filtration + kFiltrationTolerance) return false;
    if (position_.count(vertices) != 0) return true;

    const uint64_t c = simplices_.size();
    // Positions travel as int32 in the pivot tables and in the pairs.
    if (c >= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("exact persistence complex has too many simplices");

    // An engine whose insertion threw is left to be discarded: its tables
    // may disagree.
    return growth_.building([&] {
        std::vector<uint64_t> boundary;
        if (vertices.size() >= 2) {
            growth_.reserve(boundary, vertices.size());
            // The one facet forEachFacet holds at a time.
            const uint64_t facet = heapBlockBytes((vertices.size() - 1) * sizeof(int32_t));
            growth_.borrowing(facet, [&] {
                forEachFacet(vertices, [&](const Simplex& f) {
                    auto found = position_.find(f);
                    if (found != position_.end() && found->second < c) boundary.push_back(found->second);
                    return true;
                });
            });
        }
        std::sort(boundary.begin(), boundary.end());
        boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());

        const uint64_t key = vertexBlockBytes(vertices);
        growth_.roomForOne(simplices_);
        growth_.roomForOne(columns_);
        growth_.roomForOne(low_of_column_);
        growth_.roomForOne(column_of_row_);
        growth_.inserting(position_, kPositionNodeBytes + key, [&] { position_.emplace(vertices, c); });
        growth_.spending(key, [&] { simplices_.push_back({vertices, filtration}); });
        columns_.emplace_back();
        low_of_column_.push_back(-1);
        column_of_row_.push_back(-1);

        while (!boundary.empty()) {
            // Every row is an earlier simplex's: below c, which has its slot.
            const uint64_t r = boundary.back();
            const int32_t owner = column_of_row_[r];
            if (owner < 0) {
                column_of_row_[r] = static_cast<int32_t>(c);
                low_of_column_[c] = static_cast<int32_t>(r);
                break;
            }
            const std::vector<uint64_t>& added = columns_[static_cast<size_t>(owner)];
            std::vector<uint64_t> sum = growth_.spending(columnBytes(boundary.size() + added.size()),
                                                         [&] { return addColumns(boundary, added); });
            growth_.give(columnBytes(boundary.capacity()));
            boundary = std::move(sum);
            ++additions_;
        }
        columns_[c] = std::move(boundary);
        largest_filtration_ = std::max(largest_filtration_, filtration);
        return true;
    });
}

ReductionResult ExactPersistenceEngine::extractPairs() const {
    return growth_.building([&] {
        const size_t n = simplices_.size();
        const uint64_t marks = heapBlockBytes((n + 63) / 64 * sizeof(uint64_t));
        growth_.take(marks);
        std::vector<bool> is_low(n, false);
        for (int32_t low : low_of_column_)
            if (low >= 0) is_low[static_cast<size_t>(low)] = true;

        ReductionResult result;
        const auto append = [&](const PersistencePair& pair) {
            growth_.roomForOne(result.pairs);
            result.pairs.push_back(pair);
        };
        for (size_t j = 0; j < n; ++j) {
            const int32_t i = low_of_column_[j];
            if (i < 0) continue;
            const Entry& birth = simplices_[static_cast<size_t>(i)];
            const int32_t d = dimensionOf(birth.vertices);
            if (static_cast<uint64_t>(d) <= max_dim_ && birth.filtration <= simplices_[j].filtration)
                append({birth.filtration, simplices_[j].filtration, d, i, static_cast<int32_t>(j)});
        }
        for (size_t k = 0; k < n; ++k) {
            if (!columns_[k].empty() || is_low[k]) continue;
            const int32_t d = dimensionOf(simplices_[k].vertices);
            if (static_cast<uint64_t>(d) <= max_dim_)
                append({simplices_[k].filtration, std::numeric_limits<double>::infinity(), d, static_cast<int32_t>(k),
                        -1});
        }
        // Stable, so equal dimensions keep the finite-then-essential order above.
        const uint64_t buffer = sortBufferBytes(result.pairs.size(), sizeof(PersistencePair));
        growth_.borrowing(buffer, [&] {
            std::stable_sort(
                result.pairs.begin(), result.pairs.end(),
                [](const PersistencePair& a, const PersistencePair& b) { return a.dimension < b.dimension; });
        });
        growth_.give(marks);
        std::erase_if(result.pairs, [](const PersistencePair& p) { return isShortPair(p.birth, p.death); });
        result.operations = additions_;
        return result;
    });
}

ReductionResult exactPersistence(const DeterministicSimplicialComplex& complex, uint64_t max_dim) {
    ExactPersistenceEngine engine(max_dim);
    engine.buildFilteredComplex(complex);
    return engine.extractPairs();
}

}  // namespace kavil::persistence
