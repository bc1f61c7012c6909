/*
 * Tests the retry backoff delay. With jitter off the delay doubles from 200 per attempt and
 * saturates at UINT64_MAX, and a zero base stays zero. Negative or NaN jitter gives 0, and an
 * empty table throws only for attempts above zero. Jitter adds one std::rand draw scaled to at
 * most ten percent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "kavil/error/retry_backoff.hpp"

using kavil::error::RetryBackoffManager;
using Config = RetryBackoffManager::RetryConfig;

namespace {

// Jitter off makes each delay an exact value.
Config noJitter() {
    Config c;
    c.enable_jitter = false;
    return c;
}

}  // namespace

struct SaturationCase {
    uint64_t attempt;
    uint64_t expected;
};

class ExponentialSaturation : public ::testing::TestWithParam<SaturationCase> {};

// Attempt 57 gives 200 × 2^56, still below 2^64 since 200 < 256; attempt 58 gives 400 × 2^56, past
// it, so the result must clamp rather than wrap.
TEST_P(ExponentialSaturation, HugeDelaysSaturate) {
    RetryBackoffManager m(noJitter());
    EXPECT_EQ(m.calculateBackoff(GetParam().attempt, "op"), GetParam().expected);
}

// 200 * 2^(n-1) reaches 2^64 from n = 58 on.
INSTANTIATE_TEST_SUITE_P(Attempts, ExponentialSaturation,
                         ::testing::Values(SaturationCase{57, 200ull << 56}, SaturationCase{58, UINT64_MAX},
                                           SaturationCase{1100, UINT64_MAX}, SaturationCase{UINT64_MAX, UINT64_MAX}));

TEST(RetryBackoff, ZeroBaseStaysZeroForEveryAttempt) {
    Config c = noJitter();
    c.backoff_ms = {0};
    RetryBackoffManager m(c);
    EXPECT_EQ(m.calculateBackoff(5000, "op"), 0u);
    c.enable_jitter = true;
    c.jitter_factor = std::numeric_limits<double>::infinity();
    EXPECT_EQ(RetryBackoffManager(c).calculateBackoff(UINT64_MAX, "op"), 0u);
}

TEST(RetryBackoff, SaturatedBaseWithJitterStaysAtTheMaximum) {
    Config c;
    RetryBackoffManager m(c);
    // With the default table attempt 200 is already saturated, and adding jitter must not wrap
    // past UINT64_MAX.
    EXPECT_EQ(m.calculateBackoff(200, "op"), UINT64_MAX);
}

TEST(RetryBackoff, NegativeAndNanJitterGiveDefinedValues) {
    Config c;
    c.jitter_factor = -1e9;
    std::srand(1);  // any draw above 0 gives a large negative delay
    EXPECT_EQ(RetryBackoffManager(c).calculateBackoff(1, "op"), 0u);
    c.jitter_factor = std::nan("");
    EXPECT_EQ(RetryBackoffManager(c).calculateBackoff(1, "op"), 0u);
}

TEST(RetryBackoff, EmptyTableThrowsOnlyForARealAttempt) {
    Config c;
    c.backoff_ms.clear();
    RetryBackoffManager m(c);
    // Attempt 0 returns 0 without reading the empty table.
    EXPECT_EQ(m.calculateBackoff(0, "op"), 0u);
    EXPECT_THROW(m.calculateBackoff(1, "op"), std::invalid_argument);
}

TEST(RetryBackoff, JitterFollowsTheSeededGenerator) {
    Config c;
    RetryBackoffManager m(c);
    for (unsigned seed : {1u, 42u, 2024u}) {
        std::srand(seed);
        const double r = std::rand();
        // Reseeding makes r the same first draw the call consumes; for r = RAND_MAX / 2 the delay
        // is 420.
        std::srand(seed);
        const uint64_t got = m.calculateBackoff(2, "op");
        // attempt 2: 200 * 2 = 400, plus at most 10 percent
        EXPECT_EQ(got, static_cast<uint64_t>(r / RAND_MAX * 40.0 + 400.0));
        EXPECT_GE(got, 400u);
        EXPECT_LE(got, 440u);
    }
}
