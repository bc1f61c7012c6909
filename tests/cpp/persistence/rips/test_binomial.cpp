// Binomial coefficients and combinatorial simplex indices against the formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "kavil/persistence/rips/binomial.hpp"

using namespace kavil::persistence;

namespace {

// C(n, k) by the multiplicative formula, independent of the table.
uint64_t directC(uint64_t n, uint64_t k) {
    // Gives 0 for k > n, as binomial does.
    if (k > n) return 0;
    // Before step i the value is C(n - k + i - 1, i - 1), so each division is exact; 128 bits keep
    // the product from overflowing first. For C(6, 2): 1 * 5 / 1 = 5, then 5 * 6 / 2 = 15.
    unsigned __int128 r = 1;
    for (uint64_t i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return static_cast<uint64_t>(r);
}

TEST(Binomial, TableMatchesTheFormula) {
    // Builds rows 0..300 and columns 0..6, which covers every value the loop checks.
    ensureBinomialTable(300, 6);
    for (int32_t n = 0; n <= 300; ++n)
        for (int32_t k = 0; k <= 6; ++k) ASSERT_EQ(binomial(n, k), directC(n, k)) << n << " " << k;
    // A k above n, or a negative k, gives 0 instead of failing.
    EXPECT_EQ(binomial(3, 5), 0u);
    EXPECT_EQ(binomial(5, -1), 0u);
    EXPECT_EQ(binomial(6, 2), 15u);
}

TEST(Binomial, OverflowSaturatesInsteadOfWrapping) {
    // C(67, 33) is about 1.42e19, below 2^64; C(68, 34) is not.
    EXPECT_EQ(binomial(67, 33), directC(67, 33));
    // The value is the same before and after the table grows to cover it, so the table and the
    // direct computation saturate alike.
    EXPECT_EQ(binomial(68, 34), kBinomialOverflow);
    ensureBinomialTable(100, 40);
    EXPECT_EQ(binomial(67, 33), directC(67, 33));
    EXPECT_EQ(binomial(68, 34), kBinomialOverflow);
    EXPECT_EQ(binomial(100, 40), kBinomialOverflow);
    EXPECT_EQ(binomial(2000000000, 4), kBinomialOverflow);
    // 2e9 * (2e9 - 1) / 2 fits in 64 bits, while C(2e9, 4) does not.
    EXPECT_EQ(binomial(2000000000, 2), 1999999999000000000ull);
}

TEST(Binomial, TableOnlyGrowsAndIsPerThread) {
    // A fresh thread starts with an empty table, which shows the table is kept per thread.
    std::thread([] {
        EXPECT_EQ(binomialTableRows(), 0);
        ensureBinomialTable(10);
        // Asking for n gives n + 1 rows, and smaller requests never shrink the table.
        EXPECT_EQ(binomialTableRows(), 11);
        ensureBinomialTable(5);
        ensureBinomialTable(10);
        EXPECT_EQ(binomialTableRows(), 11);
        ensureBinomialTable(11);
        EXPECT_EQ(binomialTableRows(), 12);
        ensureBinomialTable(20);
        EXPECT_EQ(binomialTableRows(), 21);
        const int32_t columns = binomialTableColumns();
        ensureBinomialTable(3, columns + 2);
        EXPECT_EQ(binomialTableRows(), 21);
        // Asking for c columns gives c + 1; the column count grows without changing the rows.
        EXPECT_EQ(binomialTableColumns(), columns + 3);
    }).join();
}

TEST(SimplexIndex, KnownValues) {
    ensureBinomialTable(10, 4);
    EXPECT_EQ(edgeIndex(0, 1), 0u);
    // Index = smaller vertex + C(larger, 2) = 2 + 10, whatever the argument order.
    EXPECT_EQ(edgeIndex(2, 5), 12u);
    EXPECT_EQ(edgeIndex(5, 2), 12u);
    EXPECT_EQ(triangleIndex(0, 1, 2), 0u);
    EXPECT_EQ(triangleIndex(0, 2, 3), 2u);
    // The vertices are sorted first: 1, 2, 3 gives C(1,1) + C(2,2) + C(3,3) = 3.
    EXPECT_EQ(triangleIndex(3, 1, 2), 3u);
    const int32_t four[] = {1, 3, 4, 6};
    // C(1,1) + C(3,2) + C(4,3) + C(6,4) = 1 + 3 + 4 + 15 = 23.
    EXPECT_EQ(simplexIndex(four), 23u);
}

// Indices of all k-subsets of {0..n-1} enumerated in colexicographic order
// are exactly 0, 1, 2, ... (the numbering is a bijection that follows colex).
TEST(SimplexIndex, ColexBijectionForAllSubsets) {
    const int32_t n = 9;
    ensureBinomialTable(n, 5);
    for (int32_t k = 1; k <= 5; ++k) {
        std::vector<std::vector<int32_t>> subsets;
        for (uint32_t mask = 0; mask < (1u << n); ++mask) {
            if (__builtin_popcount(mask) != k) continue;
            std::vector<int32_t> s;
            for (int32_t v = 0; v < n; ++v)
                if (mask & (1u << v)) s.push_back(v);
            subsets.push_back(s);
        }
        // Comparing the reversed vertex lists lexicographically sorts the subsets in colex order.
        std::sort(subsets.begin(), subsets.end(), [](const auto& a, const auto& b) {
            return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
        });
        for (size_t i = 0; i < subsets.size(); ++i) {
            ASSERT_EQ(simplexIndex(subsets[i]), i);
            // The larger vertex is passed first, so argument order is tested too.
            if (k == 2) { ASSERT_EQ(edgeIndex(subsets[i][1], subsets[i][0]), i); }
            if (k == 3) { ASSERT_EQ(triangleIndex(subsets[i][2], subsets[i][0], subsets[i][1]), i); }
        }
    }
}

TEST(SimplexIndex, LargeVertexNumbersUse64Bits) {
    // Beyond the table the coefficients are computed directly, in 64 bits.
    const int32_t a = 100000, b = 1500000000;
    // 1500000000 is far beyond the 10-row table, so C(b, 2) comes from the direct computation.
    EXPECT_EQ(edgeIndex(a, b), static_cast<uint64_t>(a) + directC(b, 2));
    const int32_t tri[] = {7, 70000, 3000000};
    EXPECT_EQ(simplexIndex(tri), 7u + directC(70000, 2) + directC(3000000, 3));
    const int32_t huge[] = {1, 2, 3, 2000000000};
    // C(2000000000, 4) overflows, so the whole index saturates and does not wrap.
    EXPECT_EQ(simplexIndex(huge), kBinomialOverflow);
}

}  // namespace
