#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "morphism_test_support.hpp"
#include "kavil/sheaf/morphism_composition.hpp"

using namespace kavil::sheaf::morphism;
using kavil::sheaf::morphism::testing::randomMorphism;
using kavil::sheaf::morphism::testing::ScopedMemoryLimit;

namespace {

// second x first by the rule itself: per output row an ordered map from
// column to the running sum, products added in generation order, zeros
// dropped.
SparseMorphism referenceProduct(const SparseMorphism& first, const SparseMorphism& second) {
    SparseMorphism out;
    out.from_dim = first.from_dim;
    out.to_dim = second.to_dim;
    out.row_ptr.push_back(0);
    for (int32_t r = 0; r < second.to_dim; ++r) {
        std::map<int32_t, float> acc;
        for (int32_t k = second.row_ptr[r]; k < second.row_ptr[r + 1]; ++k)
            for (int32_t q = first.row_ptr[second.col_idx[k]]; q < first.row_ptr[second.col_idx[k] + 1]; ++q) {
                const volatile float product = second.values[k] * first.values[q];
                acc[first.col_idx[q]] = product + acc[first.col_idx[q]];
            }
        for (const auto& [col, value] : acc)
            if (value != 0.0f) {
                out.col_idx.push_back(col);
                out.values.push_back(value);
            }
        out.row_ptr.push_back(static_cast<int32_t>(out.values.size()));
    }
    return out;
}

void expectSameMorphism(const SparseMorphism& a, const SparseMorphism& b) {
    EXPECT_EQ(a.from_dim, b.from_dim);
    EXPECT_EQ(a.to_dim, b.to_dim);
    EXPECT_EQ(a.row_ptr, b.row_ptr);
    EXPECT_EQ(a.col_idx, b.col_idx);
    ASSERT_EQ(a.values.size(), b.values.size());
    EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)), 0);
}

// A single row of `length` columns 0..length-1 with the given values.
SparseMorphism fullRow(int32_t length, const std::vector<float>& values) {
    SparseMorphism m;
    m.from_dim = length;
    m.to_dim = 1;
    m.row_ptr = {0, length};
    for (int32_t j = 0; j < length; ++j) m.col_idx.push_back(j);
    m.values = values;
    return m;
}

// `rows` rows each holding one entry in column 0.
SparseMorphism singleColumn(const std::vector<float>& values) {
    SparseMorphism m;
    m.from_dim = 1;
    m.to_dim = static_cast<int32_t>(values.size());
    m.row_ptr.push_back(0);
    for (size_t r = 0; r < values.size(); ++r) {
        m.col_idx.push_back(0);
        m.row_ptr.push_back(static_cast<int32_t>(r + 1));
    }
    m.values = values;
    return m;
}

constexpr uint64_t kInt32Max = std::numeric_limits<int32_t>::max();

}  // namespace

// Narrow rows are read off a bitmap (several columns a word), sparse rows
// of up to 2^20 columns sort their touched columns, wider ones sort their
// products.
struct WidthCase {
    int32_t from;
    int32_t middle;
    int32_t to;
};

class ComposeAgainstReference : public ::testing::TestWithParam<WidthCase> {};

