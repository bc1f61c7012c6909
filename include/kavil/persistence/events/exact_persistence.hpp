#pragma once
// Persistence of an explicit filtered simplicial complex: boundary-matrix
// reduction over Z/2, each column reduced as soon as its simplex is inserted.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kavil/core/priced_growth.hpp"
#include "kavil/persistence/events/simplicial_complex.hpp"
#include "kavil/persistence/types.hpp"

namespace kavil::persistence {

// Its tables and the working copies of the complex are priced as they grow,
// under the name "the boundary reduction".
class ExactPersistenceEngine {
public:
    explicit ExactPersistenceEngine(uint64_t max_dim) : max_dim_(max_dim) {}

    // Resets the engine, then inserts the complex's simplices in filtration order.
    void buildFilteredComplex(const DeterministicSimplicialComplex& complex);
    // False when the simplex comes more than 1e-12 below an earlier filtration
    // value; it is then not inserted.
    bool insertSimplex(const Simplex& vertices, double filtration);
    ReductionResult extractPairs() const;

    uint64_t additions() const noexcept { return additions_; }
    size_t size() const noexcept { return simplices_.size(); }

private:
    struct Entry {
        Simplex vertices;
        double filtration;
    };

    void reset();

    uint64_t max_dim_;
    std::vector<Entry> simplices_;  // row and column order
    std::unordered_map<Simplex, uint64_t, SimplexHasher> position_;
    std::vector<std::vector<uint64_t>> columns_;  // reduced, rows ascending
    std::vector<int32_t> low_of_column_;
    std::vector<int32_t> column_of_row_;
    uint64_t additions_ = 0;
    double largest_filtration_ = -std::numeric_limits<double>::infinity();
    // Bookkeeping of memory, changed by extractPairs too.
    mutable PricedGrowth growth_{"the boundary reduction"};
};

ReductionResult exactPersistence(const DeterministicSimplicialComplex& complex, uint64_t max_dim);

}  // namespace kavil::persistence
