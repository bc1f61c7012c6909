// The radix sort against std::stable_sort, and the ordered bits of doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kavil/core/radix_sort.hpp"

using kavil::orderedBits;
using kavil::radixSort;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Each value must map to a strictly larger key than the one before it. So -0.0 gets a key below
// 0.0, and the smallest subnormals sit either side of zero.
TEST(OrderedBits, OrderLikeTheNumbers) {
    const std::vector<double> ascending{-kInf, -1e308, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1e-300, 0.5, 1.0, 1e308, kInf};
    for (size_t i = 0; i + 1 < ascending.size(); ++i)
        EXPECT_LT(orderedBits(ascending[i]), orderedBits(ascending[i + 1])) << ascending[i];
    // A NaN with the sign bit clear comes after +inf.
    EXPECT_GT(orderedBits(std::nan("")), orderedBits(kInf));
}

// A parameter case: a name for the test output, a key count, and a generator that draws one key
// from the seeded engine.
struct Keys {
    std::string name;
    size_t n;
    uint64_t (*draw)(std::mt19937_64&);
};

// Lets gtest print a case as its name and count instead of its raw bytes.
void PrintTo(const Keys& k, std::ostream* os) { *os << k.name << " x " << k.n; }

class RadixSortAgainstStableSort : public ::testing::TestWithParam<Keys> {};

TEST_P(RadixSortAgainstStableSort, SameKeysAndSameOrderOfEqualKeys) {
    const Keys& c = GetParam();
    // The seed depends only on the case, so every run draws the same keys.
    std::mt19937_64 rng(c.n * 7 + c.name.size());
    std::vector<uint64_t> keys(c.n);
    for (uint64_t& k : keys) k = c.draw(rng);
    std::vector<uint32_t> values(c.n);
    // Values start as each key's position, so after sorting they show where each key came from and
    // in what order equal keys were left.
    std::iota(values.begin(), values.end(), 0u);

    // The reference: indices stably sorted by key.
    std::vector<uint32_t> want(c.n);
    std::iota(want.begin(), want.end(), 0u);
    std::stable_sort(want.begin(), want.end(), [&](uint32_t x, uint32_t y) { return keys[x] < keys[y]; });

    std::vector<uint64_t> sorted = keys;
    // Sorts the keys in place and moves each value with its key. The identity projection uses the
    // key itself as the radix key.
    radixSort(sorted, values, [](uint64_t k) { return k; });
    ASSERT_EQ(values, want);
    // Each sorted key must equal the key at the position carried beside it.
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(sorted[i], keys[values[i]]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RadixSortAgainstStableSort,
    ::testing::Values(
        Keys{"empty", 0, [](std::mt19937_64& g) { return g(); }},
        Keys{"one", 1, [](std::mt19937_64& g) { return g(); }},
        Keys{"full width", 5000, [](std::mt19937_64& g) { return g(); }},
        Keys{"full width large", 300000, [](std::mt19937_64& g) { return g(); }},
        // Long runs of equal keys: the order among them must be kept.
        Keys{"few values", 20000, [](std::mt19937_64& g) { return g() % 7; }},
        Keys{"all equal", 3000, [](std::mt19937_64&) { return uint64_t{42}; }},
        // Two far apart values: one bucket holds almost everything.
        Keys{"skewed", 40000, [](std::mt19937_64& g) { return g() % 1000 == 0 ? ~uint64_t{0} : g() % 3; }},
        Keys{"low bits only", 70000, [](std::mt19937_64& g) { return g() & 0xfff; }},
        Keys{"high bits only", 70000, [](std::mt19937_64& g) { return g() & uint64_t{0xfff0000000000000}; }},
        // Lengths: the bits of positive doubles spread over many octaves.
        Keys{"lengths", 100000, [](std::mt19937_64& g) {
                 return orderedBits(std::sqrt(std::uniform_real_distribution<double>(0.0, 4.0)(g)));
             }},
        Keys{"lengths with ties", 100000, [](std::mt19937_64& g) {
                 return orderedBits(std::sqrt(static_cast<double>(g() % 50)));
             }}));

TEST(RadixSort, CarriesValuesOfAnyType) {
    std::vector<double> lengths{2.5, -1.0, 0.0, -0.0, 2.5, 1e-300, kInf};
    std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g"};
    // The projection turns doubles into ordered bits, so -0.0 sorts before 0.0 and the two 2.5
    // entries keep "a" before "e".
    radixSort(lengths, names, [](double x) { return orderedBits(x); });
    EXPECT_EQ(lengths, (std::vector<double>{-1.0, -0.0, 0.0, 1e-300, 2.5, 2.5, kInf}));
    EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "c", "f", "a", "e", "g"}));
}

}  // namespace