TEST_P(ComposeAgainstReference, EveryEntrySummedInGenerationOrder) {
    // Non-integer values make the sums order-sensitive, so equal bits mean
    // the same additions in the same order.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    auto draw = [&](std::mt19937& g) { return value(g); };
    const WidthCase c = GetParam();
    for (int trial = 0; trial < 20; ++trial) {
        const SparseMorphism first = randomMorphism(rng, c.from, c.middle, 9, draw);
        const SparseMorphism second = randomMorphism(rng, c.middle, c.to, 9, draw);
        expectSameMorphism(composeSparseMorphisms(first, second), referenceProduct(first, second));
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ComposeAgainstReference,
                         ::testing::Values(WidthCase{5, 4, 6}, WidthCase{3, 8, 2}, WidthCase{64, 40, 30},
                                           WidthCase{200, 30, 20}, WidthCase{100000, 12, 9},
                                           WidthCase{(1 << 21) + 3, 12, 9}, WidthCase{2000000000, 5, 7}));

class FullRow : public ::testing::TestWithParam<int32_t> {};

TEST_P(FullRow, EveryColumnKept) {
    // Every column of the row is touched and non-zero, up to the last word's edge.
    const int32_t width = GetParam();
    std::vector<float> values(static_cast<size_t>(width));
    for (int32_t j = 0; j < width; ++j) values[j] = static_cast<float>(j + 1);
    const SparseMorphism product = composeSparseMorphisms(fullRow(width, values), singleColumn({2.0f, -1.0f}));
    ASSERT_EQ(product.values.size(), 2 * static_cast<size_t>(width));
    for (int32_t j = 0; j < width; ++j) {
        EXPECT_EQ(product.col_idx[j], j);
        EXPECT_EQ(product.values[j], 2.0f * static_cast<float>(j + 1));
        EXPECT_EQ(product.values[width + j], -static_cast<float>(j + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, FullRow, ::testing::Values(1, 2, 3, 63, 64, 65, 127, 128, 129, 1000));

TEST(Compose, ZerosDroppedNanKept) {
    const float inf = std::numeric_limits<float>::infinity();
    // Row 0: 1 x (inf, 0) -> inf, 0 (dropped); row 1: 0 x (inf, 0) -> NaN, 0 (dropped).
    const SparseMorphism first = fullRow(2, {inf, 0.0f});
    const SparseMorphism second = singleColumn({1.0f, 0.0f});
    const SparseMorphism product = composeSparseMorphisms(first, second);
    EXPECT_EQ(product.row_ptr, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(product.col_idx, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(product.values[0], inf);
    EXPECT_TRUE(std::isnan(product.values[1]));
}

struct CountCase {
    const char* name;
    std::vector<float> rowValues;     // first: one row over distinct columns
    std::vector<float> columnValues;  // second: one entry a row
};

class CountedEntries : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountedEntries, MatchTheStoredProduct) {
    // Single-source rows are counted without their products; the count must
    // be what composition stores, whatever the special values.
    const CountCase& c = GetParam();
    const SparseMorphism first = fullRow(static_cast<int32_t>(c.rowValues.size()), c.rowValues);
    const SparseMorphism second = singleColumn(c.columnValues);
    const SparseMorphism product = composeSparseMorphisms(first, second);
    EXPECT_EQ(countComposedEntries(first, second, kInt32Max), product.values.size());
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();
INSTANTIATE_TEST_SUITE_P(SpecialValues, CountedEntries,
                         ::testing::Values(CountCase{"plain", {1, 2, 3}, {1, -1, 4}},
                                           CountCase{"zeros_in_row", {0, 2, -0.0f, 3}, {1, 5}},
                                           CountCase{"zero_scale", {1, kInf, kNan, 0}, {0, -0.0f}},
                                           CountCase{"infinite_scale", {1, 0, kNan}, {kInf, -kInf}},
                                           CountCase{"nan_scale", {0, 1}, {kNan}},
                                           CountCase{"underflow", {1e-30f, 1.0f, 1e-20f}, {1e-30f, 1e-10f, 1.0f}},
                                           CountCase{"overflow", {1e30f, 2.0f}, {1e30f}}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

TEST(Compose, RepeatedColumnsAreCountedFromTheirSums) {
    // Columns repeat in the source row, so the row is computed: 1 + -1 cancels.
    SparseMorphism first = fullRow(2, {1.0f, 2.0f});
    first.col_idx = {0, 0};
    first.values = {1.0f, -1.0f};
    const SparseMorphism second = singleColumn({3.0f, 1.0f});
    EXPECT_EQ(countComposedEntries(first, second, kInt32Max), 0u);
    EXPECT_TRUE(composeSparseMorphisms(first, second).values.empty());
}

// Products of 50000 x 50000 (2.5e9) entries, all of one sign: refused from
// the rows' lower bounds, before any row is formed (forming them would take
// tens of seconds).
struct OversizedCase {
    const char* name;
    int32_t sources;      // rows of first, each over every column
    int32_t perRow;       // entries of each row of second, cycling over the sources
    bool repeatedColumn;  // first's rows list column 0 twice instead of column 1
    float firstValue;
    float secondValue;
};

class OversizedProduct : public ::testing::TestWithParam<OversizedCase> {};

TEST_P(OversizedProduct, IsRefusedWithTheEntryLimitError) {
    constexpr int32_t n = 50000;
    const OversizedCase& c = GetParam();
    SparseMorphism first;
    first.from_dim = n;
    first.to_dim = c.sources;
    first.row_ptr.push_back(0);
    for (int32_t m = 0; m < c.sources; ++m) {
        for (int32_t j = 0; j < n; ++j) first.col_idx.push_back(c.repeatedColumn && j == 1 ? 0 : j);
        first.values.insert(first.values.end(), n, c.firstValue);
        first.row_ptr.push_back(static_cast<int32_t>(first.values.size()));
    }
    SparseMorphism second;
    second.from_dim = c.sources;
    second.to_dim = n;
    second.row_ptr.push_back(0);
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t k = 0; k < c.perRow; ++k) second.col_idx.push_back(k % c.sources);
        second.values.insert(second.values.end(), c.perRow, c.secondValue);
        second.row_ptr.push_back(static_cast<int32_t>(second.values.size()));
    }
    EXPECT_GT(countComposedEntries(first, second, kInt32Max), kInt32Max);
    try {
        composeSparseMorphisms(first, second);
        FAIL() << "no error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "composed morphism nnz exceeds int range");
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, OversizedProduct,
                         ::testing::Values(OversizedCase{"k1", 1, 1, false, 1.0f, 2.0f},
                                           OversizedCase{"k2", 2, 2, false, 1.0f, 0.5f},
                                           OversizedCase{"k4", 4, 4, false, 3.0f, 1.0f},
                                           OversizedCase{"negative_k4", 4, 4, false, -1.0f, -2.0f},
                                           OversizedCase{"second_repeats_a_column", 1, 3, false, 1.0f, 1.0f},
                                           OversizedCase{"first_repeats_a_column", 2, 2, true, 1.0f, 1.0f}),
                         [](const ::testing::TestParamInfo<OversizedCase>& info) { return info.param.name; });

// Counting must agree with the product it bounds: exactly when within the
// limit, and past the limit when the product is larger, whatever signs,
// zeros, infinities, NaN and underflowing values the rows hold.
class CountAgainstProduct : public ::testing::TestWithParam<std::vector<float>> {};

TEST_P(CountAgainstProduct, ExactWithinTheLimitAndPastItBeyond) {
    std::mt19937 rng(7);
    const std::vector<float>& palette = GetParam();
    std::uniform_int_distribution<size_t> pick(0, palette.size() - 1);
    auto draw = [&](std::mt19937& g) { return palette[pick(g)]; };
    for (int trial = 0; trial < 300; ++trial) {
        // Narrow rows saturate, so many row bounds are exact.
        const int32_t width = 1 + trial % 9;
        const SparseMorphism first = randomMorphism(rng, width, 6, 7, draw);
        const SparseMorphism second = randomMorphism(rng, 6, 12, 5, draw);
        const uint64_t stored = composeSparseMorphisms(first, second).values.size();
        EXPECT_EQ(countComposedEntries(first, second, stored), stored);
        if (stored > 0) {
            EXPECT_GT(countComposedEntries(first, second, stored - 1), stored - 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Palettes, CountAgainstProduct,
    ::testing::Values(std::vector<float>{1.0f, 2.0f, 0.5f}, std::vector<float>{-1.0f, -3.0f},
                      std::vector<float>{1.0f, -1.0f, 2.0f}, std::vector<float>{1.0f, 0.0f, -0.0f, 2.0f},
                      std::vector<float>{1.0f, kInf, 0.0f}, std::vector<float>{1.0f, kNan, -kInf, 0.0f},
                      std::vector<float>{1e-30f, 1e-20f, 1.0f}, std::vector<float>{1e30f, 1e30f, -1e30f}));

TEST(Compose, EntryStorageGrowthPricesTheBlocksItTakes) {
    // 4097 copies of a 4096-column row: 2^24 + 4096 entries.  The storage
    // starts at 2^24 entries (128 MiB with their columns) and doubles for the
    // last row: the new blocks, 256 MiB, are priced against what is left
    // (which the old ones, held until copied, are already out of), refused
    // under a 192 MiB limit before they are taken; the first 128 MiB pass.
    // Under 320 MiB the new blocks fit beside the old ones, which are not
    // counted twice.
    const SparseMorphism first = fullRow(4096, std::vector<float>(4096, 1.0f));
    const SparseMorphism second = singleColumn(std::vector<float>(4097, 2.0f));
    {
        const ScopedMemoryLimit limit(uint64_t{192} << 20);
        EXPECT_THROW(composeSparseMorphisms(first, second), std::bad_alloc);
    }
    const ScopedMemoryLimit limit(uint64_t{320} << 20);
    EXPECT_EQ(composeSparseMorphisms(first, second).values.size(), (size_t{1} << 24) + 4096);
}
