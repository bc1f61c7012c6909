// Long persistence loops ask the signal hook as they go and unwind with
// Interrupted once it answers yes: the edge count (asked on the calling
// thread only), the reduction and the engine's repeated runs.  Nothing is
// left behind: the same computations give the same pairs afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/memory_limit_override.hpp"
#include "core/pending_signal.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/persistence/api.hpp"
#include "kavil/persistence/engine/ph5ph6_engine.hpp"
#include "kavil/persistence/events/events.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;
namespace clouds = kavil::persistence::testing;

namespace {

using kavil::testing::ScopedPendingSignal;

PersistenceOptions optionsOf(double radius, uint64_t max_dim) {
    PersistenceOptions o;
    o.max_radius = radius;
    o.max_dim = max_dim;
    return o;
}

std::vector<PersistencePair> pairsOf(const std::vector<double>& pts, uint64_t dim, const PersistenceOptions& o) {
    auto r = computePersistence(pts, dim, o);
    EXPECT_TRUE(r.isOk()) << r.error().message;
    return r.isOk() ? r.value().pairs : std::vector<PersistencePair>{};
}

bool samePairs(const std::vector<PersistencePair>& a, const std::vector<PersistencePair>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].birth != b[i].birth || a[i].death != b[i].death || a[i].dimension != b[i].dimension) return false;
    return true;
}

struct PollCase {
    const char* name;
    std::vector<double> points;
    uint64_t dim;
    PersistenceOptions options;
    uint64_t limit;  // the guard's test-only limit, 0: the process's
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class InterruptedComputation : public ::testing::TestWithParam<PollCase> {};

TEST_P(InterruptedComputation, UnwindsAndLeavesNothingBehind) {
    const PollCase& c = GetParam();
    const kavil::ScopedMemoryLimit limit(c.limit);
    const std::vector<PersistencePair> want = pairsOf(c.points, c.dim, c.options);
    {
        const ScopedPendingSignal signal;
        EXPECT_THROW(computePersistence(c.points, c.dim, c.options), kavil::Interrupted);
        EXPECT_GT(signal.asked(), 0);
        EXPECT_EQ(signal.askedElsewhere(), 0);
    }
    EXPECT_TRUE(samePairs(pairsOf(c.points, c.dim, c.options), want));
}

// Eight coordinates, cells over the three widest: every pair is a candidate
// under a 64 MB limit, so the edges are counted on a team of threads first.
std::vector<double> spreadCloud() {
    std::vector<double> pts = clouds::uniformCloud(6000, 8, 11);
    for (size_t i = 0; i < pts.size(); ++i) pts[i] *= i % 8 < 3 ? 3.0 : 2.9;
    return pts;
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptedComputation,
    ::testing::Values(PollCase{"count", spreadCloud(), 8, optionsOf(1.0, 0), 64'000'000},
                      PollCase{"build", clouds::uniformCloud(3000, 2, 12), 2, optionsOf(0.5, 0), 0},
                      PollCase{"full_radius", clouds::uniformCloud(2000, 2, 13), 2,
                               optionsOf(std::numeric_limits<double>::infinity(), 0), 0},
                      PollCase{"reduction", clouds::uniformCloud(1500, 3, 14), 3, optionsOf(0.3, 2), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// However many runs were asked for, a pending signal ends them; without one
// the engine's checks answer as before.
TEST(InterruptedEngine, RepeatedRunsStop) {
    PH5PH6EngineF64 engine{PH5PH6EngineF64::Config{}};
    const std::vector<std::vector<double>> rows = {{0.0, 0.0}, {0.5, 0.0}};
    {
        const ScopedPendingSignal signal;
        EXPECT_THROW(engine.runStabilityTest(rows, 1, uint64_t{1} << 62), kavil::Interrupted);
        EXPECT_THROW(engine.validateDeterministicResult(rows, 1), kavil::Interrupted);
    }
    EXPECT_TRUE(engine.runStabilityTest(rows, 1, 3));
    EXPECT_TRUE(engine.validateDeterministicResult(rows, 1));
}

// The replay of a stream of events and the reduction of the complex it
// builds stop for a pending signal; the stream's pairs are the same afterwards.
TEST(InterruptedEvents, ReplayAndReductionStop) {
    std::vector<PersistenceEvent> events;
    const int32_t n = 500;  // 2.8e5 vertices in all: the replay asks once
    for (int32_t v = 0; v < n; ++v) events.push_back({PersistenceEventType::ADD, {v}});
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b) events.push_back({PersistenceEventType::ADD, {a, b}});
    for (int32_t a = 0; a < 40; ++a)
        for (int32_t b = a + 1; b < 40; ++b)
            for (int32_t c = b + 1; c < 40; ++c) events.push_back({PersistenceEventType::ADD, {a, b, c}});
    const auto pairsOfEvents = [&] {
        auto r = updatePersistence(events, PersistenceOptions{});
        EXPECT_TRUE(r.isOk());
        return r.isOk() ? r.value().pairs : std::vector<PersistencePair>{};
    };
    const std::vector<PersistencePair> want = pairsOfEvents();
    for (const int quiet : {0, 1}) {  // in the replay, then in the reduction
        const ScopedPendingSignal signal(quiet);
        EXPECT_THROW(updatePersistence(events, PersistenceOptions{}), kavil::Interrupted);
        EXPECT_EQ(signal.asked(), quiet + 1);
    }
    EXPECT_TRUE(samePairs(pairsOfEvents(), want));
}

}  // namespace
