// Team sizes: about the square root of the work in hold-up units (2^22
// coordinate operations), capped by the tasks and the run time's thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstddef>
#include <tuple>

#include "kavil/core/omp_team.hpp"

namespace {

constexpr double kUnit = 1 << 22;

// tasks, work in units, threads allowed, expected team
using Case = std::tuple<size_t, double, int, int>;

class TeamSize : public ::testing::TestWithParam<Case> {};

TEST_P(TeamSize, KnownAnswers) {
    const auto [tasks, units, allowed, expected] = GetParam();
    const int saved = omp_get_max_threads();
    omp_set_num_threads(allowed);
    EXPECT_EQ(kavil::teamSize(tasks, units * kUnit), expected);
    omp_set_num_threads(saved);
}

INSTANTIATE_TEST_SUITE_P(Cases, TeamSize,
                         ::testing::Values(
                             // too little work for a second thread
                             Case{100, 0, 8, 1}, Case{100, 1, 8, 1}, Case{100, 3.9, 8, 1},
                             // square root of the work
                             Case{100, 4, 8, 2}, Case{100, 24.9, 8, 4}, Case{100, 25, 8, 5},
                             // 2000 points of dim 64, all pairs once: 0.5 * 2000^2 * 65 operations
                             Case{136, 0.5 * 2000 * 2000 * 65 / kUnit, 8, 5},
                             // capped by the thread count and by the tasks
                             Case{100, 64, 8, 8}, Case{100, 1e9, 8, 8}, Case{100, 1e9, 3, 3}, Case{3, 1e9, 8, 3},
                             Case{1, 1e9, 8, 1}, Case{0, 1e9, 8, 1}));

}  // namespace
