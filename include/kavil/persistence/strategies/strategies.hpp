#pragma once
// The large-input strategies of the Vietoris-Rips driver, reached only through
// the strategy field of the compute configuration: blocked parallel (an
// explicit clique complex on the full distance matrix), landmark (the clique
// complex of max-min landmarks) and sparsified (dominated vertices removed
// first).  Each refuses an input the driver's guard refuses with
// RipsInputRefused.
#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "kavil/persistence/events/simplicial_complex.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "kavil/persistence/types.hpp"

namespace kavil::persistence {

// Sorted vertex lists already inserted; the hash is simplexHash's started at
// the list's length.
struct CliqueHasher {
    size_t operator()(const Simplex& s) const noexcept;
};
using CliqueSet = std::unordered_set<Simplex, CliqueHasher>;

// Cliques of `size` vertices that extend `current` by `candidates` (sorted
// ascending, all adjacent to every vertex of current).  The last candidate is
// taken first and the rest are narrowed by bisection of its sorted list, so
// each clique is reached once.  `emit` receives every complete clique.
template <class Emit>
void expandClique(std::vector<int32_t>& current, std::vector<int32_t> candidates, uint64_t size,
                  const std::vector<std::vector<int32_t>>& lists, Emit& emit);

// Largest clique size of the complexes: max_dim + 2 vertices, at most count.
inline uint64_t largestCliqueSize(uint64_t max_dim, uint64_t count) {
    return max_dim >= count ? count : std::min(max_dim + 2, count);
}

// The filtration value of a clique: its largest pairwise distance (0 for one
// vertex), with dist(a, b) giving the distance of two of its vertices.
template <class Dist>
double cliqueDiameter(const std::vector<int32_t>& clique, Dist&& dist) {
    double f = 0.0;
    for (size_t a = 0; a < clique.size(); ++a)
        for (size_t b = a + 1; b < clique.size(); ++b) f = std::max(f, dist(clique[a], clique[b]));
    return f;
}

// ---- Routing --------------------------------------------------------------

// Whether the driver hands n points to the large-input strategy that the
// strategy value names: PARALLEL_BLOCKED for 512 to 10000 points, WITNESS for
// 5000 or more, SPARSIFIED always; false for every other value.
bool largeInputStrategyApplies(int32_t strategy, uint64_t n);
// The strategy the configuration names, with the driver's settings (the
// sparsified strategy's collapse disabled).
std::vector<PersistencePair> largeInputPersistence(std::span<const double> points, uint64_t dim,
                                                   const PersistenceComputeConfig& config);

enum class BlockedRoute { SMALL_DENSE, STANDARD, OWN, DRIVER };
// Where the blocked strategy computes n points of dim coordinates.
BlockedRoute blockedRoute(uint64_t n, uint64_t dim);
// Whether the landmark strategy builds its own complex (more than 10000 points)
// rather than handing the cloud to the blocked strategy.
bool witnessUsesLandmarks(uint64_t n);

// Every clique of `size` vertices whose smallest vertex is v.
template <class Emit>
void expandCliquesFrom(int32_t v, uint64_t size, const std::vector<std::vector<int32_t>>& lists, Emit& emit) {
    std::vector<int32_t> current{v};
    const auto& of_v = lists[v];
    expandClique(current, std::vector<int32_t>(std::upper_bound(of_v.begin(), of_v.end(), v), of_v.end()), size,
                 lists, emit);
}

// ---- Blocked parallel strategy ------------------------------------------

// 1024 to 10000 points: full matrix, neighbour lists, the clique complex up to
// max_dim + 2 vertices built in parallel, and its exact persistence.  Fewer
// points take the small dense path (more than 16 coordinates: the standard
// path), more go back to the driver.  Pairs sorted by (dimension, birth, death).
std::vector<PersistencePair> parallelBlockedPersistence(std::span<const double> points, uint64_t dim,
                                                        const PersistenceComputeConfig& config);

// Inserts the vertices and edges on the calling thread, then one parallel
// region per clique size; the set and the complex are touched only inside one
// critical section.
class ParallelRipsBuilder {
public:
    // matrix: n x n distances, row-major.
    ParallelRipsBuilder(const std::vector<std::vector<int32_t>>& lists, std::span<const double> matrix,
                        uint64_t max_dim, double max_radius)
        : lists_(lists), matrix_(matrix), max_dim_(max_dim), max_radius_(max_radius) {}

    void build(uint64_t n, DeterministicSimplicialComplex& complex, CliqueSet& inserted) const;

private:
    const std::vector<std::vector<int32_t>>& lists_;
    std::span<const double> matrix_;
    uint64_t max_dim_;
    double max_radius_;
};

// ---- Landmark (witness) strategy ----------------------------------------

// More than 10000 points: the clique complex on max-min landmarks, whose
// simplices name points of the full cloud.  Up to 10000 points: the blocked
// strategy.  landmark_count 0 picks 5% of the points, within [100, 5000].
std::vector<PersistencePair> witnessPersistence(std::span<const double> points, uint64_t dim,
                                                const PersistenceComputeConfig& config, uint64_t landmark_count);

struct WitnessComplex {
    std::vector<double> points;  // row-major
    uint64_t dim = 0;
    std::vector<uint64_t> landmarks;  // point numbers; the position is the landmark number
    uint64_t max_dim = 0;
    double max_radius = 0.0;

    // Throws RipsInputRefused when the fields are inconsistent (nothing is added then).
    void build(DeterministicSimplicialComplex& complex) const;
    // graph: per landmark, the sorted landmark numbers within max_radius.
    void addCliques(const std::vector<std::vector<int32_t>>& graph, DeterministicSimplicialComplex& complex) const;
    // Euclidean distance of two points, +inf once the sum would overflow.
    double distance(uint64_t a, uint64_t b) const;
};

// ---- Sparsified strategy -------------------------------------------------

struct SparsificationSettings {
    uint64_t max_dim = 2;
    double max_radius = 1.0;
    bool enabled = false;
    int32_t threads = 0;
    uint64_t min_points = 100;
    double min_reduction = 0.2;
};

// What the driver passes: the configuration's values with the collapse disabled.
SparsificationSettings sparsificationSettingsFor(const PersistenceComputeConfig& config);

// With the collapse enabled and at least min_points points, dominated vertices
// of the radius graph are removed; when at least min_reduction of the points
// go, the pairs are those of the remaining points (plain filtration values).
// Everything else is the driver's automatic choice on the whole cloud.
std::vector<PersistencePair> sparsifiedPersistence(std::span<const double> points, uint64_t dim,
                                                   const SparsificationSettings& settings);

// ---- implementation of the template --------------------------------------

template <class Emit>
void expandClique(std::vector<int32_t>& current, std::vector<int32_t> candidates, uint64_t size,
                  const std::vector<std::vector<int32_t>>& lists, Emit& emit) {
    if (current.size() == size) {
        emit(current);
        return;
    }
    while (!candidates.empty() && current.size() + candidates.size() >= size) {
        const int32_t c = candidates.back();
        candidates.pop_back();
        const auto& of_c = lists[c];
        std::vector<int32_t> next;
        for (const int32_t x : candidates)
            if (std::binary_search(of_c.begin(), of_c.end(), x)) next.push_back(x);
        current.push_back(c);
        expandClique(current, std::move(next), size, lists, emit);
        current.pop_back();
    }
}

}  // namespace kavil::persistence
