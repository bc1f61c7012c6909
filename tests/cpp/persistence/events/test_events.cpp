// Persistence of event streams against tables, failures and a brute-force reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kavil/persistence/events/events.hpp"
#include "kavil/persistence/events/exact_persistence.hpp"

using namespace kavil::persistence;

namespace {
// Essential pairs carry this as their death, and a multiset of keys can hold and compare it
// because infinity equals itself.
constexpr double kInf = std::numeric_limits<double>::infinity();
using EventType = PersistenceEventType;

// The simplex is moved into the event, so callers may pass temporaries such as {0, 1} directly.
PersistenceEvent add(Simplex s) { return {EventType::ADD, std::move(s)}; }
PersistenceEvent remove(Simplex s) { return {EventType::REMOVE, std::move(s)}; }

using PairKey = std::tuple<int32_t, double, double>;  // dimension, birth, death

// Each pair is reduced to (dimension, birth, death), so the comparison ignores pair order and the
// birth and death simplex indices. A multiset keeps duplicates, so two identical finite pairs must
// both appear.
std::multiset<PairKey> keysOf(const std::vector<PersistencePair>& pairs) {
    std::multiset<PairKey> out;
    for (const auto& p : pairs) out.emplace(p.dimension, p.birth, p.death);
    return out;
}

// --- tables of event streams ----------------------------------------------

struct StreamCase {
    // Also the gtest parameter name and the PrintTo output.
    std::string name;
    std::vector<PersistenceEvent> events;
    uint64_t max_dim;
    // Expected pairs as keysOf produces them.
    std::multiset<PairKey> pairs;
    // One expected Betti number per dimension. The table shows the vector's length follows the
    // complex, not max_dim: "empty" gives {0} and "edge" gives {1} under max_dim 2.
    std::vector<uint64_t> betti;
    // Expected count of column additions made during reduction.
    uint64_t operations;
};

// Prints only the case name, so gtest does not dump the event vectors on failure.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class EventStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EventStreams, PairsBettiAndDiagnostics) {
    const auto& c = GetParam();
    PersistenceOptions options;
    options.max_dim = c.max_dim;
    options.backend = PersistenceBackend::CUDA_HYBRID;  // never reported by this entry
    auto r = updatePersistence(c.events, options);
    ASSERT_TRUE(r.isOk()) << r.error().message;
    const auto& v = r.value();
    EXPECT_EQ(keysOf(v.pairs), c.pairs);
    EXPECT_EQ(v.betti_numbers, c.betti);
    EXPECT_EQ(v.pair_count, v.pairs.size());
    EXPECT_EQ(v.operations, c.operations);
    // Memory is expected to be exactly 32 bytes per input event plus 32 per output pair. For
    // hollow_triangle that is 32 * (6 + 4) = 320.
    EXPECT_EQ(v.memory_bytes, 32 * (c.events.size() + v.pairs.size()));
    // The reported backend is 0 even though CUDA_HYBRID was requested above.
    EXPECT_EQ(v.backend, 0);
    EXPECT_EQ(v.mode, 0);
    EXPECT_FALSE(v.approximation_applied);
    // The tolerance is reported as 1e-12 even in the default mode, where approximation_applied is
    // false.
    EXPECT_EQ(v.approximation_tolerance, 1e-12);
    EXPECT_GE(v.elapsed_ms, 0.0);
    // Pairs come grouped by dimension.
    EXPECT_TRUE(std::is_sorted(v.pairs.begin(), v.pairs.end(),
                               [](const auto& a, const auto& b) { return a.dimension < b.dimension; }));
}

// Three vertices and then three edges. The expected pairs show vertices born at 0 and edges at 1.
// Edges [0,1] and [0,2] each merge a component, and [1,2] closes a loop.
const std::vector<PersistenceEvent> kTriangleBoundary = {add({0}), add({1}), add({2}), add({0, 1}), add({0, 2}),
                                                         add({1, 2})};

