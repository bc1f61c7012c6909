// Boundary-matrix reduction over Z/2 of an explicit filtered complex.
#include "kavil/persistence/events/exact_persistence.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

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
}  // namespace

void ExactPersistenceEngine::reset() {
    simplices_.clear();
    position_.clear();
    columns_.clear();
    low_of_column_.clear();
    column_of_row_.clear();
    additions_ = 0;
    largest_filtration_ = -std::numeric_limits<double>::infinity();
}

void ExactPersistenceEngine::buildFilteredComplex(const DeterministicSimplicialComplex& complex) {
    reset();
    // A column's reduction adds earlier columns to it, each about one unit of
    // work, as is placing a simplex in the order; Ctrl-C is answered between
    // the simplices.
    SignalPoll poll(kPollAdditions);
    const auto listed = complex.simplicesWithFiltration(defaultDeterminismContract());
    std::unordered_map<Simplex, double, SimplexHasher> unique;
    unique.reserve(2 * listed.size());
    for (const auto& [vertices, filtration] : listed) {
        poll.step();
        auto [it, inserted] = unique.emplace(vertices, filtration);
        if (!inserted) it->second = std::min(it->second, filtration);
    }
    std::vector<std::pair<Simplex, double>> order;
    order.reserve(unique.size());
    for (auto& entry : unique) order.emplace_back(entry.first, entry.second);
    // Lower filtration first; ties by dimension, then lexicographically.  The
    // keys are distinct, so this is a total order and the map's iteration
    // order cannot leak into the result.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second < b.second;
        if (a.first.size() == b.first.size()) return a.first < b.first;
        return a.first.size() < b.first.size();
    });
    for (const auto& [vertices, filtration] : order) {
        const uint64_t before = additions_;
        insertSimplex(vertices, filtration);
        poll.step(additions_ - before + 1);
    }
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

    std::vector<uint64_t> boundary;
    forEachFacet(vertices, [&](const Simplex& facet) {
        auto found = position_.find(facet);
        if (found != position_.end() && found->second < c) boundary.push_back(found->second);
        return true;
    });
    std::sort(boundary.begin(), boundary.end());
    boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());

    simplices_.push_back({vertices, filtration});
    position_.emplace(vertices, c);
    columns_.emplace_back();
    low_of_column_.push_back(-1);
    column_of_row_.push_back(-1);

    while (!boundary.empty()) {
        const uint64_t r = boundary.back();
        if (column_of_row_.size() <= r) column_of_row_.resize(r + 1, -1);
        const int32_t owner = column_of_row_[r];
        if (owner < 0) {
            column_of_row_[r] = static_cast<int32_t>(c);
            low_of_column_[c] = static_cast<int32_t>(r);
            break;
        }
        boundary = addColumns(boundary, columns_[static_cast<size_t>(owner)]);
        ++additions_;
    }
    columns_[c] = std::move(boundary);
    largest_filtration_ = std::max(largest_filtration_, filtration);
    return true;
}

ReductionResult ExactPersistenceEngine::extractPairs() const {
    const size_t n = simplices_.size();
    std::vector<bool> is_low(n, false);
    for (int32_t low : low_of_column_)
        if (low >= 0) is_low[static_cast<size_t>(low)] = true;

    ReductionResult result;
    for (size_t j = 0; j < n; ++j) {
        const int32_t i = low_of_column_[j];
        if (i < 0) continue;
        const Entry& birth = simplices_[static_cast<size_t>(i)];
        const int32_t d = dimensionOf(birth.vertices);
        if (static_cast<uint64_t>(d) <= max_dim_ && birth.filtration <= simplices_[j].filtration)
            result.pairs.push_back({birth.filtration, simplices_[j].filtration, d, i, static_cast<int32_t>(j)});
    }
    for (size_t k = 0; k < n; ++k) {
        if (!columns_[k].empty() || is_low[k]) continue;
        const int32_t d = dimensionOf(simplices_[k].vertices);
        if (static_cast<uint64_t>(d) <= max_dim_)
            result.pairs.push_back(
                {simplices_[k].filtration, std::numeric_limits<double>::infinity(), d, static_cast<int32_t>(k), -1});
    }
    // Stable, so equal dimensions keep the finite-then-essential order above.
    std::stable_sort(result.pairs.begin(), result.pairs.end(),
                     [](const PersistencePair& a, const PersistencePair& b) { return a.dimension < b.dimension; });
    std::erase_if(result.pairs, [](const PersistencePair& p) { return isShortPair(p.birth, p.death); });
    result.operations = additions_;
    return result;
}

ReductionResult exactPersistence(const DeterministicSimplicialComplex& complex, uint64_t max_dim) {
    ExactPersistenceEngine engine(max_dim);
    engine.buildFilteredComplex(complex);
    return engine.extractPairs();
}

}  // namespace kavil::persistence
