// The builder, its benchmark and the engine's layout, stopped by a pending
// signal at their first question and part way: Interrupted, and the builder
// or engine as it was (unbuilt, or holding its last layout); built again,
// what an undisturbed build gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/pending_signal.hpp"
#include "core/scoped_team_limit.hpp"
#include "core/stopped_call.hpp"
#include "kavil/sheaf/parallel_builder.hpp"
#include "kavil/sheaf/sheaf_benchmark.hpp"
#include "kavil/sheaf/sheaf_engine.hpp"

using kavil::sheaf::Point;
using kavil::sheaf::SheafConfig;
using kavil::sheaf::SheafEngine;
using kavil::sheaf::parallel::ParallelSheafBuilder;
using kavil::sheaf::parallel::StalkData;
using kavil::testing::flattenedNumbers;
using kavil::testing::ScopedPendingSignal;
using kavil::testing::ScopedTeamLimit;
using kavil::testing::StoppedCall;
using kavil::testing::StoppedCallCase;
using Numbers = std::vector<double>;

namespace {

constexpr int32_t kStalks = 20'000;

ParallelSheafBuilder::SheafConfig builderConfig(int32_t stalks = kStalks) {
    ParallelSheafBuilder::SheafConfig c;
    c.num_stalks = stalks;
    c.stalk_dimension = 8;
    return c;
}

Numbers stalkNumbers(const StalkData& s) {
    Numbers out{static_cast<double>(s.id), static_cast<double>(s.dimension)};
    out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

Numbers builderState(const ParallelSheafBuilder& b) {
    Numbers out = flattenedNumbers(b.getStalks(), stalkNumbers);
    for (const Point& p : b.positions()) out.insert(out.end(), {p.x, p.y, p.z});
    out.push_back(static_cast<double>(b.neighbourCount()));
    out.push_back(b.dataSum());
    return out;
}

StoppedCall builderCall(bool builtBefore) {
    auto b = std::make_shared<ParallelSheafBuilder>(builderConfig());
    if (builtBefore) b->build();
    return {[b] {
                b->build();
                return Numbers{};
            },
            [b] { return builderState(*b); }};
}

StoppedCall benchmarkCall() {
    return {[] {
                // Times are no answer: only the echoed arguments are compared.
                const auto r = kavil::sheaf::parallel::benchmarkParallelSheaf(kStalks, 8, 0);
                return Numbers{static_cast<double>(r.num_stalks), static_cast<double>(r.stalk_dim),
                               static_cast<double>(r.num_threads)};
            },
            [] { return Numbers{}; }};
}

Numbers engineState(const SheafEngine& e) {
    return {static_cast<double>(e.isBuilt()), static_cast<double>(e.totalDimension())};
}

// A layout of kStalks stalks, all of one dimension (the parallel builder's
// path) or of two (the serial one), on an engine built before or not.
StoppedCall engineCall(bool equalDimensions, bool builtBefore) {
    auto e = std::make_shared<SheafEngine>(SheafConfig());
    if (builtBefore) e->buildSheaf(std::vector<Point>(3), {1, 2, 3});
    auto positions = std::make_shared<std::vector<Point>>(kStalks);
    auto dims = std::make_shared<std::vector<int32_t>>(kStalks, 4);
    if (!equalDimensions)
        for (size_t i = 0; i < dims->size(); i += 2) (*dims)[i] = 5;
    return {[=] {
                e->buildSheaf(*positions, *dims);
                return Numbers{};
            },
            [e] { return engineState(*e); }};
}

class StoppedSheafCall : public ::testing::TestWithParam<StoppedCallCase> {};

}  // namespace

// Alone, the caller asks before every block, so the questions are counted
// alike in every run.
TEST_P(StoppedSheafCall, ThrowsInterruptedAndLeavesItsObjectAsItWas) {
    const ScopedTeamLimit alone(1);
    kavil::testing::expectStoppedCallLeavesNothing(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StoppedSheafCall,
    ::testing::Values(StoppedCallCase{"newBuilder", [] { return builderCall(false); }},
                      StoppedCallCase{"builtBuilder", [] { return builderCall(true); }},
                      StoppedCallCase{"benchmark", benchmarkCall},
                      StoppedCallCase{"newEngineParallel", [] { return engineCall(true, false); }},
                      StoppedCallCase{"builtEngineParallel", [] { return engineCall(true, true); }},
                      StoppedCallCase{"newEngineSerial", [] { return engineCall(false, false); }},
                      StoppedCallCase{"builtEngineSerial", [] { return engineCall(false, true); }}),
    [](const auto& info) { return std::string(info.param.name); });

// In a team only the caller asks; the others stop at their next block, and
// the built builder keeps its stalks.  Enough stalks for a team of four.
TEST(StoppedSheafCall, InATeamOnlyTheCallerAsks) {
    const ScopedTeamLimit team(4);
    ParallelSheafBuilder builder(builderConfig(400'000));
    builder.build();
    const Numbers before = builderState(builder);
    const ScopedPendingSignal signal;
    EXPECT_THROW(builder.build(), kavil::Interrupted);
    EXPECT_GE(signal.asked(), 1);
    EXPECT_EQ(signal.askedElsewhere(), 0);
    EXPECT_EQ(builderState(builder), before);
}
