/*
 * Checks how MarketAnomalyDetector bounds its price, volume and feature histories by the lookback
 * window under single updates, batch detection and baseline replacement. Batches whose lists are
 * shorter than their timestamps must be refused with a message naming the first short list,
 * leaving the baseline as it was. A lookback of zero must give no events and leave the histories
 * empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/anomaly/market_anomaly_detector.hpp"

using kavil::anomaly::MarketAnomalyDetector;
using Features = MarketAnomalyDetector::Features;

namespace {

template <typename T>
std::vector<T> toVector(std::span<const T> s) {
    return {s.begin(), s.end()};
}

// Changes only the lookback; every other setting keeps its default.
MarketAnomalyDetector detector(size_t lookback) {
    MarketAnomalyDetector::MarketConfig config;
    config.lookback_window = lookback;
    return MarketAnomalyDetector(config);
}

}  // namespace

// Every history keeps its entries, whether its test runs or not.
TEST(MarketAnomalyDetector, UpdatesTrimEveryHistoryToTheLookback) {
    MarketAnomalyDetector::MarketConfig config;
    config.lookback_window = 3;
    // Price analysis is off, yet the price history must still be trimmed.
    config.enable_price_analysis = false;
    MarketAnomalyDetector d(config);
    MarketAnomalyDetector::AnomalyEvent out;
    // Prices 10 to 14 give the last three, 12, 13, 14; the oldest kept feature vector comes from i
    // = 2 and holds 3 values.
    for (int i = 0; i < 5; ++i) d.updateAndDetect(i, 10.0 + i, 100.0f + i, Features(i + 1, 1.0f), out);
    EXPECT_EQ(toVector(d.priceHistory()), (std::vector<double>{12, 13, 14}));
    EXPECT_EQ(toVector(d.volumeHistory()), (std::vector<float>{102, 103, 104}));
    ASSERT_EQ(d.featureHistory().size(), 3u);
    EXPECT_EQ(d.featureHistory()[0].size(), 3u);

    // Replacing keeps the latest entries of each list, whatever their lengths.
    d.updateNormalBehavior({1, 2, 3, 4, 5}, {7}, {});
    // The five prices are cut to their last three, while the single volume and the empty feature
    // list stay as given.
    EXPECT_EQ(toVector(d.priceHistory()), (std::vector<double>{3, 4, 5}));
    EXPECT_EQ(toVector(d.volumeHistory()), std::vector<float>{7});
    EXPECT_TRUE(d.featureHistory().empty());
    d.resetNormalBehavior();
    EXPECT_TRUE(d.priceHistory().empty() && d.volumeHistory().empty());
}

TEST(MarketAnomalyDetector, SeriesLeavesTheLatestPointsAsBaseline) {
    auto d = detector(4);
    std::vector<int64_t> t{0, 1, 2, 3, 4, 5, 6};
    // Only the first seven prices pair with timestamps, so 8 is ignored and the last four kept are
    // 4, 5, 6, 7.
    std::vector<double> p{1, 2, 3, 4, 5, 6, 7, 8};  // longer lists are fine
    std::vector<float> v{1, 1, 1, 1, 1, 1, 1};
    std::vector<Features> f(7, Features{0.5f});
    d.detectAnomalies(t, p, v, f);
    EXPECT_EQ(toVector(d.priceHistory()), (std::vector<double>{4, 5, 6, 7}));
    EXPECT_EQ(d.featureHistory().size(), 4u);
}

// Short value lists are refused before the baseline is replaced.
TEST(MarketAnomalyDetector, ShortListsAreRefusedWithTheBaselineUnchanged) {
    auto d = detector(10);
    // Baseline: prices {1, 2}, one volume, one feature vector; every refused case must leave
    // exactly this.
    d.updateNormalBehavior({1, 2}, {3}, {{4}});
    const std::vector<int64_t> t{0, 1, 2};
    const std::vector<double> p3{1, 2, 3}, p2{1, 2};
    const std::vector<float> v3{1, 2, 3}, v2{1, 2};
    const std::vector<Features> f3(3), f2(2);
    struct Case {
        const std::vector<double>& p;
        const std::vector<float>& v;
        const std::vector<Features>& f;
        const char* message;
    };
    // Each case lengthens one more list, so prices are checked before volumes and volumes before
    // features.
    for (const Case& c : {Case{p2, v2, f2, "prices must hold at least as many entries as timestamps"},
                          Case{p3, v2, f2, "volumes must hold at least as many entries as timestamps"},
                          Case{p3, v3, f2, "topological_features must hold at least as many entries as timestamps"}}) {
        try {
            d.detectAnomalies(t, c.p, c.v, c.f);
            FAIL() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Checked after every case, whether or not it threw.
        EXPECT_EQ(toVector(d.priceHistory()), (std::vector<double>{1, 2}));
        EXPECT_EQ(d.featureHistory().size(), 1u);
    }
}

TEST(MarketAnomalyDetector, ZeroLookbackNeverTests) {
    auto d = detector(0);
    const std::vector<double> p{1, 1, 100, 1};
    const std::vector<float> v{1, 1, 100, 1};
    // Even the spike to 100 yields no event when nothing is kept to compare against.
    EXPECT_TRUE(d.detectAnomalies({0, 1, 2, 3}, p, v, std::vector<Features>(4, Features{1.0f})).empty());
    EXPECT_TRUE(d.priceHistory().empty());
    MarketAnomalyDetector::AnomalyEvent out;
    // Even with no anomaly reported, out is filled in with the timestamp and type "none".
    EXPECT_FALSE(d.updateAndDetect(9, 1e9, 1e9f, {1e9f}, out));
    EXPECT_EQ(out.anomaly_type, "none");
    EXPECT_EQ(out.timestamp_ns, 9);
}
