// Exact persistence of small filtered complexes computed by hand, and refused insertions.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "kavil/persistence/events/exact_persistence.hpp"

using namespace kavil::persistence;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

// Field order matters for the brace tables below. For example, {0, 1, 0, 1, 2} means born at 0,
// dies at 1, dimension 0, born at position 1 and killed at position 2. death_simplex -1 marks an
// essential class.
struct Expected {
    double birth;
    double death;
    int32_t dimension;
    int32_t birth_simplex;
    int32_t death_simplex;
};

void expectPairs(const std::vector<PersistencePair>& got, const std::vector<Expected>& want) {
    // Fatal on a size mismatch, so the loop never indexes past `got`.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].birth, want[i].birth) << i;
        EXPECT_EQ(got[i].death, want[i].death) << i;
        EXPECT_EQ(got[i].dimension, want[i].dimension) << i;
        EXPECT_EQ(got[i].birth_simplex, want[i].birth_simplex) << i;
        EXPECT_EQ(got[i].death_simplex, want[i].death_simplex) << i;
    }
}

// Filtration values come from the complex itself. The expected pairs below show vertices at 0,
// edges at 1 and triangles at 2.
DeterministicSimplicialComplex complexOf(const std::vector<Simplex>& simplices) {
    DeterministicSimplicialComplex c;
    for (const auto& s : simplices) c.addSimplex(s, defaultDeterminismContract());
    return c;
}

TEST(ExactPersistence, OneEdge) {
    auto r = exactPersistence(complexOf({{0}, {1}, {0, 1}}), 2);
    // Edge [0,1] at position 2 kills the younger vertex 1. Vertex 0 stays essential, and no column
    // additions are needed.
    expectPairs(r.pairs, {{0, 1, 0, 1, 2}, {0, kInf, 0, 0, -1}});
    EXPECT_EQ(r.operations, 0u);
}

TEST(ExactPersistence, FilledTriangle) {
    // Inserted out of order on purpose: the filtration order decides.
    const auto c = complexOf({{2}, {1}, {0}, {1, 2}, {0, 2}, {0, 1}, {0, 1, 2}});
    auto r = exactPersistence(c, 2);
    // Order: [0] [1] [2] [0,1] [0,2] [1,2] [0,1,2]; [1,2] reduces to zero after two additions.
    expectPairs(r.pairs, {{0, 1, 0, 1, 3}, {0, 1, 0, 2, 4}, {0, kInf, 0, 0, -1}, {1, 2, 1, 5, 6}});
    EXPECT_EQ(r.operations, 2u);

    auto low = exactPersistence(c, 0);
    // max_dim 0 drops the dimension-1 pair but keeps all vertex pairs.
    expectPairs(low.pairs, {{0, 1, 0, 1, 3}, {0, 1, 0, 2, 4}, {0, kInf, 0, 0, -1}});
}

TEST(ExactPersistence, HollowTriangleHasAnEssentialLoop) {
    auto r = exactPersistence(complexOf({{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}}), 1);
    // Edge [1,2] at position 5 reduces to zero and so starts a loop. With no triangle, the loop
    // stays essential.
    expectPairs(r.pairs, {{0, 1, 0, 1, 3}, {0, 1, 0, 2, 4}, {0, kInf, 0, 0, -1}, {1, kInf, 1, 5, -1}});
}

TEST(ExactPersistence, EmptyComplex) {
    auto r = exactPersistence(DeterministicSimplicialComplex{}, 2);
    EXPECT_TRUE(r.pairs.empty());
    EXPECT_EQ(r.operations, 0u);
}

