// The detectors' long batch scans and every call that takes a batch or
// replaces a baseline, stopped by a pending signal at their first question
// and part way: Interrupted, and the detector as it was (what a twin copied
// from it answers next is unchanged too); called again, the answer and the
// detector of an undisturbed call.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "core/stopped_call.hpp"
#include "core/uniform_draws.hpp"
#include "kavil/anomaly/betti_change_detector.hpp"
#include "kavil/anomaly/lifetime_drift_detector.hpp"
#include "kavil/anomaly/market_anomaly_detector.hpp"
#include "kavil/anomaly/regime_change_detector.hpp"

using kavil::anomaly::BettiChangeDetector;
using kavil::anomaly::LifetimeDriftDetector;
using kavil::anomaly::MarketAnomalyDetector;
using kavil::anomaly::RegimeChangeDetector;
using kavil::testing::flattenedNumbers;
using kavil::testing::StoppedCall;
using kavil::testing::StoppedCallCase;
using kavil::testing::uniform;
using kavil::testing::uniformFloats;
using Numbers = std::vector<double>;
using Floats = std::vector<float>;

namespace {

// `count` rows of `width` uniform values.
template <typename T>
std::vector<std::vector<T>> rows(size_t count, size_t width, uint64_t seed) {
    // All values come from one draw of count × width uniforms, and row i takes the slice [i·width,
    // (i+1)·width); for count 3 and width 2, row 1 holds v[2] and v[3]. When T is float, assign
    // narrows each double.
    const std::vector<double> v = uniform(count * width, seed);
    std::vector<std::vector<T>> out(count);
    for (size_t i = 0; i < count; ++i) out[i].assign(v.begin() + i * width, v.begin() + (i + 1) * width);
    return out;
}

// A text, span or vector: its length, then its values.
template <typename Range>
void add(Numbers& out, const Range& values) {
    // The length goes first so that different splits of the same values stay distinct: before {1}
    // with after {} flattens to 1,1,0, while before {} with after {1} gives 0,1,1. A text's
    // characters are cast to double one by one.
    out.push_back(static_cast<double>(std::size(values)));
    for (const auto v : values) out.push_back(static_cast<double>(v));
}

// Each record type is flattened to doubles in a fixed field order, so the answer of a
// stopped-then-repeated call and that of an undisturbed call compare as plain number lists.
Numbers numbers(const BettiChangeDetector::ChangePoint& c) {
    Numbers out{static_cast<double>(c.timestamp_ns), c.change_magnitude, c.p_value};
    add(out, c.betti_before);
    add(out, c.betti_after);
    add(out, c.change_type);
    return out;
}

Numbers numbers(const LifetimeDriftDetector::DriftPoint& p) {
    Numbers out{static_cast<double>(p.timestamp_ns), p.drift_score, p.p_value, p.distance_value,
                static_cast<double>(p.is_drift_detected)};
    add(out, p.reference_lifetimes);
    add(out, p.current_lifetimes);
    return out;
}

Numbers numbers(const MarketAnomalyDetector::AnomalyEvent& e) {
    Numbers out{static_cast<double>(e.timestamp_ns), e.anomaly_score, e.p_value, static_cast<double>(e.is_critical)};
    add(out, e.anomaly_type);
    add(out, e.description);
    add(out, e.contributing_factors);
    return out;
}

Numbers numbers(const RegimeChangeDetector::RegimeChange& c) {
    Numbers out{static_cast<double>(c.timestamp_ns), static_cast<double>(c.from_regime_id),
                static_cast<double>(c.to_regime_id), c.change_confidence};
    add(out, c.change_description);
    return out;
}

// An online call, update(record): its flag and the record.
template <typename Record, typename Update>
Numbers online(Update update) {
    // The record starts default-constructed and the returned flag goes in front of its numbers, so
    // a change in the flag alone, or in the record alone, still shows.
    Record out;
    const bool detected = update(out);
    Numbers n = numbers(out);
    n.insert(n.begin(), static_cast<double>(detected));
    return n;
}

// A scan's records, one after another.
template <typename Records>
Numbers allNumbers(const Records& records) {
    // Each record is flattened by the numbers overload for its type, and the lists are joined in
    // record order.
    return flattenedNumbers(records, [](const auto& r) { return numbers(r); });
}

// Inputs sit behind shared_ptr so the [=] lambdas below copy only the pointer; every run of a call
// reads the same data, and the data lives as long as the lambdas do.
std::shared_ptr<std::vector<int64_t>> zeroToN(size_t n) {
    auto out = std::make_shared<std::vector<int64_t>>(n);
    std::iota(out->begin(), out->end(), int64_t{0});
    return out;
}

// The three histories the market detector holds, each length-prefixed, with one prefix per feature
// row.
Numbers baseline(const MarketAnomalyDetector& d) {
    Numbers out;
    add(out, d.priceHistory());
    add(out, d.volumeHistory());
    for (const Floats& f : d.featureHistory()) add(out, f);
    return out;
}

// The state of an online detector shown as what a copy of it answers to
// `probe` next, besides what its accessors show.
template <typename Detector, typename Probe>
Numbers twinAnswer(const Detector& d, Probe probe) {
    // Probing a copy leaves d itself untouched, so reading the state this way cannot change what
    // the next run of the call sees.
    Detector twin = d;
    return probe(twin);
}

// The scans ---------------------------------------------------------------

StoppedCall marketScan() {
    MarketAnomalyDetector::MarketConfig config;
    config.lookback_window = 100;
    auto d = std::make_shared<MarketAnomalyDetector>(config);
    // A short baseline of two prices, one volume and one feature row, followed by 300,000 points,
    // makes the scan long; the second lambda reads that baseline back.
    d->updateNormalBehavior({1.0, 2.0}, {3.0f}, {{0.5f}});
    const size_t n = 300'000;
    auto timestamps = zeroToN(n);
    auto prices = std::make_shared<std::vector<double>>(uniform(n, 1));
    auto volumes = std::make_shared<Floats>(uniformFloats(n, 2));
    auto features = std::make_shared<std::vector<Floats>>(rows<float>(n, 2, 3));
    return {[=] { return allNumbers(d->detectAnomalies(*timestamps, *prices, *volumes, *features)); },
            [=] { return baseline(*d); }};
}

StoppedCall bettiScan() {
    BettiChangeDetector::ChangeConfig config;
    config.min_window_size = 50;
    auto d = std::make_shared<BettiChangeDetector>(config);
    // Fractions: each window's mean is summed afresh.
    auto sequences = std::make_shared<std::vector<std::vector<double>>>(rows<double>(20'000, 3, 4));
    auto timestamps = std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{0, 1});
    // Only the answer is compared here: the state lambda returns an empty list.
    return {[=] { return allNumbers(d->detectChanges(*sequences, *timestamps)); }, [] { return Numbers{}; }};
}

StoppedCall regimeScan() {
    RegimeChangeDetector::RegimeConfig config;
    config.min_regime_duration = 5;
    auto d = std::make_shared<RegimeChangeDetector>(config);
    auto features = std::make_shared<std::vector<Floats>>(rows<float>(100'000, 4, 5));
    auto timestamps = zeroToN(100'000);
    return {[=] { return allNumbers(d->detectRegimeChanges(*features, *timestamps)); }, [] { return Numbers{}; }};
}

// The calls that take a batch or replace a baseline --------------------------

StoppedCall bettiUpdate() {
    BettiChangeDetector::ChangeConfig config;
    // Windows of exactly one; the first call seeds the detector with 1000 values at timestamp 0,
    // so the call under test, with 3000 values at timestamp 1, works on a detector that already
    // has history.
    config.min_window_size = config.max_window_size = 1;
    auto d = std::make_shared<BettiChangeDetector>(config);
    BettiChangeDetector::ChangePoint ignored;
    d->updateAndDetect(uniform(1000, 6), 0, ignored);
    using Point = BettiChangeDetector::ChangePoint;
    // State is read through a copy's answer to {0.5, 2.0} at timestamp 99.
    const auto probe = [](BettiChangeDetector& twin) {
        return online<Point>([&](Point& out) { return twin.updateAndDetect({0.5, 2.0}, 99, out); });
    };
    return {[d] { return online<Point>([&](Point& out) { return d->updateAndDetect(uniform(3000, 7), 1, out); }); },
            [d, probe] { return twinAnswer(*d, probe); }};
}

// The fourth call builds the reference from the first two; the window of two
// shows an entry left behind.
StoppedCall driftUpdate() {
    LifetimeDriftDetector::DriftConfig config;
    config.reference_window_size = config.detection_window_size = 2;
    auto d = std::make_shared<LifetimeDriftDetector>(config);
    LifetimeDriftDetector::DriftPoint ignored;
    // Three earlier calls at timestamps 0, 1 and 2, each with its own seed, fill the windows of
    // two, so the call under test at timestamp 3 is the fourth.
    for (int64_t k = 0; k < 3; ++k) d->updateAndDetect(uniformFloats(500, 8 + k), k, ignored);
    using Point = LifetimeDriftDetector::DriftPoint;
    const auto probe = [](LifetimeDriftDetector& twin) {
        return online<Point>([&](Point& out) { return twin.updateAndDetect({3.0f, 4.0f}, 99, out); });
    };
    return {
        [d] { return online<Point>([&](Point& out) { return d->updateAndDetect(uniformFloats(700, 11), 3, out); }); },
        [d, probe] {
            // The state read is the reference distribution, length-prefixed, followed by what a
            // copy answers to {3, 4} at timestamp 99.
            Numbers out;
            add(out, d->referenceDistribution());
            const Numbers next = twinAnswer(*d, probe);
            out.insert(out.end(), next.begin(), next.end());
            return out;
        }};
}

// The fourth call detects over the whole history.
StoppedCall regimeUpdate() {
    RegimeChangeDetector::RegimeConfig config;
    config.min_regime_duration = 2;
    config.num_regimes = 2;
    auto d = std::make_shared<RegimeChangeDetector>(config);
    RegimeChangeDetector::RegimeChange ignored;
    // Rows {0, 1}, {0.1, 1} and {0.2, 1} at timestamps 0 to 2 build the history; the call under
    // test adds the far-off {5, −1} at timestamp 3.
    for (int64_t k = 0; k < 3; ++k) d->updateAndDetect({0.1f * static_cast<float>(k), 1.0f}, k, ignored);
    using Change = RegimeChangeDetector::RegimeChange;
    return {[d] { return online<Change>([&](Change& out) { return d->updateAndDetect({5.0f, -1.0f}, 3, out); }); },
            [d] {
                // State is every stored feature row and then the timestamp history, each
                // length-prefixed.
                Numbers out;
                for (const Floats& f : d->featureHistory()) add(out, f);
                add(out, d->timestampHistory());
                return out;
            }};
}

StoppedCall marketUpdate() {
    MarketAnomalyDetector::MarketConfig config;
    config.lookback_window = 3;
    auto d = std::make_shared<MarketAnomalyDetector>(config);
    MarketAnomalyDetector::AnomalyEvent ignored;
    // Prices 10, 11 and 12 with volume 5 and features {0.5, 0.25} fill the lookback of three; the
    // call under test then brings price 30 and a first feature of 4.
    for (int64_t k = 0; k < 3; ++k) d->updateAndDetect(k, 10.0 + static_cast<double>(k), 5.0f, {0.5f, 0.25f}, ignored);
    using Event = MarketAnomalyDetector::AnomalyEvent;
    return {[d] {
                return online<Event>([&](Event& out) { return d->updateAndDetect(3, 30.0, 5.0f, {4.0f, 0.25f}, out); });
            },
            [d] { return baseline(*d); }};
}

// A baseline longer than the one held is copied aside first.
StoppedCall marketBaseline() {
    MarketAnomalyDetector::MarketConfig config;
    config.lookback_window = 10;
    auto d = std::make_shared<MarketAnomalyDetector>(config);
    // The baseline held has lengths 2, 1 and 1; the replacement has 20 prices, 20 volumes and 20
    // rows of two.
    d->updateNormalBehavior({1.0, 2.0}, {3.0f}, {{0.5f}});
    return {[d] {
                d->updateNormalBehavior(uniform(20, 11), uniformFloats(20, 12), rows<float>(20, 2, 13));
                // Only the baseline read afterwards is compared; the call itself reports an empty
                // list.
                return Numbers{};
            },
            [d] { return baseline(*d); }};
}

// Each parameter pairs a case name with the function that builds its StoppedCall.
class StoppedDetectorCall : public ::testing::TestWithParam<StoppedCallCase> {};

}  // namespace

TEST_P(StoppedDetectorCall, ThrowsInterruptedAndLeavesTheDetectorAsItWas) {
    // The shared helper carries out the whole check for the case's builder.
    kavil::testing::expectStoppedCallLeavesNothing(GetParam());
}

// The last argument names each instance after its case, such as marketScan, instead of a running
// index.
INSTANTIATE_TEST_SUITE_P(
    Calls, StoppedDetectorCall,
    ::testing::Values(StoppedCallCase{"marketScan", marketScan}, StoppedCallCase{"bettiScan", bettiScan},
                      StoppedCallCase{"regimeScan", regimeScan}, StoppedCallCase{"bettiUpdate", bettiUpdate},
                      StoppedCallCase{"driftUpdate", driftUpdate}, StoppedCallCase{"regimeUpdate", regimeUpdate},
                      StoppedCallCase{"marketUpdate", marketUpdate}, StoppedCallCase{"marketBaseline", marketBaseline}),
    [](const auto& info) { return std::string(info.param.name); });
