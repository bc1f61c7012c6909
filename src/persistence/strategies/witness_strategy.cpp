// Landmark (witness) strategy: the clique complex of max-min landmarks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kavil/persistence/events/exact_persistence.hpp"
#include "kavil/persistence/strategies/landmarks.hpp"
#include "kavil/persistence/strategies/strategies.hpp"

namespace kavil::persistence {

namespace {

// Landmarks go into simplices as int32_t vertices, so point numbers above this cannot be
// landmarks.
constexpr uint64_t kInt32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// A config carrying only the dimension and radius, for the input guard; other fields keep their
// defaults.
PersistenceComputeConfig configOf(uint64_t max_dim, double max_radius) {
    PersistenceComputeConfig c;
    c.max_dim = max_dim;
    c.max_radius = max_radius;
    return c;
}

}  // namespace

// Distance between two point numbers of the stored cloud, with guardedDistance's
// overflow-to-infinity rule.
double WitnessComplex::distance(uint64_t a, uint64_t b) const {
    return guardedDistance(points.data() + a * dim, points.data() + b * dim, dim);
}

// Refuses the cloud or landmark list before anything is added, then adds each landmark as a vertex
// at 0, each landmark pair within max_radius as an edge at its length and, with three or more
// landmarks, larger cliques. graph holds positions in the landmark list, while simplices are
// written with point numbers.
void WitnessComplex::build(DeterministicSimplicialComplex& complex) const {
    if (const char* cause = inputGuardFailure(points, dim, configOf(max_dim, max_radius)))
        throw RipsInputRefused(cause);
    const uint64_t n = points.size() / dim;
    for (const uint64_t l : landmarks)
        if (l >= n || l > kInt32Max) throw RipsInputRefused("landmark numbers must name points of the cloud");

    const size_t count = landmarks.size();
    std::vector<std::vector<int32_t>> graph(count);
    for (size_t a = 0; a < count; ++a)
        for (size_t b = a + 1; b < count; ++b) {
            const double d = distance(landmarks[a], landmarks[b]);
            if (std::isfinite(d) && d <= max_radius) {
                graph[a].push_back(static_cast<int32_t>(b));
                graph[b].push_back(static_cast<int32_t>(a));
            }
        }
    // Ascending by construction: smaller numbers arrive first from earlier rows.

    for (const uint64_t l : landmarks)
        complex.addSimplexWithFiltration({static_cast<int32_t>(l)}, 0.0, defaultDeterminismContract());
    // Each edge is visited once, from its smaller position, and its distance is recomputed as the
    // filtration value.
    for (size_t a = 0; a < count; ++a)
        for (const int32_t b : graph[a]) {
            if (static_cast<size_t>(b) <= a) continue;
            const double d = distance(landmarks[a], landmarks[b]);
            if (!std::isfinite(d)) continue;
            const Simplex edge = canonicalSimplex({static_cast<int32_t>(landmarks[a]), static_cast<int32_t>(landmarks[b])});
            complex.addSimplexWithFiltration(edge, d, defaultDeterminismContract());
        }
    if (count >= 3) addCliques(graph, complex);
}

// Adds cliques of the landmark graph from size 3 up to the bound largestCliqueSize gives for
// max_dim, all cliques of one size before the next. A clique's filtration value is its diameter in
// point distances; cliques above max_radius are dropped and a vertex set already inserted is not
// added again.
void WitnessComplex::addCliques(const std::vector<std::vector<int32_t>>& graph,
                                DeterministicSimplicialComplex& complex) const {
    const uint64_t count = graph.size();
    const uint64_t largest = largestCliqueSize(max_dim, count);
    CliqueSet inserted;
    auto emit = [&](const std::vector<int32_t>& clique) {
        const double f = cliqueDiameter(clique, [&](int32_t a, int32_t b) { return distance(landmarks[a], landmarks[b]); });
        if (!std::isfinite(f) || f > max_radius) return;
        Simplex sorted = clique;
        std::sort(sorted.begin(), sorted.end());
        if (!inserted.insert(sorted).second) return;
        Simplex named;
        named.reserve(sorted.size());
        // Positions are mapped to point numbers only after sorting, so the inserted set stays
        // keyed by positions.
        for (const int32_t l : sorted) named.push_back(static_cast<int32_t>(landmarks[l]));
        complex.addSimplexWithFiltration(canonicalSimplex(std::move(named)), f, defaultDeterminismContract());
    };
    for (uint64_t size = 3; size <= largest; ++size)
        for (uint64_t a = 0; a < count; ++a) expandCliquesFrom(static_cast<int32_t>(a), size, graph, emit);
}

// Clouds of at most 10000 points go to the blocked strategy instead. Otherwise a landmark_count of
// 0 means 5% of n clamped to [100, 5000]: 40000 points give 2000 landmarks, 12000 give 600 and
// 200000 give 5000. Max-min landmarks over a copy of the cloud form the complex whose exact
// persistence is returned.
std::vector<PersistencePair> witnessPersistence(std::span<const double> points, uint64_t dim,
                                                const PersistenceComputeConfig& config, uint64_t landmark_count) {
    if (const char* cause = inputGuardFailure(points, dim, config)) throw RipsInputRefused(cause);
    const uint64_t n = points.size() / dim;
    if (!witnessUsesLandmarks(n)) return parallelBlockedPersistence(points, dim, config);
    if (landmark_count == 0)
        landmark_count = std::clamp<uint64_t>(static_cast<uint64_t>(static_cast<double>(n) * 0.05), 100, 5000);

    WitnessComplex witness;
    witness.points.assign(points.begin(), points.end());
    witness.dim = dim;
    witness.landmarks = selectLandmarks(points, dim, n, landmark_count, LandmarkMethod::MAXMIN);
    witness.max_dim = config.max_dim;
    witness.max_radius = config.max_radius;
    DeterministicSimplicialComplex complex;
    witness.build(complex);
    return finishPairs(exactPersistence(complex, config.max_dim).pairs, config.max_dim);
}

}  // namespace kavil::persistence
