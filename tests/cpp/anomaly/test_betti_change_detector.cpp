/*
 * Tests BettiChangeDetector in three ways: its static Kolmogorov–Smirnov statistic against a
 * brute-force gap between empirical distribution functions, including NaN, infinities and signed
 * zeros; the online updateAndDetect, whose window grows with the history up to the cap and
 * compares element-wise means of two adjacent windows; and the batch detectChanges over ragged
 * sequences. Window sizes near the size_t maximum check that the window arithmetic never wraps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kavil/anomaly/betti_change_detector.hpp"

using kavil::anomaly::BettiChangeDetector;
using Seq = std::vector<double>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Largest gap between the two empirical distribution functions, evaluated at
// every sample value; NaN counts as a value above +inf.
double bruteForceKs(const Seq& a, const Seq& b) {
    auto ecdf = [&](const Seq& s, double t) {
        double count = 0;
        // At a NaN t every sample counts, so the function reaches 1 only there; a NaN sample
        // counts at no other t.
        for (double v : s) count += (std::isnan(v) ? (std::isnan(t) ? 1 : 0) : (std::isnan(t) || v <= t));
        return count / static_cast<double>(s.size());
    };
    double d = 0;
    for (const Seq* s : {&a, &b})
        for (double t : *s) d = std::max(d, std::fabs(ecdf(a, t) - ecdf(b, t)));
    return d;
}

// Only the window bounds and the change threshold are set; other fields keep their defaults.
BettiChangeDetector detector(size_t minWindow, size_t maxWindow, double threshold = 0.1) {
    BettiChangeDetector::ChangeConfig config;
    config.min_window_size = minWindow;
    config.max_window_size = maxWindow;
    config.min_change_threshold = threshold;
    return BettiChangeDetector(config);
}

}  // namespace

struct KsCase {
    Seq a, b;
};

class KsStatistic : public ::testing::TestWithParam<KsCase> {};

// Every element passes once and the walk ends, whatever the values; the
// result is the ECDF gap.
TEST_P(KsStatistic, MatchesTheEcdfGap) {
    const KsCase& c = GetParam();
    const double d = BettiChangeDetector::ksStatistic(c.a, c.b);
    EXPECT_NEAR(d, bruteForceKs(c.a, c.b), 1e-12);
    EXPECT_GE(d, 0.0);
    EXPECT_LE(d, 1.0 + 1e-12);
    // Swapping the samples must give the identical value, not merely a close one.
    EXPECT_EQ(d, BettiChangeDetector::ksStatistic(c.b, c.a));
}

INSTANTIATE_TEST_SUITE_P(Cases, KsStatistic,
                         ::testing::Values(KsCase{{1.0}, {2.0}}, KsCase{{1, 2, 3}, {3, 2, 1}},
                                           KsCase{{1, 1, 2, 5}, {1, 3, 3}}, KsCase{{kNaN, 1.0}, {1.0, kNaN}},
                                           KsCase{{kNaN, kNaN, kNaN}, {0.0}},
                                           KsCase{{kNaN, kInf, -kInf, 0.0}, {kInf, kInf, kNaN, 2.0}},
                                           KsCase{{-0.0, 0.0}, {0.0, -0.0}},
                                           KsCase{{kNaN, 3.0, kNaN, -1.0, 2.0}, {2.0, kNaN, 5.0}}));

TEST(KsStatisticEdges, EmptyInputGivesZero) {
    EXPECT_EQ(BettiChangeDetector::ksStatistic({}, {1.0}), 0.0);
    EXPECT_EQ(BettiChangeDetector::ksStatistic({1.0}, {}), 0.0);
    // NaN equals NaN, and -0.0 equals 0.0: the same multiset.
    EXPECT_EQ(BettiChangeDetector::ksStatistic({kNaN, -0.0}, {0.0, kNaN}), 0.0);
}

TEST(BettiOnline, WindowGrowsWithHistoryUpToTheCap) {
    BettiChangeDetector d = detector(2, 3, 0.0);
    BettiChangeDetector::ChangePoint out;
    out.timestamp_ns = -1;
    for (int i = 1; i <= 3; ++i) {
        // Three entries are fewer than two windows of the minimum 2, so nothing is compared.
        EXPECT_FALSE(d.updateAndDetect({static_cast<double>(i)}, i, out));
        EXPECT_EQ(out.timestamp_ns, -1);  // untouched while history is short
    }
    ASSERT_TRUE(d.updateAndDetect({4.0}, 4, out));  // entries 0-1 against 2-3
    EXPECT_EQ(out.betti_before, Seq{1.5});
    EXPECT_EQ(out.betti_after, Seq{3.5});
    EXPECT_EQ(out.timestamp_ns, 4);
    d.updateAndDetect({5.0}, 5, out);
    d.updateAndDetect({6.0}, 6, out);
    ASSERT_TRUE(d.updateAndDetect({7.0}, 7, out));  // w = 3: entries 1-3 against 4-6
    EXPECT_EQ(out.betti_before, Seq{3.0});
    EXPECT_EQ(out.betti_after, Seq{6.0});
    for (int i = 8; i <= 20; ++i) d.updateAndDetect({static_cast<double>(i)}, i, out);
    EXPECT_EQ(out.betti_before, Seq{16.0});  // w stays 3: entries 14-16 against 17-19
    EXPECT_EQ(out.betti_after, Seq{19.0});
}

TEST(BettiOnline, MeanTakesItsLengthFromTheFirstNonEmptyEntry) {
    BettiChangeDetector d = detector(2, 2, 0.0);
    BettiChangeDetector::ChangePoint out;
    d.updateAndDetect({}, 0, out);
    d.updateAndDetect({2.0, 4.0}, 1, out);
    d.updateAndDetect({6.0, 8.0, 10.0}, 2, out);
    ASSERT_TRUE(d.updateAndDetect({2.0}, 3, out));
    // The empty first entry still counts toward the divisor: {2, 4} / 2 gives {1, 2}.
    EXPECT_EQ(out.betti_before, (Seq{1.0, 2.0}));
    // Length 3 comes from {6, 8, 10}; the shorter {2} adds only at position 0: (6 + 2) / 2, 8 / 2,
    // 10 / 2.
    EXPECT_EQ(out.betti_after, (Seq{4.0, 4.0, 5.0}));
}

TEST(BettiOnline, HugeWindowsNeverWrap) {
    const size_t huge = std::numeric_limits<size_t>::max();
    // Minimums whose doubled size overflows size_t, and a huge minimum above a cap of 0.
    for (const auto& [lo, hi] : {std::pair{huge, huge}, std::pair{huge / 2 + 1, huge}, std::pair{huge, size_t{0}}}) {
        BettiChangeDetector d = detector(lo, hi, 0.0);
        BettiChangeDetector::ChangePoint out;
        bool any = false;
        for (int i = 0; i < 8; ++i) any |= d.updateAndDetect({1.0}, i, out);
        // Only a cap of 0 lets windows fit: both empty, magnitude 0.
        EXPECT_EQ(any, hi == 0);
        EXPECT_TRUE(out.betti_before.empty());
    }
}

TEST(BettiBatch, HugeOrZeroWindowsGiveNothing) {
    const std::vector<Seq> seqs(10, Seq{1.0});
    const std::vector<int64_t> ts{0, 1};
    // A window of 0, one too wide for ten sequences (2 × 6 > 10), and sizes whose double wraps.
    for (size_t w :
         {size_t{0}, size_t{6}, std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() / 2 + 1})
        EXPECT_TRUE(detector(w, 1000, 0.0).detectChanges(seqs, ts).empty()) << w;
    // w = 5 fits exactly once.
    const auto changes = detector(5, 1000, 0.0).detectChanges(seqs, ts);
    ASSERT_EQ(changes.size(), 1u);
    // The split sits at position 5, past the two timestamps, so the position itself is reported.
    EXPECT_EQ(changes[0].timestamp_ns, 5);
}

TEST(BettiBatch, RaggedSequencesPairOnlyCommonPositions) {
    const std::vector<Seq> seqs{{1.0, 1.0, 1.0}, {3.0}, {2.0, 4.0}, {}};
    const auto changes = detector(2, 1000, 0.0).detectChanges(seqs, {7, 8, 9});
    ASSERT_EQ(changes.size(), 1u);
    // Entries 0 and 1 take length 3 from the first and divide by w = 2: (1 + 3) / 2, 1 / 2, 1 / 2.
    EXPECT_EQ(changes[0].betti_before, (Seq{2.0, 0.5, 0.5}));
    // The empty last entry adds nothing: 2 / 2 and 4 / 2.
    EXPECT_EQ(changes[0].betti_after, (Seq{1.0, 2.0}));
    EXPECT_EQ(changes[0].timestamp_ns, 9);
}