// `a` is taken by value, so the shared kTriangleBoundary is copied and never modified.
std::vector<PersistenceEvent> plus(std::vector<PersistenceEvent> a, const std::vector<PersistenceEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Worked case "edge": both vertices are born at 0, and the edge at 1 kills one of them, giving
// (0,0,1) and the essential (0,0,inf) with Betti {1}. In filled_triangle the triangle at 2 kills
// the loop born at 1. In hollow_tetrahedron three edges kill vertices and three edges open loops
// that the faces kill. The fourth face leaves the essential 2-sphere, giving Betti {1,0,1}.
// Removals of absent simplices, or of faces that still have cofaces, leave the result unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, EventStreams,
    ::testing::Values(
        StreamCase{"empty", {}, 2, {}, {0}, 0},
        StreamCase{"one_vertex", {add({0})}, 2, {{0, 0.0, kInf}}, {1}, 0},
        StreamCase{"edge", {add({0}), add({1}), add({0, 1})}, 2, {{0, 0.0, 1.0}, {0, 0.0, kInf}}, {1}, 0},
        StreamCase{"two_components", {add({0}), add({5})}, 2, {{0, 0.0, kInf}, {0, 0.0, kInf}}, {2}, 0},
        StreamCase{"hollow_triangle", kTriangleBoundary, 2,
                   {{0, 0.0, 1.0}, {0, 0.0, 1.0}, {0, 0.0, kInf}, {1, 1.0, kInf}}, {1, 1}, 2},
        StreamCase{"hollow_triangle_max_dim_0", kTriangleBoundary, 0,
                   {{0, 0.0, 1.0}, {0, 0.0, 1.0}, {0, 0.0, kInf}}, {1}, 2},
        StreamCase{"filled_triangle", plus(kTriangleBoundary, {add({0, 1, 2})}), 2,
                   {{0, 0.0, 1.0}, {0, 0.0, 1.0}, {0, 0.0, kInf}, {1, 1.0, 2.0}}, {1, 0}, 2},
        StreamCase{"duplicate_vertices_in_an_edge", {add({0}), add({1}), add({0, 1}), add({0, 1})}, 2,
                   {{0, 0.0, 1.0}, {0, 0.0, kInf}}, {1}, 0},
        StreamCase{"remove_face_with_coface_is_a_no_op", {add({0}), add({1}), add({0, 1}), remove({0})}, 2,
                   {{0, 0.0, 1.0}, {0, 0.0, kInf}}, {1}, 0},
        StreamCase{"remove_edge_then_vertex", {add({0}), add({1}), add({0, 1}), remove({0, 1}), remove({0})}, 2,
                   {{0, 0.0, kInf}}, {1}, 0},
        StreamCase{"remove_missing_vertex", {add({0}), remove({7})}, 2, {{0, 0.0, kInf}}, {1}, 0},
        StreamCase{"remove_filled_face_reopens_loop", plus(kTriangleBoundary, {add({0, 1, 2}), remove({0, 1, 2})}), 2,
                   {{0, 0.0, 1.0}, {0, 0.0, 1.0}, {0, 0.0, kInf}, {1, 1.0, kInf}}, {1, 1}, 2},
        // Boundary of a tetrahedron: a 2-sphere.
        StreamCase{"hollow_tetrahedron",
                   {add({0}), add({1}), add({2}), add({3}), add({0, 1}), add({0, 2}), add({0, 3}), add({1, 2}),
                    add({1, 3}), add({2, 3}), add({0, 1, 2}), add({0, 1, 3}), add({0, 2, 3}), add({1, 2, 3})},
                   2,
                   {{0, 0.0, 1.0}, {0, 0.0, 1.0}, {0, 0.0, 1.0}, {0, 0.0, kInf}, {1, 1.0, 2.0}, {1, 1.0, 2.0},
                    {1, 1.0, 2.0}, {2, 2.0, kInf}},
                   {1, 0, 1}, 9}),
    [](const auto& info) { return info.param.name; });

// --- failures ---------------------------------------------------------------