TEST(ExactPersistence, TiesGoByDimensionThenLexicographically) {
    DeterministicSimplicialComplex c;
    const auto k = defaultDeterminismContract();
    c.addSimplexWithFiltration({1, 2}, 0.0, k);
    c.addSimplexWithFiltration({0, 2}, 0.0, k);
    c.addSimplexWithFiltration({2}, 0.0, k);
    c.addSimplexWithFiltration({1}, 0.0, k);
    c.addSimplexWithFiltration({0}, 0.0, k);
    // Order: [0] [1] [2] [0,2] [1,2]: [0,2] kills vertex 2, [1,2] kills vertex 1.
    auto r = exactPersistence(c, 1);
    ASSERT_EQ(r.pairs.size(), 3u);
    // Zero-length finite pairs at death 0 survive the end filter (death is not above 0).
    expectPairs(r.pairs, {{0, 0, 0, 2, 3}, {0, 0, 0, 1, 4}, {0, kInf, 0, 0, -1}});
}

TEST(ExactPersistence, ShortPairsAboveZeroAreDropped) {
    DeterministicSimplicialComplex c;
    const auto k = defaultDeterminismContract();
    c.addSimplexWithFiltration({0}, 0.0, k);
    c.addSimplexWithFiltration({1}, 0.5, k);
    c.addSimplexWithFiltration({0, 1}, 0.5 + 5e-6, k);
    auto r = exactPersistence(c, 1);
    // Vertex 1 born at 0.5 is killed 5e-6 later. That pair is absent from the result, leaving only
    // the essential vertex 0.
    expectPairs(r.pairs, {{0, kInf, 0, 0, -1}});
}

TEST(ExactPersistence, EdgeWithOnlyOneVertexPresentKillsThatVertex) {
    ExactPersistenceEngine e(2);
    EXPECT_TRUE(e.insertSimplex({0}, 0.0));
    EXPECT_TRUE(e.insertSimplex({0, 1}, 1.0));
    // The engine accepts an edge whose second vertex was never inserted. The only pair reported is
    // vertex 0 killed by the edge, with no essential class.
    expectPairs(e.extractPairs().pairs, {{0, 1, 0, 0, 1}});
}

TEST(ExactPersistence, InsertionRefusesOutOfOrderAndRepeats) {
    ExactPersistenceEngine e(2);
    EXPECT_TRUE(e.insertSimplex({0}, 2.0));
    // A filtration below the last one is refused with false and leaves the size unchanged.
    EXPECT_FALSE(e.insertSimplex({1}, 1.5));
    EXPECT_EQ(e.size(), 1u);
    // A value 1e-13 below the last filtration is still accepted as in order.
    EXPECT_TRUE(e.insertSimplex({1}, 2.0 - 1e-13));
    EXPECT_EQ(e.size(), 2u);
    EXPECT_TRUE(e.insertSimplex({1}, 3.0));  // already present: unchanged
    EXPECT_EQ(e.size(), 2u);
}

struct InsertError {
    Simplex vertices;
    double filtration;
    const char* message;
};

class ExactInsertErrors : public ::testing::TestWithParam<InsertError> {};

TEST_P(ExactInsertErrors, Refused) {
    ExactPersistenceEngine e(2);
    try {
        e.insertSimplex(GetParam().vertices, GetParam().filtration);
        // Reached only if no exception is thrown.
        FAIL();
    } catch (const std::invalid_argument& ex) {
        EXPECT_STREQ(ex.what(), GetParam().message);
    }
    // A refused simplex must not be stored.
    EXPECT_EQ(e.size(), 0u);
}

// Emptiness is checked before the filtration: an empty simplex with NaN reports non-empty, not
// finite. Negative infinity counts as not finite.
INSTANTIATE_TEST_SUITE_P(
    Table, ExactInsertErrors,
    ::testing::Values(InsertError{{}, 0.0, "exact persistence simplex must be non-empty"},
                      InsertError{{}, std::numeric_limits<double>::quiet_NaN(),
                                  "exact persistence simplex must be non-empty"},
                      InsertError{{0, -1}, 0.0, "exact persistence simplex vertices must be non-negative"},
                      InsertError{{0}, std::numeric_limits<double>::quiet_NaN(),
                                  "exact persistence filtration must be finite"},
                      InsertError{{0}, -kInf, "exact persistence filtration must be finite"}));

}  // namespace
