#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "kavil/anomaly/nan_last_order.hpp"
#include "kavil/core/total_order.hpp"

using kavil::anomaly::nanLastKey;
using kavil::anomaly::nanLastOrder;
using kavil::anomaly::sortedNanLast;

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

// Same values in the same places, NaN matching NaN.
bool sameValues(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    return true;
}

// Both infinities, the extremes, the smallest subnormals, both zeros and NaN of both signs.
template <typename T>
std::vector<T> edgeValues() {
    using L = std::numeric_limits<T>;
    const T nan = L::quiet_NaN(), inf = L::infinity();
    return {-inf, -L::max(), T(-1), -L::denorm_min(), T(-0.0), T(0), L::denorm_min(), T(1), L::max(), inf, nan, -nan};
}

}  // namespace

template <typename T>
class NanLastKey : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NanLastKey, Widths);

TYPED_TEST(NanLastKey, IntegerOrderIsTheNanLastOrder) {
    const std::vector<TypeParam> values = edgeValues<TypeParam>();
    for (TypeParam a : values)
        for (TypeParam b : values) {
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

class SortedNanLast : public ::testing::TestWithParam<size_t> {};

// Below and above the size where the radix sort takes over; ties, both
// zeros, infinities and NaN of both signs mixed in.
TEST_P(SortedNanLast, MatchesAComparisonSort) {
    constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInff = std::numeric_limits<float>::infinity();
    const size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_int_distribution<int> pick(0, 9);
    std::normal_distribution<float> normal(0.0f, 100.0f);
    std::vector<float> values(n);
    for (float& v : values) {
        switch (pick(rng)) {
            case 0: v = kNaNf; break;
            case 1: v = -kNaNf; break;
            case 2: v = kInff; break;
            case 3: v = -kInff; break;
            case 4: v = -0.0f; break;
            case 5: v = static_cast<float>(pick(rng)); break;
            default: v = normal(rng);
        }
    }
    std::vector<float> expected = values;
    std::stable_sort(expected.begin(), expected.end(), kavil::NanLastLess{});
    for (float& v : expected)
        if (v == 0.0f) v = 0.0f;
    const std::vector<float> sorted = sortedNanLast(values);
    ASSERT_TRUE(sameValues(sorted, expected));
    for (float v : sorted) EXPECT_FALSE(v == 0.0f && std::signbit(v));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SortedNanLast, ::testing::Values(0, 1, 7, 255, 256, 1000, 70000));

// In place, at and above the size where the samples are first split into
// buckets by their top bits: samples spread over many buckets, samples that
// all fall in one bucket (both byte passes over a million-value bucket),
// small integers (byte passes skipped), and the edge values mixed in.
enum class Spread { Gamma, OneBucket, Integers, Edges };

class SortNanLastInPlace : public ::testing::TestWithParam<std::tuple<size_t, Spread>> {};

TEST_P(SortNanLastInPlace, MatchesAComparisonSort) {
    const auto [n, spread] = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n) + static_cast<unsigned>(spread));
    std::gamma_distribution<float> gamma(2.0f, 1.0f);
    std::uniform_int_distribution<uint32_t> low(0, (1u << 16) - 1);
    std::uniform_int_distribution<int> small(-40, 40);
    const std::vector<float> edges = edgeValues<float>();
    std::uniform_int_distribution<size_t> edge(0, 2 * edges.size());
    std::vector<float> values(n);
    for (float& v : values) {
        switch (spread) {
            case Spread::Gamma: v = gamma(rng); break;
            // 1 + k * 2^-23: the same top 16 key bits, the low 16 varying.
            case Spread::OneBucket: v = std::ldexp(static_cast<float>((1u << 23) + low(rng)), -23); break;
            case Spread::Integers: v = static_cast<float>(small(rng)); break;
            case Spread::Edges: {
                const size_t k = edge(rng);
                v = k < edges.size() ? edges[k] : gamma(rng) - 2.0f;
                break;
            }
        }
    }
    std::vector<float> expected = values;
    std::stable_sort(expected.begin(), expected.end(), kavil::NanLastLess{});
    for (float& v : expected)
        if (v == 0.0f) v = 0.0f;
    kavil::anomaly::sortNanLast(values);
    ASSERT_TRUE(sameValues(values, expected));
    for (float v : values) EXPECT_FALSE(v == 0.0f && std::signbit(v));
}

INSTANTIATE_TEST_SUITE_P(
    SizesAndSpreads, SortNanLastInPlace,
    ::testing::Combine(::testing::Values(size_t{65535}, size_t{65536}, size_t{1000003}),
                       ::testing::Values(Spread::Gamma, Spread::OneBucket, Spread::Integers, Spread::Edges)));

// The ranking past the size where it splits the values into buckets by the
// top bits of their keys: uniform values (large buckets split again into
// sub-buckets of one or two), values differing only in their lowest bits
// (one bucket, one sub-bucket, byte passes), and the tie-heavy pool with the
// edge values; positions and the values the ranking reports.
enum class Ranking { Uniform, LowBits, Pool };

class NanLastRankingOrder : public ::testing::TestWithParam<std::tuple<size_t, Ranking>> {};

TEST_P(NanLastRankingOrder, MatchesAStableComparisonSort) {
    const auto [n, spread] = GetParam();
    std::mt19937_64 rng(n + static_cast<size_t>(spread));
    std::uniform_real_distribution<double> uniform;
    std::uniform_int_distribution<uint64_t> low(0, 1u << 20);
    const std::vector<double> edges = edgeValues<double>();
    std::uniform_int_distribution<size_t> pick(0, 3 * edges.size());
    std::vector<double> values(n);
    for (double& v : values) {
        switch (spread) {
            case Ranking::Uniform: v = uniform(rng); break;
            case Ranking::LowBits: v = std::bit_cast<double>(std::bit_cast<uint64_t>(0.5) + low(rng)); break;
            case Ranking::Pool: {
                const size_t k = pick(rng);
                v = k < edges.size() ? edges[k] : static_cast<double>(k % 7) * 0.25;
                break;
            }
        }
    }
    const std::vector<size_t> expected = referenceOrder(values);
    const kavil::anomaly::NanLastRanking ranking(values);
    ASSERT_EQ(ranking.size(), n);
    for (size_t k = 0; k < n; ++k) {
        ASSERT_EQ(ranking.position(k), expected[k]) << k;
        const double v = values[expected[k]];
        if (std::isnan(v)) {
            EXPECT_TRUE(std::isnan(ranking.value(k)));
        } else {
            EXPECT_EQ(ranking.value(k), v);
            EXPECT_FALSE(std::signbit(ranking.value(k)) && ranking.value(k) == 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SizesAndSpreads, NanLastRankingOrder,
                         ::testing::Combine(::testing::Values(size_t{65535}, size_t{65536}, size_t{1000003}),
                                            ::testing::Values(Ranking::Uniform, Ranking::LowBits, Ranking::Pool)));
