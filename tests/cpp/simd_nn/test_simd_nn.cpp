/*
 * Checks the SIMD neural-network helpers: batch normalisation against a scalar loop bit for bit,
 * softmax normalisation and empty input, and relu, sigmoid and tanh against the library formulas
 * at extreme and signed-zero inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kavil/simd_nn/simd_nn.hpp"

using namespace kavil::simd_nn;

// The two-lane batch normalisation equals the plain element loop bit for bit
// at every length and alignment of the tail.
TEST(SimdBatchNorm, EqualsThePlainLoopBitForBit) {
    std::mt19937_64 rng(9);
    std::normal_distribution<double> g(0.0, 1e3);
    for (size_t n = 0; n <= 40; ++n) {
        std::vector<double> a(n + 1);
        for (double& x : a) x = g(rng);
        // a[0] is never passed to the kernel; starting at a[1] offsets the data by one double.
        a[0] = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> want = a;
        const double mean = 0.1, stdInv = 1.0 / 3.0;
        for (size_t i = 1; i <= n; ++i) {
            // Making the difference volatile rounds it before the multiply, ruling out a fused
            // multiply-add that would round only once.
            const volatile double d = want[i] - mean;
            want[i] = d * stdInv;
        }
        simdBatchNorm(a.data() + 1, n, mean, stdInv);  // unaligned start
        EXPECT_EQ(std::memcmp(a.data() + 1, want.data() + 1, n * sizeof(double)), 0) << n;
    }
}

TEST(SimdSoftmax, SumsToOneAndLeavesEmptyInputAlone) {
    std::vector<double> a = {1.0, 2.0, 3.0, -700.0, 700.0};
    simdSoftmax(a.data(), a.size());
    double s = 0;
    for (double v : a) s += v;
    EXPECT_NEAR(s, 1.0, 1e-15);
    // 700 is so far above the other inputs that their exponentials vanish beside it, and this
    // entry comes out exactly 1.
    EXPECT_EQ(a[4], 1.0);
    // A zero length with a null pointer must be accepted without touching memory.
    simdSoftmax(nullptr, 0);
}

TEST(SimdActivations, AgreeWithTheLibraryFunctions) {
    const std::vector<double> xs = {-800.0, -3.0, -0.0, 0.0, 0.5, 4.0, 800.0};
    std::vector<double> relu = xs, sig = xs, th = xs;
    simdRelu(relu.data(), relu.size());
    simdSigmoid(sig.data(), sig.size());
    simdTanh(th.data(), th.size());
    for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(relu[i], xs[i] < 0 ? 0.0 : xs[i]);
        // Exact equality means the kernel must round like this formula; at -800, exp(800)
        // overflows to infinity and the result is 0.
        EXPECT_EQ(sig[i], 1.0 / (std::exp(-xs[i]) + 1.0));
        EXPECT_EQ(th[i], std::tanh(xs[i]));
    }
    // -0.0 < 0 is false, so relu returns -0.0 unchanged and keeps its sign.
    EXPECT_TRUE(std::signbit(relu[2]));
}
