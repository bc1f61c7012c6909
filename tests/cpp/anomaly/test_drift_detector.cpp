#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/memory_limit_override.hpp"
#include "kavil/anomaly/lifetime_drift_detector.hpp"
#include "kavil/anomaly/market_anomaly_detector.hpp"
#include "kavil/anomaly/regime_change_detector.hpp"

using kavil::anomaly::LifetimeDriftDetector;
using Dist = std::vector<float>;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

LifetimeDriftDetector detector(size_t r, size_t d, double threshold = 0.1, bool adaptive = true) {
    LifetimeDriftDetector::DriftConfig config;
    config.reference_window_size = r;
    config.detection_window_size = d;
    config.drift_threshold = threshold;
    config.enable_adaptive_threshold = adaptive;
    return LifetimeDriftDetector(config);
}

}  // namespace

TEST(LifetimeHistogram, BinsOverTheSampleRange) {
    // lo 0, hi 10: t = v / 10 * 5; the top value falls in the last bin.
    EXPECT_EQ(LifetimeDriftDetector::lifetimeHistogram({0, 1.9f, 2, 5, 9.9f, 10}, 5), (Dist{2, 1, 1, 0, 2}));
    // A constant sample has range 1: every value at t = 0.
    EXPECT_EQ(LifetimeDriftDetector::lifetimeHistogram({3, 3, 3}, 4), (Dist{3, 0, 0, 0}));
    EXPECT_EQ(LifetimeDriftDetector::lifetimeHistogram({}, 3), (Dist{0, 0, 0}));
    EXPECT_TRUE(LifetimeDriftDetector::lifetimeHistogram({1, 2}, 0).empty());
}

TEST(LifetimeHistogram, PositionsAreClampedBeforeConversion) {
    // +inf widens the range to inf: finite values sit at t = 0, inf itself at NaN.
    EXPECT_EQ(LifetimeDriftDetector::lifetimeHistogram({1, 2, kInf}, 4), (Dist{2, 0, 0, 1}));
    // NaN is the largest value: the range and every position are NaN.
    EXPECT_EQ(LifetimeDriftDetector::lifetimeHistogram({1, kNaN, 2}, 3), (Dist{0, 0, 3}));
    // The range overflows float to inf: 0 lands at t = 0, the top at NaN.
    EXPECT_EQ(LifetimeDriftDetector::lifetimeHistogram({-3e38f, 0, 3e38f}, 2), (Dist{2, 1}));
}

// A float count would stop at 2^24; the counts are kept exact and rounded once.
TEST(LifetimeHistogram, CountsBeyondFloatPrecisionKeepGrowing) {
    const size_t n = (size_t{1} << 24) + 3;
    const Dist values(n, 1.0f);
    const Dist counts = LifetimeDriftDetector::lifetimeHistogram(values, 2);
    EXPECT_EQ(counts[0], static_cast<float>(n));
    EXPECT_GT(counts[0], 16777216.0f);
}

TEST(LifetimeDriftDetector, KlDivergenceOfTheHistograms) {
    auto d = detector(1, 1);
    EXPECT_EQ(d.computeKlDivergence({0, 1}, {10, 11}), 0.0);
    EXPECT_EQ(d.computeKlDivergence({}, {1}), 0.0);
    // Two bins of 50 used: half and half against all in the first bin.
    const double p = 0.5 + 1e-10, q1 = 1.0 + 1e-10, q2 = 1e-10;
    EXPECT_DOUBLE_EQ(d.computeKlDivergence({0, 1}, {0, 0}),
                     p * std::log(p / q1) + p * std::log(p / q2) + 48 * (1e-10 * std::log(1.0)));
}