struct FailureCase {
    // Case name, used for the test name and by PrintTo.
    std::string name;
    std::vector<PersistenceEvent> events;
    // Expected Result code.
    int32_t code;
    // Expected error text, compared exactly.
    std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EventFailures : public ::testing::TestWithParam<FailureCase> {};

// A failed result must also report no value, not just a non-ok status.
TEST_P(EventFailures, FirstBadEventEndsTheCall) {
    auto r = updatePersistence(GetParam().events, PersistenceOptions{});
    ASSERT_FALSE(r.isOk());
    EXPECT_FALSE(r.hasValue());
    EXPECT_EQ(r.code(), GetParam().code);
    EXPECT_EQ(r.error().message, GetParam().message);
}

const std::string kFaces = "persistence event stream must add simplex faces before cofaces";
const std::string kMalformed = "persistence event simplex must be non-empty and non-negative";

// Builds the simplex [0, 1, ..., n-1]. With only vertex 0 present, huge_simplex fails the face
// rule rather than any size rule.
Simplex range(int32_t n) {
    Simplex s(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = i;
    return s;
}

// Removals are validated too: an empty remove is malformed even as the first event. Within one
// event the malformed check runs before the face check.
INSTANTIATE_TEST_SUITE_P(
    Table, EventFailures,
    ::testing::Values(FailureCase{"edge_first", {add({0, 1})}, PH_INVALID_INPUT, kFaces},
                      FailureCase{"missing_second_vertex", {add({0}), add({0, 1})}, PH_INVALID_INPUT, kFaces},
                      FailureCase{"triangle_missing_edge", {add({0}), add({1}), add({2}), add({0, 1}), add({1, 2}),
                                                            add({0, 1, 2})},
                                  PH_INVALID_INPUT, kFaces},
                      FailureCase{"removed_face", {add({0}), add({1}), remove({1}), add({0, 1})}, PH_INVALID_INPUT,
                                  kFaces},
                      FailureCase{"huge_simplex", {add({0}), add(range(100000))}, PH_INVALID_INPUT, kFaces},
                      FailureCase{"empty_add", {add({0}), add({})}, PH_INVALID_INPUT, kMalformed},
                      FailureCase{"empty_remove", {remove({})}, PH_INVALID_INPUT, kMalformed},
                      FailureCase{"negative", {add({-1})}, PH_INVALID_INPUT, kMalformed},
                      // The malformed event is reported even though an earlier-checked rule would also fail later.
                      FailureCase{"negative_before_faces", {add({3, -2})}, PH_INVALID_INPUT, kMalformed}),
    [](const auto& info) { return info.param.name; });

// The options are rejected before any event is looked at. add({}) would be malformed, yet the
// max_radius message is the one returned.
TEST(UpdatePersistence, InvalidOptionsComeFirst) {
    PersistenceOptions options;
    options.max_radius = -1.0;
    auto r = updatePersistence({add({})}, options);
    EXPECT_EQ(r.code(), PH_INVALID_INPUT);
    EXPECT_EQ(r.error().message, "persistence max_radius must be non-negative");
}

// The two finite dimension-0 pairs live from 0 to 1. Tolerance 1.5 drops both, leaving only the
// essential classes. The Betti numbers and the operation count stay as in exact mode, so the full
// reduction still runs before filtering.
TEST(UpdatePersistence, ApproxModeDropsShortFinitePairsOnly) {
    PersistenceOptions options;
    options.mode = PersistenceMode::APPROX;
    options.error_tolerance = 1.5;  // every finite pair has lifetime exactly 1
    auto r = updatePersistence(kTriangleBoundary, options);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(keysOf(r.value().pairs), (std::multiset<PairKey>{{0, 0.0, kInf}, {1, 1.0, kInf}}));
    EXPECT_EQ(r.value().betti_numbers, (std::vector<uint64_t>{1, 1}));
    EXPECT_TRUE(r.value().approximation_applied);
    EXPECT_EQ(r.value().mode, 1);
    EXPECT_EQ(r.value().approximation_tolerance, 1.5);
    EXPECT_EQ(r.value().operations, 2u);

    options.error_tolerance = 1.0;  // strict comparison: lifetime 1 survives
    // All four hollow-triangle pairs survive.
    EXPECT_EQ(updatePersistence(kTriangleBoundary, options).value().pairs.size(), 4u);
}

// Event type 7 is none of the named types. The Betti vector {1} shows vertex 1 was taken out, as a
// REMOVE would do.
TEST(UpdatePersistence, NonAddTypesRemove) {
    std::vector<PersistenceEvent> events = {add({0}), add({1}), {static_cast<EventType>(7), {1}}};
    auto r = updatePersistence(events, PersistenceOptions{});
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.value().betti_numbers, (std::vector<uint64_t>{1}));
}

// --- property: random valid streams ------------------------------------------

// Reference diagram: the full boundary matrix of the final complex, with
// filtration value = dimension and a random order inside each dimension,
// reduced column by column in the textbook way.
std::multiset<PairKey> bruteForceDiagram(const std::set<Simplex>& complex, uint64_t max_dim, std::mt19937& rng) {
    // Shuffling first and then stable-sorting by size keeps dimensions ascending with a random
    // order inside each. Every facet therefore precedes its cofaces, which the reduction below
    // relies on.
    std::vector<Simplex> order(complex.begin(), complex.end());
    std::shuffle(order.begin(), order.end(), rng);
    std::stable_sort(order.begin(), order.end(), [](const Simplex& a, const Simplex& b) { return a.size() < b.size(); });
    std::map<Simplex, size_t> index;
    // Maps each simplex to its column and row position.
    for (size_t i = 0; i < order.size(); ++i) index[order[i]] = i;
    const size_t n = order.size();
    // Dense mod-2 boundary matrix: columns[j][i] is set when simplex i is a facet of simplex j.
    std::vector<std::vector<bool>> columns(n, std::vector<bool>(n, false));
    for (size_t j = 0; j < n; ++j) {
        // Vertices have an empty boundary.
        if (order[j].size() < 2) continue;
        for (size_t skip = 0; skip < order[j].size(); ++skip) {
            Simplex facet = order[j];
            facet.erase(facet.begin() + static_cast<std::ptrdiff_t>(skip));
            // Throws if a facet is absent. The model never holds a simplex without its facets, so
            // this does not happen for valid streams.
            columns[j][index.at(facet)] = true;
        }
    }
    // Lowest nonzero row of column j, or -1 for a zero column.
    auto low = [&](size_t j) -> long {
        for (size_t i = n; i-- > 0;)
            if (columns[j][i]) return static_cast<long>(i);
        return -1;
    };
    // Pivot of each already-reduced column, used to detect clashes.
    std::vector<long> lows(n, -1);
    for (size_t j = 0; j < n; ++j) {
        // Adds the earlier column with the same pivot and repeats until the pivot is unique or the
        // column becomes zero.
        for (bool changed = true; changed;) {
            changed = false;
            const long l = low(j);
            if (l < 0) break;
            for (size_t k = 0; k < j; ++k) {
                if (lows[k] == l) {
                    // XOR is column addition over the two-element field.
                    for (size_t i = 0; i < n; ++i) columns[j][i] = columns[j][i] != columns[k][i];
                    changed = true;
                    break;
                }
            }
        }
        // Stores the final pivot so later columns can clash with it.
        lows[j] = low(j);
    }
    std::vector<bool> paired(n, false);
    std::multiset<PairKey> out;
    for (size_t j = 0; j < n; ++j) {
        if (lows[j] < 0) continue;
        const auto i = static_cast<size_t>(lows[j]);
        // Column j kills the class born at its pivot row i. With filtration equal to dimension,
        // the pair is (d, d+1) for the birth simplex's dimension d, so no zero-length pairs arise.
        paired[i] = paired[j] = true;
        const auto d = static_cast<int32_t>(order[i].size()) - 1;
        if (static_cast<uint64_t>(d) <= max_dim)
            out.emplace(d, static_cast<double>(d), static_cast<double>(d + 1));
    }
    // Simplices that are neither killed nor killing are essential classes.
    for (size_t k = 0; k < n; ++k) {
        const auto d = static_cast<int32_t>(order[k].size()) - 1;
        if (!paired[k] && static_cast<uint64_t>(d) <= max_dim) out.emplace(d, static_cast<double>(d), kInf);
    }
    return out;
}

class RandomStreams : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomStreams, MatchDirectComplexAndBruteForce) {
    // Each seed gives a reproducible stream, complex order and reference order.
    std::mt19937 rng(GetParam());
    const int32_t vertices = 7;
    std::set<Simplex> model;  // independent model of the complex
    std::vector<PersistenceEvent> events;
    // True when every facet is already in the model. Vertices always qualify.
    auto hasAllFacets = [&](const Simplex& s) {
        if (s.size() < 2) return true;
        for (size_t skip = 0; skip < s.size(); ++skip) {
            Simplex f = s;
            f.erase(f.begin() + static_cast<std::ptrdiff_t>(skip));
            if (!model.count(f)) return false;
        }
        return true;
    };
    // std::includes needs both ranges sorted. Every simplex here comes from the mask loop, which
    // lists vertices in ascending order.
    auto hasCoface = [&](const Simplex& s) {
        for (const auto& t : model)
            if (t.size() > s.size() && std::includes(t.begin(), t.end(), s.begin(), s.end())) return true;
        return false;
    };
    // Every non-empty subset of the vertices with at most 4 of them.
    std::vector<Simplex> universe;
    // 127 non-empty masks over 7 vertices. Keeping sizes up to 4 leaves 7 + 21 + 35 + 35 = 98
    // simplices, up to dimension 3.
    for (int mask = 1; mask < (1 << vertices); ++mask) {
        Simplex s;
        for (int32_t v = 0; v < vertices; ++v)
            if (mask & (1 << v)) s.push_back(v);
        if (s.size() <= 4) universe.push_back(s);
    }
    auto pick = [&](const std::vector<Simplex>& from) {
        // The range is only valid for a non-empty `from`. Each caller below guarantees that.
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    };
    // Values 0 to 5 add (60%) and 6 to 9 remove. Value 9 removes from the whole universe, so most
    // of its picks are absent simplices.
    std::uniform_int_distribution<int> action(0, 9);
    // Seed 3, for example, gives 30 + 12 * 3 = 66 steps.
    const int steps = 30 + 12 * static_cast<int>(GetParam() % 8);
    for (int step = 0; step < steps; ++step) {
        const int a = action(rng);
        if (a < 6) {
            std::vector<Simplex> addable;
            for (const auto& s : universe)
                if (hasAllFacets(s) && (a == 0 || !model.count(s))) addable.push_back(s);  // a == 0: repeats too
            // Skipped steps add no event, which is why the length is checked after the loop.
            if (addable.empty()) continue;
            const Simplex s = pick(addable);
            events.push_back(add(s));
            model.insert(s);
        } else {
            // Any simplex: absent ones and faces with cofaces are no-op removals.
            const Simplex s = a == 9 || model.empty() ? pick(universe) : pick({model.begin(), model.end()});
            events.push_back(remove(s));
            // Mirrors the expected removal rule: only a present simplex with no coface leaves the
            // complex.
            if (model.count(s) && !hasCoface(s)) model.erase(s);
        }
    }
    ASSERT_GT(events.size(), 15u);

