// The event complex and its reduction priced as they grow: refused by name
// under the guard's test-only limit, the complex left as it was, and
// updatePersistence failing with PH_ABORT and the refusal's text.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/memory_limit_override.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/persistence/events/events.hpp"
#include "kavil/persistence/events/exact_persistence.hpp"

using namespace kavil::persistence;
using kavil::ScopedMemoryLimit;

namespace {

// The guard's words for a refusal of `subject`.
std::regex refusalOf(const std::string& subject) {
    // regex_match needs the whole message to fit: the subject, then two sizes with one decimal in
    // kB or MB.
    return std::regex(subject + " needs \\d+\\.\\d [kM]B, more than the \\d+\\.\\d [kM]B available");
}

// Calls step(0), step(1), ... until one is refused by the guard: their count,
// and the refusal's text in `message`.
template <typename Step>
int32_t stepsUntilRefused(Step step, std::string& message) {
    // Returns the index of the refused step, which equals the number of steps that succeeded.
    // Returns -1 if nothing is refused within a million steps.
    for (int32_t i = 0; i < 1'000'000; ++i) {
        try {
            step(i);
        } catch (const kavil::AllocationRefused& e) {
            message = e.what();
            return i;
        }
    }
    return -1;
}

struct AddCase {
    const char* name;
    // Adds vertex `vertex` to the complex through one of the two add operations.
    void (*add)(DeterministicSimplicialComplex&, int32_t vertex);
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class ComplexUnderALimit : public ::testing::TestWithParam<AddCase> {};

// About 150 bytes a vertex: two copies of its vertex list, a map node, a
// list slot and a bucket or two; so 1 MB holds some 4,000 to 7,000.
TEST_P(ComplexUnderALimit, IsRefusedByNameAndLeftAsItWas) {
    // The 1,000,000-byte limit holds until `limit` leaves scope at the end of the test.
    const ScopedMemoryLimit limit(1'000'000);
    DeterministicSimplicialComplex complex;
    std::string message;
    const int32_t added = stepsUntilRefused([&](int32_t v) { GetParam().add(complex, v); }, message);
    EXPECT_TRUE(std::regex_match(message, refusalOf("the simplicial complex"))) << message;
    // The bounds bracket the 150-bytes-per-vertex estimate above.
    EXPECT_GT(added, 3000);
    EXPECT_LT(added, 7200);
    // A refused add must leave no trace: the count matches, the refused vertex is absent, and each
    // earlier vertex is listed in order with filtration 0.
    ASSERT_EQ(complex.size(), static_cast<size_t>(added));
    EXPECT_FALSE(complex.contains({added}));
    const auto listed = complex.simplicesWithFiltration(defaultDeterminismContract());
    for (int32_t v = 0; v < added; ++v) ASSERT_EQ(listed[static_cast<size_t>(v)], std::make_pair(Simplex{v}, 0.0));
}

INSTANTIATE_TEST_SUITE_P(AddOperations, ComplexUnderALimit,
                         ::testing::Values(AddCase{"addSimplex",
                                                   [](DeterministicSimplicialComplex& c, int32_t v) {
                                                       c.addSimplex({v}, defaultDeterminismContract());
                                                   }},
                                           // As the witness and blocked strategies build their complexes.
                                           AddCase{"addSimplexWithFiltration",
                                                   [](DeterministicSimplicialComplex& c, int32_t v) {
                                                       c.addSimplexWithFiltration({v}, 0.0,
                                                                                  defaultDeterminismContract());
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReductionUnderALimit, InsertionsAreRefusedByName) {
    const ScopedMemoryLimit limit(1'000'000);
    ExactPersistenceEngine engine(1);
    std::string message;
    // Only the engine's storage is priced here, so the refusal names the boundary reduction rather
    // than the complex.
    const int32_t inserted = stepsUntilRefused([&](int32_t v) { engine.insertSimplex({v}, 0.0); }, message);
    EXPECT_TRUE(std::regex_match(message, refusalOf("the boundary reduction"))) << message;
    EXPECT_GT(inserted, 3000);
}

std::vector<PersistenceEvent> vertexEvents(int32_t count) {
    std::vector<PersistenceEvent> events;
    for (int32_t v = 0; v < count; ++v) events.push_back({PersistenceEventType::ADD, {v}});
    return events;
}

TEST(ReductionUnderALimit, ACompleteComplexIsRefusedByName) {
    DeterministicSimplicialComplex complex;
    // Built before the limit takes effect, so only the reduction is priced.
    for (int32_t v = 0; v < 20'000; ++v) complex.addSimplex({v}, defaultDeterminismContract());
    const ScopedMemoryLimit limit(2'000'000);
    try {
        exactPersistence(complex, 0);
        FAIL() << "not refused";
    } catch (const kavil::AllocationRefused& e) {
        EXPECT_TRUE(std::regex_match(e.what(), refusalOf("the boundary reduction"))) << e.what();
    }
}

struct LimitCase {
    uint64_t limit;
    const char* subject;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.limit << " bytes: " << c.subject; }

class UpdateUnderALimit : public ::testing::TestWithParam<LimitCase> {};

// 10,000 vertices: the complex needs about 1.9 MB, its reduction about 3.4 MB.
TEST_P(UpdateUnderALimit, FailsWithTheRefusalAsAnAbort) {
    // Events are built before the limit so their own storage is not priced.
    const auto events = vertexEvents(10'000);
    const ScopedMemoryLimit limit(GetParam().limit);
    const auto result = updatePersistence(events, PersistenceOptions{});
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.error().code, PH_ABORT);
    EXPECT_TRUE(std::regex_match(result.error().message, refusalOf(GetParam().subject))) << result.error().message;
}

// 1 MB is below the complex's 1.9 MB. 2.5 MB fits the complex but not the reduction's 3.4 MB, so
// each case names a different subject.
INSTANTIATE_TEST_SUITE_P(Limits, UpdateUnderALimit,
                         ::testing::Values(LimitCase{1'000'000, "the simplicial complex"},
                                           LimitCase{2'500'000, "the boundary reduction"}));

TEST(UpdateUnderALimit, WhatFitsComputesAsWithoutOne) {
    const auto events = vertexEvents(10'000);
    // Run before the limit exists, as the reference.
    const auto free = updatePersistence(events, PersistenceOptions{});
    const ScopedMemoryLimit limit(8'000'000);
    const auto limited = updatePersistence(events, PersistenceOptions{});
    ASSERT_TRUE(free.isOk() && limited.isOk());
    // 10,000 isolated vertices give 10,000 essential dimension-0 pairs.
    EXPECT_EQ(limited.value().pairs.size(), 10'000u);
    EXPECT_EQ(limited.value().betti_numbers, free.value().betti_numbers);
    EXPECT_EQ(limited.value().operations, free.value().operations);
}

}  // namespace