TEST(LifetimeDriftDetector, SingleDriftSortsEachSampleOnceWithSameScores) {
    auto d = detector(1, 1);
    std::mt19937 rng(3);
    std::gamma_distribution<float> gamma(2.0f, 1.0f);
    Dist a(300), b(200);
    for (float& v : a) v = gamma(rng);
    for (float& v : b) v = gamma(rng) * 1.3f;
    const auto dp = d.detectSingleDrift(a, b, 42);
    const double emd = d.computeEmdDistance(a, b);
    const double sw = d.computeSlicedWassersteinDistance(a, b, 7);
    EXPECT_EQ(dp.drift_score, std::max(emd, sw));
    EXPECT_EQ(dp.distance_value, dp.drift_score);
    EXPECT_EQ(dp.p_value, 2.0 * std::exp(-d.computeKlDivergence(a, b)));
    EXPECT_EQ(dp.reference_lifetimes, a);
    EXPECT_EQ(dp.current_lifetimes, b);
    EXPECT_EQ(dp.timestamp_ns, 42);
    EXPECT_TRUE(dp.is_drift_detected);
}

// The drift scores bin sorted samples, computeKlDivergence bins unsorted
// ones over the ends a scan finds: the same histograms, signed zeros,
// infinities and NaN of either sign included.
TEST(LifetimeDriftDetector, KlDivergenceIsTheSameSortedOrScanned) {
    auto d = detector(1, 1);
    const std::vector<std::pair<Dist, Dist>> cases{
        {{-0.0f, 0.0f, 1.0f, 2.0f}, {0.0f, -0.0f, 3.0f}},
        {{kNaN, 1.0f, -kNaN, 0.5f}, {2.0f, 1.0f, 0.25f}},
        {{1.0f, kInf, 2.0f}, {-kInf, 0.0f, 5.0f, 5.0f}},
        {{-0.0f, -1.0f}, {-2.0f, -0.0f, -0.5f}},
        {{3.0f}, {kNaN}},
    };
    for (const auto& [a, b] : cases) {
        const double kl = d.computeKlDivergence(a, b);
        EXPECT_EQ(d.detectSingleDrift(a, b, 0).p_value, 2.0 * std::exp(-kl)) << kl;
    }
}

TEST(LifetimeDriftDetector, BatchThresholdMovesAfterEachDetection) {
    // Reference [0]; windows [3] (score 3), [0] (0), [2] (2), [0.5] (EMD 1):
    // the threshold goes 0.1, 0.2, 0.2, 0.15.
    auto d = detector(1, 1, 0.1);
    const auto points = d.detectDrift({{0}, {3}, {0}, {2}, {0.5f}}, {10, 11, 12, 13});
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].timestamp_ns, 11);
    EXPECT_EQ(points[1].timestamp_ns, 13);
    EXPECT_EQ(points[2].timestamp_ns, 4);  // past the timestamps: the position
    EXPECT_EQ(points[2].drift_score, 1.0);
    double threshold = 0.1;
    for (double score : {3.0, 2.0, 1.0}) threshold = (score * 0.5) * 0.1 + threshold * 0.5;
    EXPECT_DOUBLE_EQ(d.adaptiveThreshold(), threshold);
    EXPECT_DOUBLE_EQ(threshold, 0.15);

    auto fixed = detector(1, 1, 0.1, false);
    EXPECT_EQ(fixed.detectDrift({{0}, {1}, {0}, {2}}, {}).size(), 2u);
    EXPECT_EQ(fixed.adaptiveThreshold(), 0.1);
}

TEST(LifetimeDriftDetector, ScoreOfFourMovesTheThresholdToAQuarter) {
    auto d = detector(1, 1, 0.1);
    // [0, 1, 2, 3] against [4]: the EMD sum is 1/4 + 1/2 + 3/4 + 1 + 0 = 2.5,
    // the Wasserstein mean 4; the larger wins.
    ASSERT_EQ(d.detectDrift({{0, 1, 2, 3}, {4}}, {}).front().drift_score, 4.0);
    EXPECT_DOUBLE_EQ(d.adaptiveThreshold(), 0.25);
}

