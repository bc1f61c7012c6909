// Simplices, their hash and helpers, and the simplicial complex that events build.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "kavil/persistence/determinism.hpp"
#include "kavil/persistence/events/simplicial_complex.hpp"
#include "persistence/concurrency_override.hpp"

using namespace kavil::persistence;
using kavil::persistence::testing::ConcurrencyOverride;
using kavil::persistence::testing::eightThreads;
using kavil::persistence::testing::oneThread;

namespace {

// --- simplexHash ----------------------------------------------------------

struct HashCase {
    // The simplex passed to simplexHash exactly as listed, with its vertex order kept.
    Simplex simplex;
    uint64_t expected;  // from an independent FNV-1a script
};

class SimplexHashKnown : public ::testing::TestWithParam<HashCase> {};

// Checks simplexHash against the fixed 64-bit values in the table below.
TEST_P(SimplexHashKnown, MatchesReference) {
    EXPECT_EQ(simplexHash(GetParam().simplex), GetParam().expected);
}

// {1, 2} and {2, 1} expect different values, so the hash follows the vertex order as given and
// never puts the simplex in canonical form first; the empty simplex is pinned to 0, and 2147483647
// tests the largest int32 vertex.
INSTANTIATE_TEST_SUITE_P(Table, SimplexHashKnown,
                         ::testing::Values(HashCase{{}, 0}, HashCase{{0}, 0x4d2576803c058daeULL},
                                           HashCase{{1, 2}, 0xae32d55fb016934aULL},
                                           HashCase{{2, 1}, 0x9a3fecc6d45cc001ULL},
                                           HashCase{{4, 7, 9}, 0x1b6cf965f3b417cbULL},
                                           HashCase{{2147483647}, 0x994ef665dc60d98aULL}));

// FNV-1a XORs each byte into the state before multiplying by the prime; XOR with a zero byte
// changes nothing, so hashing one vertex 0 reduces to four plain multiplications.
TEST(SimplexHash, SingleVertexIsFnvOfFourZeroBytesPlusGoldenConstant) {
    // FNV-1a-64 of four zero bytes, computed by hand from the offset basis and prime.
    uint64_t f = 0xcbf29ce484222325ULL;
    // The multiplication wraps modulo 2^64, which is the arithmetic FNV-1a-64 is defined in.
    for (int i = 0; i < 4; ++i) f *= 0x100000001b3ULL;
    EXPECT_EQ(f, 0x4d25767f9dce13f5ULL);
    // The hash of a one-vertex simplex is that FNV value plus 0x9e3779b9, and the sum also wraps
    // in uint64_t.
    EXPECT_EQ(simplexHash(Simplex{0}), f + 0x9e3779b9ULL);
}

// --- simplex helpers ------------------------------------------------------

TEST(SimplexHelpers, CanonicalFormDimensionAndChecks) {
    // Canonical form sorts the vertices and drops repeats: {2, 0, 2, 1} becomes {0, 1, 2}.
    EXPECT_EQ(canonicalSimplex({2, 0, 2, 1}), (Simplex{0, 1, 2}));
    EXPECT_EQ(canonicalSimplex({}), Simplex{});
    // The dimension is the vertex count minus one, floored at 0, so the empty simplex and a single
    // vertex both give 0.
    EXPECT_EQ(simplexDimension({}), 0u);
    EXPECT_EQ(simplexDimension({5}), 0u);
    EXPECT_EQ(simplexDimension({1, 2, 3}), 2u);
    // Canonical means strictly increasing, so either a repeated vertex or a descent makes the
    // check fail.
    EXPECT_TRUE(isCanonicalSimplex({0, 1, 5}));
    EXPECT_FALSE(isCanonicalSimplex({0, 0, 1}));
    EXPECT_FALSE(isCanonicalSimplex({1, 0}));

    // The exception messages are compared exactly, so changing their wording breaks these checks;
    // the empty case is tested apart from the negative one.
    try {
        checkSimplex({});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "simplex must contain at least one vertex");
    }
    try {
        checkSimplex({0, -1});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "simplex vertices must be non-negative");
    }
    // A single vertex 0 passes, so zero counts as a valid vertex.
    EXPECT_NO_THROW(checkSimplex({0}));
}

struct FaceCase {
    Simplex face;
    Simplex simplex;
    bool expected;
};

class IsFaceOfTable : public ::testing::TestWithParam<FaceCase> {};

// Compares each table row's isFaceOf result with the expected answer.
TEST_P(IsFaceOfTable, MergeWalk) {
    EXPECT_EQ(isFaceOf(GetParam().face, GetParam().simplex), GetParam().expected);
}

