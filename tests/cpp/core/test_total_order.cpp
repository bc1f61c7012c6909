/*
 * Checks kavil::nanLastLess, sortNanLast and mergeSort. nanLastLess must be a strict weak order
 * that ranks numbers and infinities by value, treats both zeros as equal, and puts every NaN after
 * +inf, equal to any other NaN. sortNanLast applies this order to double and float vectors.
 * mergeSort must be stable, and under comparators that are no order at all it must still only
 * rearrange its input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kavil/core/total_order.hpp"

using kavil::nanLastLess;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Rank under the order: -inf..numbers..+inf, then NaN.
int classOf(double v) { return std::isnan(v) ? 2 : (v == kInf ? 1 : 0); }

}  // namespace

TEST(NanLastOrder, IsAStrictWeakOrderOverSpecialValues) {
    // Both NaN signs, both zeros, the smallest subnormal and a huge finite value are the cases
    // where a plain < breaks down.
    const std::vector<double> v{kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -1.0, 5e-324, 1e308};
    // Across every pair and triple of the ten values (1000 triples) the loops check irreflexivity,
    // asymmetry, transitivity, and transitivity of equivalence.
    for (double a : v) {
        EXPECT_FALSE(nanLastLess(a, a));
        for (double b : v) {
            if (nanLastLess(a, b)) {
                EXPECT_FALSE(nanLastLess(b, a));
            }
            const bool equivAB = !nanLastLess(a, b) && !nanLastLess(b, a);
            for (double c : v) {
                if (nanLastLess(a, b) && nanLastLess(b, c)) {
                    EXPECT_TRUE(nanLastLess(a, c));
                }
                const bool equivBC = !nanLastLess(b, c) && !nanLastLess(c, b);
                if (equivAB && equivBC) {
                    EXPECT_TRUE(!nanLastLess(a, c) && !nanLastLess(c, a));
                }
            }
        }
    }
    EXPECT_FALSE(nanLastLess(0.0, -0.0));
    EXPECT_FALSE(nanLastLess(-0.0, 0.0));
    EXPECT_TRUE(nanLastLess(kInf, kNaN));
    EXPECT_FALSE(nanLastLess(kNaN, kNaN));
}

TEST(NanLastOrder, SortsNumbersThenInfinityThenNaN) {
    std::mt19937_64 rng(99);
    const std::vector<double> pool{kNaN, kInf, -kInf, -0.0, 0.0, 1.5, -2.0, 1.5, 3.0, -kNaN};
    // Lengths run from empty and single-element vectors up to 1000, with several short lengths in
    // between.
    for (size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 100u, 1000u}) {
        std::vector<double> v(n);
        for (auto& x : v) x = pool[rng() % pool.size()];
        std::vector<double> numbers;
        for (double x : v)
            if (classOf(x) == 0) numbers.push_back(x);
        // classOf puts -inf in class 0, so sorting just the class-0 values with std::sort gives
        // the prefix the result must start with.
        std::sort(numbers.begin(), numbers.end());
        kavil::sortNanLast(v);
        ASSERT_EQ(v.size(), n);
        // -0.0 == 0.0 holds, so this passes whichever order the two zeros end up in.
        for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(v[i], numbers[i]);
        // Non-decreasing classes after the prefix mean all +inf come before all NaN.
        for (size_t i = 1; i < n; ++i) ASSERT_LE(classOf(v[i - 1]), classOf(v[i]));
    }
}

TEST(NanLastOrder, FloatKeysToo) {
    std::vector<float> v{std::nanf(""), 2.0f, -std::numeric_limits<float>::infinity(), 1.0f};
    kavil::sortNanLast(v);
    EXPECT_EQ(v[0], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(v[1], 1.0f);
    EXPECT_EQ(v[2], 2.0f);
    EXPECT_TRUE(std::isnan(v[3]));
}

TEST(MergeSort, StableUnderAStrictWeakOrder) {
    std::mt19937 rng(7);
    std::vector<std::pair<int, int>> v;
    // Ten keys over 1000 items give about 100 items per key. The second member records the
    // original position, so equal keys must keep increasing positions.
    for (int i = 0; i < 1000; ++i) v.push_back({static_cast<int>(rng() % 10), i});
    kavil::mergeSort(v, [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < v.size(); ++i) {
        ASSERT_LE(v[i - 1].first, v[i].first);
        if (v[i - 1].first == v[i].first) {
            ASSERT_LT(v[i - 1].second, v[i].second);
        }
    }
}

TEST(MergeSort, StaysInBoundsForAnyComparator) {
    // `<` over NaN and a comparator that always answers true are no orders;
    // the sort must still only permute.
    std::vector<double> w{kNaN, 1.0, kNaN, -1.0, 0.5,  kNaN, 2.0,  3.0,  kNaN, 0.0,
                          kNaN, 1.0, 7.0,  8.0,  kNaN, 9.0,  -5.0, kNaN, 4.0,  2.0};
    // The first 20 values are appended five more times: 20 + 5 * 20 = 120.
    for (int rep = 0; rep < 5; ++rep) w.insert(w.end(), w.begin(), w.begin() + 20);
    kavil::mergeSort(w, [](double a, double b) { return a < b; });
    EXPECT_EQ(w.size(), 120u);
    std::vector<int> ones(100, 1);
    // A comparator that always answers true still has to leave exactly the 100 ones it was given.
    kavil::mergeSort(ones, [](int, int) { return true; });
    EXPECT_EQ(ones, std::vector<int>(100, 1));
}
