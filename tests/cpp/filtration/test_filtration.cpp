/*
 * Tests the filtration helpers. sortPairsByBirth must order two-value rows by their first value
 * with NaN births last and keep each row whole. It must also accept a null array of zero rows, and
 * on a pending signal throw Interrupted with the array untouched. filterBelowThreshold must zero
 * only values strictly below the threshold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/pending_signal.hpp"
#include "kavil/filtration/filtration.hpp"

using kavil::filtration::filterBelowThreshold;
using kavil::filtration::sortPairsByBirth;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// Under the sanitizer build this also shows the sort stays inside the array
// whatever mix of NaN births it meets.
TEST(SortPairsByBirth, NaNBirthsGoLastAndRowsStayWhole) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int nanPercent : {0, 10, 50, 90, 100}) {
        const size_t rows = 300;
        std::vector<double> pairs(2 * rows);
        size_t nans = 0;
        for (size_t i = 0; i < rows; ++i) {
            const bool isNan = static_cast<int>(rng() % 100) < nanPercent;
            nans += isNan;
            // Rounding to eighths leaves 17 possible births, so ties are frequent.
            pairs[2 * i] = isNan ? kNaN : std::round(u(rng) * 8) / 8;  // many equal births
            // The second column carries the row's index as a tag to trace each row after sorting.
            pairs[2 * i + 1] = static_cast<double>(i);
        }
        const std::vector<double> before = pairs;
        sortPairsByBirth(pairs.data(), rows);
        std::vector<bool> seen(rows, false);
        for (size_t i = 0; i < rows; ++i) {
            const size_t tag = static_cast<size_t>(pairs[2 * i + 1]);
            // Each tag appears once, so no row is lost or duplicated.
            ASSERT_FALSE(seen[tag]);
            seen[tag] = true;
            const double b = pairs[2 * i];
            EXPECT_TRUE(std::isnan(b) ? std::isnan(before[2 * tag]) : b == before[2 * tag]);
            EXPECT_EQ(std::isnan(b), i >= rows - nans) << i;
            if (i > 0 && !std::isnan(b)) {
                // The previous birth is never NaN here, since NaN rows form the tail.
                EXPECT_LE(pairs[2 * i - 2], b);
            }
        }
    }
    sortPairsByBirth(nullptr, 0);
}

TEST(FilterBelowThreshold, ZeroesOnlyValuesStrictlyBelow) {
    // -1 and -inf drop to 0, while 0.5 and the next double above it stay. NaN stays since no
    // comparison with it holds, and -0.0 becomes +0.0.
    std::vector<double> v = {-1.0, 0.5, kNaN, 0.5000000000000001, -0.0, -std::numeric_limits<double>::infinity()};
    filterBelowThreshold(v.data(), v.size(), 0.5);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_FALSE(std::signbit(v[0]));
    EXPECT_EQ(v[1], 0.5);
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_EQ(v[3], 0.5000000000000001);
    EXPECT_FALSE(std::signbit(v[4]));
    EXPECT_EQ(v[5], 0.0);
}

// A pending signal stops the sort before any row is written back.
TEST(SortPairsByBirth, ASignalLeavesTheRowsAsTheyWere) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> pairs(2 * 300000);
    for (double& v : pairs) v = u(rng);
    const std::vector<double> before = pairs;
    {
        const kavil::testing::ScopedPendingSignal signal(1);
        EXPECT_THROW(sortPairsByBirth(pairs.data(), 300000), kavil::Interrupted);
    }
    // The interrupted sort leaves every value in place; outside the scope the same call then sorts
    // fully.
    EXPECT_EQ(pairs, before);
    sortPairsByBirth(pairs.data(), 300000);
    for (size_t i = 1; i < 300000; ++i) EXPECT_LE(pairs[2 * (i - 1)], pairs[2 * i]);
}