// Window sizes from Python can be anything: the checks must not wrap.
TEST(LifetimeDriftDetector, HugeWindowsFindNothing) {
    const size_t huge = std::numeric_limits<size_t>::max();
    for (auto [r, d] : {std::pair{huge, size_t{1}}, {size_t{1}, huge}, {huge, huge}, {size_t{2}, huge - 1}}) {
        auto det = detector(r, d);
        EXPECT_TRUE(det.detectDrift({{1}, {2}, {3}}, {}).empty());
        LifetimeDriftDetector::DriftPoint out;
        out.timestamp_ns = -1;
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(det.updateAndDetect({1.0f * i}, i, out));
        EXPECT_EQ(out.timestamp_ns, -1);
    }
}

TEST(LifetimeDriftDetector, EmptyWindowsAreScoredWithoutReadingPastTheData) {
    // D = 0: positions R .. n, each with an empty current sample.
    auto d = detector(1, 0, -1.0);
    const auto points = d.detectDrift({{1}, {2}}, {});
    ASSERT_EQ(points.size(), 2u);
    EXPECT_TRUE(points[1].current_lifetimes.empty());
    EXPECT_EQ(points[1].timestamp_ns, 2);
    EXPECT_EQ(points[1].p_value, 2.0);
}

TEST(LifetimeDriftDetector, OnlineReferenceIsBuiltOnceFromTheOldestEntries) {
    auto d = detector(2, 1);
    LifetimeDriftDetector::DriftPoint out;
    EXPECT_FALSE(d.updateAndDetect({1, 2}, 1, out));
    EXPECT_FALSE(d.updateAndDetect({3}, 2, out));
    EXPECT_TRUE(d.referenceDistribution().empty());
    EXPECT_TRUE(d.updateAndDetect({9}, 3, out));
    EXPECT_EQ(d.referenceDistribution(), (Dist{1, 2, 3}));
    EXPECT_EQ(out.current_lifetimes, Dist{9});
    EXPECT_EQ(out.timestamp_ns, 3);
    d.updateReferenceDistribution({9});
    EXPECT_FALSE(d.updateAndDetect({9}, 4, out));
    EXPECT_EQ(out.reference_lifetimes, Dist{9});
    d.resetReference();
    EXPECT_TRUE(d.updateAndDetect({9}, 5, out));
    EXPECT_EQ(out.reference_lifetimes, (Dist{1, 2, 3}));
    EXPECT_EQ(d.adaptiveThreshold(), 0.1);  // the online path never moves it
}

// The overload that sorts its arguments in place gives the same bits as
// the one that sorts copies: NaN, infinities, signed zeros, unequal sizes,
// and samples past the size where the sort first splits them into buckets.
class SlicedWassersteinInPlace : public ::testing::TestWithParam<std::pair<Dist, Dist>> {};

TEST_P(SlicedWassersteinInPlace, SameBitsAsOnCopies) {
    const auto d = detector(1, 1);
    const auto& [a, b] = GetParam();
    const double onCopies = d.computeSlicedWassersteinDistance(a, b, 100);
    const double inPlace = d.computeSlicedWassersteinDistance(Dist(a), Dist(b), 100);
    EXPECT_EQ(std::bit_cast<uint64_t>(inPlace), std::bit_cast<uint64_t>(onCopies)) << onCopies << " " << inPlace;
}

