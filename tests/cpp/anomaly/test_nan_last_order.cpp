#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "kavil/anomaly/nan_last_order.hpp"
#include "kavil/core/total_order.hpp"

using kavil::anomaly::nanLastKey;
using kavil::anomaly::nanLastOrder;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The comparison sort the radix sort replaces.
std::vector<size_t> referenceOrder(const std::vector<double>& v) {
    std::vector<size_t> order(v.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return kavil::nanLastLess(v[a], v[b]); });
    return order;
}

}  // namespace

TEST(NanLastKey, IntegerOrderIsTheNanLastOrder) {
    const std::vector<double> values{-kInf, -1e308, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, 1e308, kInf, kNaN, -kNaN};
    for (double a : values)
        for (double b : values) {
            EXPECT_EQ(nanLastKey(a) < nanLastKey(b), kavil::nanLastLess(a, b)) << a << " " << b;
            EXPECT_EQ(nanLastKey(a) == nanLastKey(b), !kavil::nanLastLess(a, b) && !kavil::nanLastLess(b, a));
        }
}

class NanLastOrder : public ::testing::TestWithParam<size_t> {};

// Random values drawn from a small pool (many ties) with NaN, signed zeros
// and infinities, against the stable comparison sort.
TEST_P(NanLastOrder, MatchesAStableComparisonSort) {
    const size_t n = GetParam();
    std::mt19937_64 rng(n);
    const std::vector<double> pool{kNaN, -0.0, 0.0, kInf, -kInf, 0.5, -2.0, 1e-300, 3.0};
    std::uniform_int_distribution<size_t> pick(0, pool.size());
    std::normal_distribution<double> normal;
    std::vector<double> values(n);
    for (double& v : values) {
        const size_t k = pick(rng);
        v = k < pool.size() ? pool[k] : normal(rng);
    }
    EXPECT_EQ(nanLastOrder(values), referenceOrder(values));
}

INSTANTIATE_TEST_SUITE_P(Sizes, NanLastOrder, ::testing::Values(0, 1, 2, 17, 1000, 100000));

TEST(NanLastOrderEdges, EqualValuesKeepTheirPositions) {
    const std::vector<double> same(300, 0.25);
    std::vector<size_t> identity(300);
    std::iota(identity.begin(), identity.end(), size_t{0});
    EXPECT_EQ(nanLastOrder(same), identity);
    EXPECT_EQ(nanLastOrder(std::vector<double>(300, kNaN)), identity);
}
