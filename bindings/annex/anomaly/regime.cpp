// anomaly submodule: RegimeConfig, Regime, RegimeChange, HMMModel, RegimeChangeDetector.
#include <pybind11/stl.h>

#include "annex/anomaly/groups.hpp"
#include "annex/anomaly/online_update.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "common/str_arg.hpp"
#include "kavil/anomaly/regime_change_detector.hpp"

namespace kavil::bindings {

using anomaly::RegimeChangeDetector;
using RegimeConfig = RegimeChangeDetector::RegimeConfig;
using Regime = RegimeChangeDetector::Regime;
using RegimeChange = RegimeChangeDetector::RegimeChange;
using HMMModel = RegimeChangeDetector::HMMModel;
using FloatRows = NumberRows<float>;
using Timestamps = NumberList<int64_t>;

// Registers RegimeConfig, Regime, RegimeChange, HMMModel and RegimeChangeDetector on the module m.
// The record types are held in locals so that defNumberField and defStrField can add their list
// and string fields. The detector's methods then take and return these records.
void registerRegimeChange(py::module_& m) {
    // RegimeConfig fields are all plain read-write attributes, set on a default-constructed object
    // before it is passed to the RegimeChangeDetector constructor.
    constructedClass<RegimeConfig>(m, "RegimeConfig")
        .def(py::init<>())
        .def_readwrite("regime_change_threshold", &RegimeConfig::regime_change_threshold)
        .def_readwrite("min_regime_duration", &RegimeConfig::min_regime_duration)
        .def_readwrite("enable_hmm_detection", &RegimeConfig::enable_hmm_detection)
        .def_readwrite("num_regimes", &RegimeConfig::num_regimes)
        .def_readwrite("transition_probability", &RegimeConfig::transition_probability);

    auto regime = constructedClass<Regime>(m, "Regime");
    // regime_id is chained first. The list field comes next through defNumberField, which returns
    // the class so the plain attributes can follow.
    regime.def(py::init<>()).def_readwrite("regime_id", &Regime::regime_id);
    defNumberField(regime, "characteristic_features", &Regime::characteristic_features)
        .def_readwrite("stability_score", &Regime::stability_score)
        .def_readwrite("start_timestamp_ns", &Regime::start_timestamp_ns)
        .def_readwrite("end_timestamp_ns", &Regime::end_timestamp_ns)
        .def_readwrite("duration_points", &Regime::duration_points);
    // description is added after the chain ends, because defStrField is a free function and not a
    // method of the class object.
    defStrField(regime, "description", &Regime::description);

    auto change = constructedClass<RegimeChange>(m, "RegimeChange");
    // The plain attributes come first. The list and string fields are then added separately
    // through the helpers.
    change.def(py::init<>())
        .def_readwrite("timestamp_ns", &RegimeChange::timestamp_ns)
        .def_readwrite("from_regime_id", &RegimeChange::from_regime_id)
        .def_readwrite("to_regime_id", &RegimeChange::to_regime_id)
        .def_readwrite("change_confidence", &RegimeChange::change_confidence);
    // transition_features is a number list, so it is bound with defNumberField rather than
    // def_readwrite.
    defNumberField(change, "transition_features", &RegimeChange::transition_features);
    defStrField(change, "change_description", &RegimeChange::change_description);

    auto model = constructedClass<HMMModel>(m, "HMMModel");
    // HMMModel has only a default constructor here. All four of its fields are bound through
    // defNumberField.
    model.def(py::init<>());
    // The row setters pass the allocation guard: [row] * n would otherwise be n full copies.
    defNumberField(model, "emission_means", &HMMModel::emission_means);
    defNumberField(model, "emission_covariances", &HMMModel::emission_covariances);
    defNumberField(model, "transition_matrix", &HMMModel::transition_matrix);
    defNumberField(model, "initial_probabilities", &HMMModel::initial_probabilities);

    // Shared holder: the anomaly manager hands out the detector it keeps.
    constructedClass<RegimeChangeDetector, std::shared_ptr<RegimeChangeDetector>>(m, "RegimeChangeDetector")
        .def(py::init<const RegimeConfig&>(), py::arg("config"))
        .def("detect_regimes",
             pricedResult(
                 [](const RegimeChangeDetector& self, const FloatRows& topological_features,
                    const Timestamps& timestamps) {
                     // Although the detector is const, the regime scan still runs under
                     // answeringSignals, so a long feature sequence can answer a pending signal.
                     // pricedResult labels the call with its Python name.
                     return answeringSignals(
                         [&] { return self.detectRegimes(topological_features.rows, timestamps.values); });
                 },
                 "RegimeChangeDetector.detect_regimes"),
             py::arg("topological_features"), py::arg("timestamps"),
             "Detect distinct regimes in topological feature sequences")
        .def("detect_regime_changes",
             pricedResult(
                 [](const RegimeChangeDetector& self, const FloatRows& topological_features,
                    const Timestamps& timestamps) {
                     // Change-point detection takes the same two inputs as detect_regimes and is
                     // wrapped the same way.
                     return answeringSignals(
                         [&] { return self.detectRegimeChanges(topological_features.rows, timestamps.values); });
                 },
                 "RegimeChangeDetector.detect_regime_changes"),
             py::arg("topological_features"), py::arg("timestamps"), "Detect regime change points")
        .def(
            "update_and_detect",
            [](RegimeChangeDetector& self, const NumberList<float>& new_features, int64_t timestamp_ns) {
                // detectedWithRecord makes a default RegimeChange on each call, passes it as the
                // out-parameter, and returns (detected, regime_change). The features come before
                // the timestamp here, the reverse of the market detector's update_and_detect.
                return detectedWithRecord<RegimeChange>(
                    [&](RegimeChange& out) { return self.updateAndDetect(new_features.values, timestamp_ns, out); });
            },
            py::arg("new_features"), py::arg("timestamp_ns"),
            "Update and detect regime change; returns (detected, regime_change)")
        .def("extract_regime_features",
             pricedResult(
                 [](const RegimeChangeDetector& self, const FloatRows& feature_window) {
                     // This goes through pricedResult under its Python name but without
                     // answeringSignals, and the feature window is passed as rows.
                     return self.extractRegimeFeatures(feature_window.rows);
                 },
                 "RegimeChangeDetector.extract_regime_features"),
             py::arg("feature_window"), "Extract characteristic features from a window of topological features")
        .def(
            "characterize_regime",
            [](const RegimeChangeDetector& self, const NumberList<double>& features) {
                // characterize_regime takes its features as doubles, whereas the other feature
                // inputs in this file are float lists or rows.
                return self.characterizeRegime(features.values);
            },
            py::arg("features"), "Characterize a regime based on its features")
        .def(
            "train_hmm",
            [](const RegimeChangeDetector& self, const FloatRows& features, const NumberList<int32_t>& regime_labels) {
                // features and regime_labels are passed as two separate lists, with no length
                // check here, and the trained model is returned directly. predict_regimes_hmm then
                // takes a model by const reference together with new feature rows.
                return self.trainHmm(features.rows, regime_labels.values);
            },
            py::arg("features"), py::arg("regime_labels"), "Train a Hidden Markov Model on labeled regime data")
        .def("predict_regimes_hmm",
             pricedResult([](const RegimeChangeDetector& self, const HMMModel& model,
                             const FloatRows& features) { return self.predictRegimesHmm(model, features.rows); },
                          "RegimeChangeDetector.predict_regimes_hmm"),
             py::arg("model"), py::arg("features"), "Predict regimes using a trained HMM model");
}

}  // namespace kavil::bindings