    // Covers a truncated diagram (0 and 1) and one above the highest dimension present (3).
    for (uint64_t max_dim : {0u, 1u, 3u}) {
        PersistenceOptions options;
        options.max_dim = max_dim;
        auto r = updatePersistence(events, options);
        ASSERT_TRUE(r.isOk()) << r.error().message;

        // The same complex built directly, in a different order.
        DeterministicSimplicialComplex direct;
        std::vector<Simplex> shuffled(model.begin(), model.end());
        // Insertion order is shuffled because the filtration order, not insertion order, must
        // decide the result.
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        for (const auto& s : shuffled) direct.addSimplex(s, defaultDeterminismContract());
        auto exact = exactPersistence(direct, max_dim);
        // Pairs are compared by position, including simplex indices, so updatePersistence must
        // list them in the same order as exactPersistence.
        ASSERT_EQ(r.value().pairs.size(), exact.pairs.size());
        for (size_t i = 0; i < exact.pairs.size(); ++i) {
            EXPECT_EQ(r.value().pairs[i].birth_simplex, exact.pairs[i].birth_simplex);
            EXPECT_EQ(r.value().pairs[i].death_simplex, exact.pairs[i].death_simplex);
        }
        EXPECT_EQ(r.value().operations, exact.operations);

        // The reference uses its own random order within each dimension. Only dimension, birth and
        // death are compared, since those do not depend on tie order.
        EXPECT_EQ(keysOf(r.value().pairs), bruteForceDiagram(model, max_dim, rng)) << "max_dim " << max_dim;
    }
}

// Range excludes its end, so seeds 1 to 12 run.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomStreams, ::testing::Range(1u, 13u));

}  // namespace