namespace {

std::pair<Dist, Dist> gammaSamples(size_t n1, size_t n2) {
    std::mt19937 rng(static_cast<unsigned>(n1 + n2));
    std::gamma_distribution<float> g1(2.0f, 1.0f), g2(2.2f, 1.05f);
    Dist a(n1), b(n2);
    for (float& v : a) v = g1(rng);
    for (float& v : b) v = g2(rng);
    for (size_t i = 0; i < std::min(n1, n2); i += 7) b[i] = a[i];
    return {a, b};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Cases, SlicedWassersteinInPlace,
                         ::testing::Values(std::pair<Dist, Dist>{{}, {1.0f}},
                                           std::pair<Dist, Dist>{{3.0f, 1.0f}, {1.0f, 3.0f}},
                                           std::pair<Dist, Dist>{{-0.0f, kInf, 1.0f}, {0.0f, kInf, 2.0f}},
                                           std::pair<Dist, Dist>{{kNaN, 1.0f, -kNaN}, {2.0f, -kNaN, 0.5f}},
                                           std::pair<Dist, Dist>{{-kInf, 5.0f}, {kInf, 5.0f, 6.0f}},
                                           gammaSamples(1000, 700), gammaSamples(100000, 100000),
                                           gammaSamples(300000, 70000)));

namespace {

// Online calls with entries of the given sizes under a 1 MB test limit: the
// last one is refused with `message`.
struct OnlineRefusal {
    const char* name;
    size_t r;
    size_t d;
    std::vector<size_t> sizes;
    const char* message;
};

class OnlineRefusals : public ::testing::TestWithParam<OnlineRefusal> {};

}  // namespace

TEST_P(OnlineRefusals, NameWhatDidNotFit) {
    const OnlineRefusal& c = GetParam();
    auto det = detector(c.r, c.d);
    LifetimeDriftDetector::DriftPoint out;
    const kavil::ScopedMemoryLimit limit(1'000'000);
    for (size_t k = 0; k + 1 < c.sizes.size(); ++k)
        ASSERT_NO_THROW(det.updateAndDetect(Dist(c.sizes[k], 1.0f), static_cast<int64_t>(k), out));
    try {
        det.updateAndDetect(Dist(c.sizes.back(), 2.0f), 99, out);
        ADD_FAILURE() << "not refused";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

// Four bytes a lifetime: 300 000 of them are 1.2 MB.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnlineRefusals,
    ::testing::Values(
        OnlineRefusal{
            "historyCopy", 2, 1, {300'000}, "the lifetime history needs 1.2 MB, more than the 1.0 MB available"},
        OnlineRefusal{"referenceWindow",
                      4,
                      1,
                      {100'000, 100'000, 100'000, 100'000, 10},
                      "the drift window needs 1.6 MB, more than the 1.0 MB available"},
        OnlineRefusal{"detectionWindow",
                      1,
                      3,
                      {10, 100'000, 100'000, 100'000},
                      "the drift window needs 1.2 MB, more than the 1.0 MB available"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused copy is not kept: the history goes on as if the call had not
// been made, and a batch window is refused in the same words.
TEST(OnlineRefusals, ARefusedEntryIsNotKept) {
    auto det = detector(1, 1);
    LifetimeDriftDetector::DriftPoint out;
    {
        const kavil::ScopedMemoryLimit limit(1'000'000);
        EXPECT_THROW(det.updateAndDetect(Dist(300'000, 7.0f), 0, out), std::bad_alloc);
        try {
            det.detectDrift({Dist(300'000, 1.0f), Dist(1, 2.0f)}, {});
            ADD_FAILURE() << "not refused";
        } catch (const std::bad_alloc& e) {
            EXPECT_STREQ(e.what(), "the drift window needs 1.2 MB, more than the 1.0 MB available");
        }
    }
    EXPECT_FALSE(det.updateAndDetect({1}, 1, out));
    EXPECT_TRUE(det.updateAndDetect({5}, 2, out));
    EXPECT_EQ(out.reference_lifetimes, Dist{1});
    EXPECT_EQ(out.current_lifetimes, Dist{5});
}

namespace {

using kavil::anomaly::MarketAnomalyDetector;
using kavil::anomaly::RegimeChangeDetector;

// What a run of calls shows, in order: every output and the observable
// state at chosen points.  The run makes the call to refuse through
// `refused`, which a twin's run skips.
class Trace {
public:
    // `message`: the refusal expected under a 1 MB test limit; nullptr for
    // the twin.
    explicit Trace(const char* message) : message_(message) {}

    template <typename Call>
    void refused(Call&& call) {
        if (message_ == nullptr) return;
        const kavil::ScopedMemoryLimit limit(1'000'000);
        try {
            call();
            ADD_FAILURE() << "not refused";
        } catch (const std::bad_alloc& e) {
            EXPECT_STREQ(e.what(), message_);
        }
    }

    void add(double x) { numbers.push_back(x); }
    void add(const std::string& text) { texts.push_back(text); }
    template <typename T>
    void add(std::span<const T> values) {
        add(static_cast<double>(values.size()));
        for (const T& v : values) add(static_cast<double>(v));
    }
    template <typename T>
    void add(const std::vector<T>& values) {
        add(std::span<const T>(values));
    }

    std::vector<double> numbers;
    std::vector<std::string> texts;

private:
    const char* message_;
};

void add(Trace& t, bool detected, const LifetimeDriftDetector::DriftPoint& p) {
    t.add(detected);
    t.add(static_cast<double>(p.timestamp_ns));
    t.add(p.drift_score);
    t.add(p.p_value);
    t.add(p.reference_lifetimes);
    t.add(p.current_lifetimes);
}

void add(Trace& t, bool detected, const RegimeChangeDetector::RegimeChange& c) {
    t.add(detected);
    t.add(static_cast<double>(c.timestamp_ns));
    t.add(c.from_regime_id);
    t.add(c.to_regime_id);
    t.add(c.change_confidence);
    t.add(c.change_description);
}

void add(Trace& t, const MarketAnomalyDetector::AnomalyEvent& e) {
    t.add(static_cast<double>(e.timestamp_ns));
    t.add(e.anomaly_type);
    t.add(e.anomaly_score);
    t.add(e.p_value);
    t.add(e.description);
    t.add(e.contributing_factors);
}

void addBaseline(Trace& t, const MarketAnomalyDetector& d) {
    t.add(d.priceHistory());
    t.add(d.volumeHistory());
    for (const auto& f : d.featureHistory()) t.add(f);
}

// Online drift calls of `sizes` lifetimes each, entry k holding the value k + 1.
void feed(Trace& t, LifetimeDriftDetector& d, std::initializer_list<size_t> sizes, int64_t first) {
    int64_t k = first;
    for (const size_t size : sizes) {
        LifetimeDriftDetector::DriftPoint out;
        const bool detected = d.updateAndDetect(Dist(size, static_cast<float>(k + 1)), k, out);
        add(t, detected, out);
        ++k;
    }
}

// The fifth entry needs the reference built from the first three, 1.2 MB;
// an entry left behind would show in every later window of two.
void driftAtTheReference(Trace& t) {
    auto d = detector(3, 2);
    feed(t, d, {100'000, 100'000, 100'000, 10}, 0);
    t.refused([&] { feed(t, d, {10}, 4); });
    t.add(d.referenceDistribution());
    feed(t, d, {10, 20, 30}, 4);
    t.add(d.referenceDistribution());
}

// The fourth entry builds the reference from the first, then its window of
// three is refused: the reference goes with the entry.
void driftAtTheWindow(Trace& t) {
    auto d = detector(1, 3);
    feed(t, d, {10, 100'000, 100'000}, 0);
    t.refused([&] { feed(t, d, {100'000}, 3); });
    t.add(d.referenceDistribution());
    feed(t, d, {100'000, 10, 10, 10}, 3);
    t.add(d.referenceDistribution());
}

// A reference set from outside stays through a refused window.
void driftWithAGivenReference(Trace& t) {
    auto d = detector(1, 3);
    feed(t, d, {10, 100'000, 100'000}, 0);
    d.updateReferenceDistribution({0.5f, 7.0f});
    t.refused([&] { feed(t, d, {100'000}, 3); });
    t.add(d.referenceDistribution());
    feed(t, d, {100'000, 10}, 3);
}

// The first vector's 100 000 positions make the two k-means centroids
// 1.6 MB; the rest are short, so no block table comes first.  The first
// detection (six entries) is refused.
void regimeAtTheKmeans(Trace& t) {
    RegimeChangeDetector::RegimeConfig config;
    config.num_regimes = 2;
    config.min_regime_duration = 3;
    RegimeChangeDetector d(config);
    auto call = [&](int64_t k) {
        RegimeChangeDetector::RegimeChange out;
        const float level = k < 9 ? 0.0f : 5.0f;
        const Dist features = k == 0 ? Dist(100'000, 0.0f) : Dist{level + 0.1f * k, level - 0.2f * k};
        const bool detected = d.updateAndDetect(features, 100 + k, out);
        add(t, detected, out);
    };
    for (int64_t k = 0; k < 5; ++k) call(k);
    t.refused([&] { call(5); });
    for (const Dist& f : d.featureHistory()) t.add(f);
    t.add(d.timestampHistory());
    for (int64_t k = 5; k < 16; ++k) call(k);
    t.add(d.timestampHistory());
}

// A series whose every point lies 5.5 from the mean of the ten features
// before it: an event for each, 7990 of them, past the 1 MiB after which
// the event list asks the guard again (1 048 905 bytes: "1.0 MB").
void marketDuringTheScan(Trace& t) {
    MarketAnomalyDetector::MarketConfig config;
    config.lookback_window = 10;
    MarketAnomalyDetector d(config);
    d.updateNormalBehavior({10, 11, 12, 10}, {100, 120, 90}, {{0.5f}, {0.25f}});
    const size_t n = 8000;
    std::vector<int64_t> timestamps(n);
    std::vector<double> prices(n, 10.0);
    std::vector<float> volumes(n, 100.0f);
    std::vector<Dist> features(n);
    for (size_t j = 0; j < n; ++j) {
        timestamps[j] = static_cast<int64_t>(j);
        features[j] = {static_cast<float>(j)};
    }
    auto observe = [&](int64_t k, double price) {
        MarketAnomalyDetector::AnomalyEvent out;
        t.add(d.updateAndDetect(k, price, 100.0f, {0.5f}, out));
        add(t, out);
    };
    t.refused([&] { d.detectAnomalies(timestamps, prices, volumes, features); });
    addBaseline(t, d);
    observe(1, 30.0);
    const auto events = d.detectAnomalies(timestamps, prices, volumes, features);
    t.add(static_cast<double>(events.size()));
    add(t, events.front());
    add(t, events.back());
    addBaseline(t, d);
    observe(2, 30.0);
}

struct RefusedCall {
    const char* name;
    void (*run)(Trace&);
    const char* message;
};

void PrintTo(const RefusedCall& c, std::ostream* os) { *os << c.name; }

class OnlineRefusalsRetried : public ::testing::TestWithParam<RefusedCall> {};

}  // namespace

// A call refused after it has started to change the detector leaves it as
// it was: the state then and every later output are those of a twin that
// never saw the call.
TEST_P(OnlineRefusalsRetried, LeaveTheDetectorAsATwinThatNeverSawTheCall) {
    const RefusedCall& c = GetParam();
    Trace refused(c.message), twin(nullptr);
    c.run(refused);
    c.run(twin);
    ASSERT_FALSE(twin.numbers.empty());
    EXPECT_EQ(refused.numbers, twin.numbers);
    EXPECT_EQ(refused.texts, twin.texts);
}

INSTANTIATE_TEST_SUITE_P(Cases, OnlineRefusalsRetried,
                         ::testing::Values(RefusedCall{"driftAtTheReference", driftAtTheReference,
                                                       "the drift window needs 1.2 MB, more than the 1.0 MB available"},
                                           RefusedCall{"driftAtTheWindow", driftAtTheWindow,
                                                       "the drift window needs 1.2 MB, more than the 1.0 MB available"},
                                           RefusedCall{"driftWithAGivenReference", driftWithAGivenReference,
                                                       "the drift window needs 1.2 MB, more than the 1.0 MB available"},
                                           RefusedCall{"regimeAtTheKmeans", regimeAtTheKmeans,
                                                       "the k-means step needs 1.6 MB, more than the 1.0 MB available"},
                                           RefusedCall{
                                               "marketDuringTheScan", marketDuringTheScan,
                                               "the anomaly event list needs 1.0 MB, more than the 1.0 MB available"}),
                         [](const auto& info) { return std::string(info.param.name); });
