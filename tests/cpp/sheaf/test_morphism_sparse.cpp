/*
 * Checks the sparse morphism's vector and pointer apply forms and its pair hash. Random
 * row-compressed morphisms are applied both ways and compared bit for bit, and each row is then
 * recomputed by a plain position-order sum. The pointer form must refuse null or inconsistent
 * input before it writes anything, yet accept null pointers when there are no rows. The hash is
 * pinned to exact values, negative ids included.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "morphism_test_support.hpp"
#include "kavil/sheaf/morphism_table.hpp"
#include "kavil/sheaf/sparse_morphism.hpp"

using namespace kavil::sheaf::morphism;
using kavil::sheaf::morphism::testing::randomMorphism;

namespace {

// Compares raw bytes rather than using operator==, so -0.0 against 0.0 counts as a difference, and
// two NaNs with the same bits count as equal.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(SparseMorphismApply, PointerFormMatchesVectorFormBitForBit) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    auto draw = [&](std::mt19937& g) { return value(g); };
    for (int trial = 0; trial < 50; ++trial) {
        // The two sizes cycle with periods 13 and 17, so the 50 trials cover many shape
        // combinations.
        const SparseMorphism m = randomMorphism(rng, 1 + trial % 13, 1 + trial % 17, 9, draw);
        std::vector<float> input(static_cast<size_t>(m.from_dim));
        for (float& x : input) x = value(rng);
        std::vector<float> viaVector;
        m.apply(input, viaVector);
        // Filled with -1 first, so any row the pointer form leaves unwritten shows up as a
        // mismatch.
        std::vector<float> viaPointer(static_cast<size_t>(m.to_dim), -1.0f);
        m.applySimd(input.data(), viaPointer.data());
        EXPECT_TRUE(sameBits(viaVector, viaPointer)) << "trial " << trial;
        // The sum runs in position order, one single-precision addition at a time.
        for (int32_t i = 0; i < m.to_dim; ++i) {
            float sum = 0.0f;
            for (int32_t k = m.row_ptr[i]; k < m.row_ptr[i + 1]; ++k) {
                // Making the product volatile forces it to be rounded to float and stored before
                // the add, so the compiler cannot fuse the multiply and add into a single
                // rounding.
                const volatile float product = m.values[k] * input[m.col_idx[k]];
                sum = sum + product;
            }
            EXPECT_EQ(std::memcmp(&sum, &viaVector[i], sizeof(float)), 0) << "trial " << trial << " row " << i;
        }
    }
}

TEST(SparseMorphismApply, PointerFormChecksBeforeWriting) {
    SparseMorphism m = kavil::sheaf::morphism::testing::fromDense(2, {{1.0f, 2.0f}});
    const float input[2] = {1.0f, 1.0f};
    float output[1] = {-7.0f};
    EXPECT_THROW(m.applySimd(nullptr, output), std::invalid_argument);
    EXPECT_THROW(m.applySimd(input, nullptr), std::invalid_argument);
    // Row 0 now claims to end at position 5, past the entries the one-row dense input produced.
    m.row_ptr[1] = 5;  // broken: nothing may be written
    EXPECT_THROW(m.applySimd(input, output), std::invalid_argument);
    // The output still holds its sentinel, which shows the check ran before any write.
    EXPECT_EQ(output[0], -7.0f);
    // Nothing to write: null pointers are fine.
    SparseMorphism empty;
    // A morphism with zero rows: row_ptr holds only the leading 0.
    empty.row_ptr = {0};
    EXPECT_NO_THROW(empty.applySimd(nullptr, nullptr));
}

TEST(MorphismPairHash, MatchesTheGoldenRatioMix) {
    constexpr uint64_t g = 0x9E3779B97F4A7C15ull;
    EXPECT_EQ(morphismPairHash({0, 0}), g);
    // The values fit (first * g) ^ (second + g): {0, 0} gives 0 ^ g = g, and {1, 2} gives g ^ (2 +
    // g).
    EXPECT_EQ(morphismPairHash({1, 2}), g ^ (2 + g));
    // Negative ids are read as unsigned 32-bit values, then widened.
    EXPECT_EQ(morphismPairHash({-1, -1}), (uint64_t{0xFFFFFFFF} * g) ^ (uint64_t{0xFFFFFFFF} + g));
}