// The empty face is a face of every simplex, the empty one included, and a simplex is a face of
// itself. {1, 1} is not a face of {1, 2}, so a vertex of the simplex cannot match a repeated face
// vertex twice.
INSTANTIATE_TEST_SUITE_P(Table, IsFaceOfTable,
                         ::testing::Values(FaceCase{{}, {1, 2}, true}, FaceCase{{}, {}, true},
                                           FaceCase{{1}, {0, 1, 2}, true}, FaceCase{{0, 2}, {0, 1, 2}, true},
                                           FaceCase{{0, 1, 2}, {0, 1, 2}, true}, FaceCase{{3}, {0, 1, 2}, false},
                                           FaceCase{{0, 3}, {0, 1, 2}, false},
                                           FaceCase{{0, 1, 2, 3}, {0, 1, 2}, false},
                                           FaceCase{{1, 1}, {1, 2}, false}));

// Facet i drops the vertex at position i: {4, 7, 9} gives {7, 9}, then {4, 9}, then {4, 7}. A
// single vertex has no facets, so the empty simplex is never produced.
TEST(SimplexHelpers, FacetsOfTriangleDropOneVertexInPositionOrder) {
    const auto contract = defaultDeterminismContract();
    EXPECT_EQ(simplexFacets({4, 7, 9}, contract), (std::vector<Simplex>{{7, 9}, {4, 9}, {4, 7}}));
    EXPECT_TRUE(simplexFacets({4}, contract).empty());
    EXPECT_EQ(simplexFacets({3, 8}, contract), (std::vector<Simplex>{{8}, {3}}));
}

TEST(SimplexHelpers, FacetsOfUnsortedInputAreCanonical) {
    // Each facet is put in canonical form and duplicates are kept. Dropping position 0 of {1, 0,
    // 1} leaves {0, 1}, position 1 leaves {1, 1}, which becomes {1}, and position 2 leaves {1, 0},
    // which becomes {0, 1}.
    EXPECT_EQ(simplexFacets({1, 0, 1}, defaultDeterminismContract()), (std::vector<Simplex>{{0, 1}, {1}, {0, 1}}));
}

TEST(SimplexHelpers, KSubsetsFollowTheSelectionMask) {
    // k = 0 and k larger than the vertex count both give no subsets, not the empty set.
    EXPECT_TRUE(kSubsets({1, 2, 3}, 0).empty());
    EXPECT_TRUE(kSubsets({1, 2}, 3).empty());
    EXPECT_EQ(kSubsets({1, 2, 3}, 3), (std::vector<Simplex>{{1, 2, 3}}));
    // With k = 1 the single vertices come out last to first, matching the mask order shown below.
    EXPECT_EQ(kSubsets({4, 7, 9}, 1), (std::vector<Simplex>{{9}, {7}, {4}}));
    // Mask 0011, 0101, 0110, 1001, 1010, 1100.
    EXPECT_EQ(kSubsets({0, 1, 2, 3}, 2),
              (std::vector<Simplex>{{2, 3}, {1, 3}, {1, 2}, {0, 3}, {0, 2}, {0, 1}}));
}

// For each k, checks the subset count and the number of distinct subsets against C(7, k), and
// checks that every subset is a face.
TEST(SimplexHelpers, KSubsetsAreAllDistinctSubsets) {
    const Simplex s{0, 2, 5, 6, 9, 11, 12};
    for (uint64_t k = 1; k <= s.size(); ++k) {
        const auto subsets = kSubsets(s, k);
        std::set<Simplex> unique(subsets.begin(), subsets.end());
        uint64_t binomial = 1;
        // Multiplying before dividing keeps each step exact, because after step i the value is
        // C(n, i + 1): for n = 7 and k = 2, 1 * 7 / 1 = 7, then 7 * 6 / 2 = 21.
        for (uint64_t i = 0; i < k; ++i) binomial = binomial * (s.size() - i) / (i + 1);
        EXPECT_EQ(subsets.size(), binomial) << k;
        EXPECT_EQ(unique.size(), binomial) << k;
        for (const auto& sub : subsets) EXPECT_TRUE(isFaceOf(sub, s));
    }
    // Facets are the (n-1)-subsets in the same order.
    EXPECT_EQ(simplexFacets(s, defaultDeterminismContract()), kSubsets(s, s.size() - 1));
}

TEST(SimplexHelpers, FacetWalkStopsAtTheFirstRefusal) {
    // A 100000-vertex simplex, so visiting every facet would be costly; the test only passes if
    // the walk stops early.
    Simplex huge(100000);
    for (int32_t i = 0; i < 100000; ++i) huge[i] = i;
    int visited = 0;
    const bool all = forEachFacet(huge, [&](const Simplex& facet) {
        ++visited;
        EXPECT_EQ(facet.size(), 99999u);
        // The first facet drops position 0, so it starts at vertex 1 and has 99999 vertices.
        EXPECT_EQ(facet.front(), 1);
        return false;
    });
    // forEachFacet returns false when the callback refuses a facet, and makes no further calls.
    EXPECT_FALSE(all);
    EXPECT_EQ(visited, 1);
}

// --- the complex ----------------------------------------------------------

