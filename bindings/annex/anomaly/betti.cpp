// anomaly submodule: PersistenceProfile, ChangeConfig, ChangePoint, TrendInfo, BettiChangeDetector.
#include <pybind11/stl.h>

#include "annex/anomaly/groups.hpp"
#include "annex/anomaly/online_update.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "common/str_arg.hpp"
#include "kavil/anomaly/betti_change_detector.hpp"
#include "kavil/anomaly/persistence_profile.hpp"

namespace kavil::bindings {

using anomaly::BettiChangeDetector;
using anomaly::PersistenceProfile;
using ChangeConfig = BettiChangeDetector::ChangeConfig;
using ChangePoint = BettiChangeDetector::ChangePoint;
using TrendInfo = BettiChangeDetector::TrendInfo;
using Doubles = NumberList<double>;

// Binds the Betti-change group onto the anomaly submodule: three result records, the detector's
// config, and the detector whose methods take converted Python lists.
void registerBettiChange(py::module_& m) {
    // The class object is kept in a variable because the histogram fields below are added through
    // separate defNumberField calls rather than in one chain.
    auto profile = constructedClass<PersistenceProfile>(m, "PersistenceProfile");
    // Default-constructed, so every field starts at the value PersistenceProfile itself gives it;
    // the fields here are plain read-write attributes.
    profile.def(py::init<>())
        .def_readwrite("num_bins", &PersistenceProfile::num_bins)
        .def_readwrite("total_pairs", &PersistenceProfile::total_pairs)
        .def_readwrite("birth_mean", &PersistenceProfile::birth_mean)
        .def_readwrite("death_mean", &PersistenceProfile::death_mean)
        .def_readwrite("persistence_mean", &PersistenceProfile::persistence_mean)
        .def_readwrite("birth_variance", &PersistenceProfile::birth_variance)
        .def_readwrite("death_variance", &PersistenceProfile::death_variance)
        .def_readwrite("persistence_variance", &PersistenceProfile::persistence_variance);
    // The three histograms go through defNumberField rather than def_readwrite, unlike the fields
    // above.
    defNumberField(profile, "birth_histogram", &PersistenceProfile::birth_histogram);
    defNumberField(profile, "death_histogram", &PersistenceProfile::death_histogram);
    defNumberField(profile, "persistence_histogram", &PersistenceProfile::persistence_histogram);

    // ChangeConfig needs no helper-bound field, so it is registered in one chain; its constructor
    // result is what BettiChangeDetector's constructor takes by const reference.
    constructedClass<ChangeConfig>(m, "ChangeConfig")
        .def(py::init<>())
        .def_readwrite("significance_level", &ChangeConfig::significance_level)
        .def_readwrite("min_window_size", &ChangeConfig::min_window_size)
        .def_readwrite("max_window_size", &ChangeConfig::max_window_size)
        .def_readwrite("enable_trend_detection", &ChangeConfig::enable_trend_detection)
        .def_readwrite("min_change_threshold", &ChangeConfig::min_change_threshold);

    // Kept in a variable because the field helpers take the class object directly.
    auto changePoint = constructedClass<ChangePoint>(m, "ChangePoint");
    // Only the two plain fields come first; the Betti vectors need defNumberField.
    changePoint.def(py::init<>())
        .def_readwrite("timestamp_ns", &ChangePoint::timestamp_ns)
        .def_readwrite("window_index", &ChangePoint::window_index);
    defNumberField(changePoint, "betti_before", &ChangePoint::betti_before);
    // defNumberField returns the class object, so the remaining plain fields continue the chain
    // from here.
    defNumberField(changePoint, "betti_after", &ChangePoint::betti_after)
        .def_readwrite("change_magnitude", &ChangePoint::change_magnitude)
        .def_readwrite("p_value", &ChangePoint::p_value);
    // change_type is a string field and goes through defStrField, as the other string fields in
    // this submodule do.
    defStrField(changePoint, "change_type", &ChangePoint::change_type);

    // Same pattern as ChangePoint: plain fields chained, the string field added after.
    auto trendInfo = constructedClass<TrendInfo>(m, "TrendInfo");
    trendInfo.def(py::init<>())
        .def_readwrite("is_trending", &TrendInfo::is_trending)
        .def_readwrite("trend_slope", &TrendInfo::trend_slope)
        .def_readwrite("trend_strength", &TrendInfo::trend_strength);
    // trend_direction is the record's string field, bound through defStrField.
    defStrField(trendInfo, "trend_direction", &TrendInfo::trend_direction);

    // Shared holder: the anomaly manager hands out the detector it keeps.
    constructedClass<BettiChangeDetector, std::shared_ptr<BettiChangeDetector>>(m, "BettiChangeDetector")
        .def(py::init<const ChangeConfig&>(), py::arg("config"))
        .def("detect_changes",
             pricedResult(
                 [](const BettiChangeDetector& self, const NumberRows<double>& betti_sequences,
                    const NumberList<int64_t>& timestamps) {
                     // The detection over all sequences runs inside answeringSignals, so a Ctrl-C
                     // during a long run is answered as other long computations answer it; rows
                     // and values are the converted Python inputs.
                     return answeringSignals(
                         [&] { return self.detectChanges(betti_sequences.rows, timestamps.values); });
                 },
                 "BettiChangeDetector.detect_changes"),
             py::arg("betti_sequences"), py::arg("timestamps"), "Detect Betti number change points across sequences")
        .def(
            "detect_single_change",
            [](const BettiChangeDetector& self, const Doubles& before, const Doubles& after, int64_t timestamp_ns) {
                // A single window pair is compared directly, without signal handling.
                return self.detectSingleChange(before.values, after.values, timestamp_ns);
            },
            py::arg("betti_before"), py::arg("betti_after"), py::arg("timestamp_ns"),
            "Detect a single Betti change between two windows")
        .def(
            "update_and_detect",
            [](BettiChangeDetector& self, const Doubles& new_betti, int64_t timestamp_ns) {
                // self is taken non-const because updateAndDetect changes the detector's state;
                // the callback fills the record in place and returns the detected flag, which
                // detectedWithRecord pairs with the record.
                return detectedWithRecord<ChangePoint>(
                    [&](ChangePoint& out) { return self.updateAndDetect(new_betti.values, timestamp_ns, out); });
            },
            py::arg("new_betti"), py::arg("timestamp_ns"), "Update and detect; returns (detected, change_point)")
        .def(
            "compute_statistical_distance",
            [](const BettiChangeDetector& self, const Doubles& seq1, const Doubles& seq2) {
                // A query on a const detector; both sequences are passed as converted double
                // lists.
                return self.computeStatisticalDistance(seq1.values, seq2.values);
            },
            py::arg("seq1"), py::arg("seq2"), "Compute statistical distance between two sequences")
        .def(
            "compute_p_value",
            [](const BettiChangeDetector& self, const Doubles& seq1, const Doubles& seq2) {
                // Same inputs as compute_statistical_distance, also without changing the detector.
                return self.computePValue(seq1.values, seq2.values);
            },
            py::arg("seq1"), py::arg("seq2"), "Compute p-value for two sequences")
        .def(
            "analyze_trend",
            [](const BettiChangeDetector& self, const Doubles& betti_sequence) {
                // Takes one sequence and returns a TrendInfo record, as registered above.
                return self.analyzeTrend(betti_sequence.values);
            },
            py::arg("betti_sequence"), "Analyze trend in a Betti sequence, returns TrendInfo");
}

}  // namespace kavil::bindings