TEST(SimplicialComplex, AddKeepsInsertionOrderAndDimensionFiltration) {
    DeterministicSimplicialComplex c;
    const auto k = defaultDeterminismContract();
    c.addSimplex({3}, k);
    c.addSimplex({1}, k);
    c.addSimplex({1, 3}, k);
    c.addSimplex({3}, k);  // present: nothing changes
    // Simplices are listed in insertion order, not by dimension or vertex value.
    EXPECT_EQ(c.simplices(k), (std::vector<Simplex>{{3}, {1}, {1, 3}}));
    const auto listed = c.simplicesWithFiltration(k);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2].first, (Simplex{1, 3}));
    // addSimplex sets the filtration to the dimension: 1.0 for the edge {1, 3} and 0.0 for a
    // vertex.
    EXPECT_EQ(listed[2].second, 1.0);
    EXPECT_EQ(listed[0].second, 0.0);
    EXPECT_TRUE(c.contains({1, 3}));
    EXPECT_FALSE(c.contains({3, 1}));  // vertex lists are compared as given
}

TEST(SimplicialComplex, AddWithFiltrationUpdatesInPlace) {
    DeterministicSimplicialComplex c;
    const auto k = defaultDeterminismContract();
    c.addSimplexWithFiltration({0}, 0.25, k);
    c.addSimplexWithFiltration({1}, 0.5, k);
    // Adding a present simplex again with a filtration replaces the value but keeps its place: {0}
    // stays first, now at 0.75.
    c.addSimplexWithFiltration({0}, 0.75, k);
    c.addSimplex({1}, k);  // present: the filtration stays
    const auto listed = c.simplicesWithFiltration(k);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], (std::pair<Simplex, double>{{0}, 0.75}));
    EXPECT_EQ(listed[1], (std::pair<Simplex, double>{{1}, 0.5}));
    // NaN and infinity are both refused, with the same message.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        try {
            c.addSimplexWithFiltration({2}, bad, k);
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "simplex filtration must be finite");
        }
    }
    // The refused adds left no entry behind.
    EXPECT_EQ(c.size(), 2u);
    // The empty simplex is refused even with a valid filtration.
    EXPECT_THROW(c.addSimplexWithFiltration({}, 1.0, k), std::invalid_argument);
}

TEST(SimplicialComplex, RemoveLeavesSimplicesWithCofacesAlone) {
    DeterministicSimplicialComplex c;
    const auto k = defaultDeterminismContract();
    for (Simplex s : {Simplex{0}, Simplex{1}, Simplex{2}, Simplex{0, 1}, Simplex{1, 2}}) c.addSimplex(s, k);
    // Removing a simplex that still has a coface, or one that is absent, throws nothing and
    // changes nothing.
    c.removeSimplex({0}, k);  // coface [0, 1]
    c.removeSimplex({7}, k);  // absent
    EXPECT_EQ(c.size(), 5u);
    // Removing the coface first lets the vertex removal take effect.
    c.removeSimplex({0, 1}, k);
    c.removeSimplex({0}, k);
    // The simplices that remain keep their relative order.
    EXPECT_EQ(c.simplices(k), (std::vector<Simplex>{{1}, {2}, {1, 2}}));
    EXPECT_FALSE(c.contains({0}));
    // An invalid simplex still throws, even though it is not in the complex.
    EXPECT_THROW(c.removeSimplex({-3}, k), std::invalid_argument);
}

TEST(SimplicialComplex, LevelTwoContractBlocksEveryOperationLevelThreeDoesNot) {
    // The refusal below happens under eight threads, and the next test shows it also happens on
    // one thread.
    ConcurrencyOverride override(&eightThreads);
    DeterministicSimplicialComplex c;
    const auto two = makeDeterminismContract(2, "t");
    const auto three = makeDeterminismContract(3, "t");
    auto expectBlocked = [](auto&& op) {
        try {
            op();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cannot satisfy simplicial complex determinism contract");
        }
    };
    expectBlocked([&] { c.addSimplex({0}, two); });
    expectBlocked([&] { c.addSimplexWithFiltration({0}, 1.0, two); });
    expectBlocked([&] { c.removeSimplex({0}, two); });
    expectBlocked([&] { c.simplices(two); });
    expectBlocked([&] { c.simplicesWithFiltration(two); });
    // simplexFacets does not throw under the level-2 contract; it returns an empty list instead.
    EXPECT_TRUE(simplexFacets({0, 1}, two).empty());

    c.addSimplex({0}, three);
    c.addSimplex({1}, three);
    c.addSimplex({0, 1}, three);
    EXPECT_EQ(c.simplices(three).size(), 3u);
    EXPECT_EQ(simplexFacets({0, 1}, three).size(), 2u);

    // The contract check comes before the simplex check.
    expectBlocked([&] { c.addSimplex({}, two); });
}

TEST(SimplicialComplex, LevelTwoOnOneThreadIsStillUnsatisfied) {
    ConcurrencyOverride override(&oneThread);
    DeterministicSimplicialComplex c;
    // The level-2 refusal happens even on a single thread, so it does not depend on the thread
    // count.
    EXPECT_THROW(c.addSimplex({0}, makeDeterminismContract(2, "t")), std::runtime_error);
}

}  // namespace
