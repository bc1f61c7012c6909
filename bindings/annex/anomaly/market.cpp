// anomaly submodule: MarketConfig, AnomalyEvent, MarketAnomalyDetector.
#include <pybind11/stl.h>

#include "annex/anomaly/groups.hpp"
#include "annex/anomaly/online_update.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "common/str_arg.hpp"
#include "common/str_list.hpp"
#include "kavil/anomaly/market_anomaly_detector.hpp"

namespace kavil::bindings {

using anomaly::MarketAnomalyDetector;
using MarketConfig = MarketAnomalyDetector::MarketConfig;
using AnomalyEvent = MarketAnomalyDetector::AnomalyEvent;
using Doubles = NumberList<double>;
using Floats = NumberList<float>;
using FloatRows = NumberRows<float>;

// Registers MarketConfig, AnomalyEvent and MarketAnomalyDetector on the module m, each through
// constructedClass. The detector's constructor takes a MarketConfig, and its update_and_detect
// returns an AnomalyEvent, so the two record types are bound before it.
void registerMarketAnomaly(py::module_& m) {
    // Every MarketConfig field is a plain read-write attribute on a default-constructed object.
    // Python code sets the thresholds, the lookback window and the three analysis switches on it
    // and then passes it to the MarketAnomalyDetector constructor.
    constructedClass<MarketConfig>(m, "MarketConfig")
        .def(py::init<>())
        .def_readwrite("price_change_threshold", &MarketConfig::price_change_threshold)
        .def_readwrite("volume_spike_threshold", &MarketConfig::volume_spike_threshold)
        .def_readwrite("topology_anomaly_threshold", &MarketConfig::topology_anomaly_threshold)
        .def_readwrite("lookback_window", &MarketConfig::lookback_window)
        .def_readwrite("enable_volume_analysis", &MarketConfig::enable_volume_analysis)
        .def_readwrite("enable_price_analysis", &MarketConfig::enable_price_analysis)
        .def_readwrite("enable_topology_analysis", &MarketConfig::enable_topology_analysis);

    // The class object is kept in a local because defStrField and defNumberField are free
    // functions that take it. The string and list fields are therefore added between the chained
    // plain attributes.
    auto event = constructedClass<AnomalyEvent>(m, "AnomalyEvent");
    event.def(py::init<>()).def_readwrite("timestamp_ns", &AnomalyEvent::timestamp_ns);
    // anomaly_type is a string field, so it goes through defStrField from str_arg.hpp instead of
    // def_readwrite.
    defStrField(event, "anomaly_type", &AnomalyEvent::anomaly_type);
    event.def_readwrite("anomaly_score", &AnomalyEvent::anomaly_score).def_readwrite("p_value", &AnomalyEvent::p_value);
    defStrField(event, "description", &AnomalyEvent::description);
    // defNumberField returns the class object, which lets the chain carry on with is_critical
    // after the list-valued contributing_factors field.
    defNumberField(event, "contributing_factors", &AnomalyEvent::contributing_factors)
        .def_readwrite("is_critical", &AnomalyEvent::is_critical);

    // Shared holder: the anomaly manager hands out the detector it keeps.
    constructedClass<MarketAnomalyDetector, std::shared_ptr<MarketAnomalyDetector>>(m, "MarketAnomalyDetector")
        .def(py::init<const MarketConfig&>(), py::arg("config"))
        .def("detect_anomalies",
             pricedResult(
                 [](MarketAnomalyDetector& self, const NumberList<int64_t>& timestamps, const Doubles& prices,
                    const Floats& volumes, const FloatRows& topological_features) {
                     // The whole sequence scan runs inside answeringSignals, the signal hook that
                     // update_and_detect also uses. pricedResult wraps the lambda and is labelled
                     // with the Python-visible method name.
                     return answeringSignals([&] {
                         // Each wrapper is unwrapped to its values or rows member. The four
                         // sequences go to detectAnomalies as given, and nothing here checks that
                         // their lengths agree.
                         return self.detectAnomalies(timestamps.values, prices.values, volumes.values,
                                                     topological_features.rows);
                     });
                 },
                 "MarketAnomalyDetector.detect_anomalies"),
             py::arg("timestamps"), py::arg("prices"), py::arg("volumes"), py::arg("topological_features"),
             "Detect anomalies across market data sequences")
        .def(
            "detect_single_anomaly",
            [](const MarketAnomalyDetector& self, int64_t timestamp_ns, double price, float volume,
               const Floats& topological_features) {
                // This is a single-point check on a const detector. Unlike the sequence and update
                // calls, it runs with neither answeringSignals nor pricedResult, and the
                // detector's result goes straight back to Python.
                return self.detectSingleAnomaly(timestamp_ns, price, volume, topological_features.values);
            },
            py::arg("timestamp_ns"), py::arg("price"), py::arg("volume"), py::arg("topological_features"),
            "Detect a single anomaly event")
        .def(
            "update_and_detect",
            [](MarketAnomalyDetector& self, int64_t timestamp_ns, double price, float volume,
               const Floats& topological_features) {
                // detectedWithRecord builds a default AnomalyEvent, lets updateAndDetect fill it,
                // and returns the pair (detected, event). A fresh record is made on every call, so
                // a call never reports a previous call's event.
                return detectedWithRecord<AnomalyEvent>([&](AnomalyEvent& out) {
                    // The lambda takes the detector as non-const because updateAndDetect changes
                    // its state while it also writes the out-record.
                    return self.updateAndDetect(timestamp_ns, price, volume, topological_features.values, out);
                });
            },
            py::arg("timestamp_ns"), py::arg("price"), py::arg("volume"), py::arg("topological_features"),
            "Update and detect anomaly; returns (detected, anomaly_event)")
        .def(
            "detect_price_anomaly",
            [](const MarketAnomalyDetector& self, double current_price, const Doubles& price_history) {
                // The price history is a list of doubles, while the volume history below is a list
                // of floats. Each matches the element type of its NumberList.
                return self.detectPriceAnomaly(current_price, price_history.values);
            },
            py::arg("current_price"), py::arg("price_history"), "Detect a price anomaly")
        .def(
            "detect_volume_anomaly",
            [](const MarketAnomalyDetector& self, float current_volume, const Floats& volume_history) {
                return self.detectVolumeAnomaly(current_volume, volume_history.values);
            },
            py::arg("current_volume"), py::arg("volume_history"), "Detect a volume anomaly")
        .def(
            "detect_topology_anomaly",
            [](const MarketAnomalyDetector& self, const Floats& current_features, const FloatRows& feature_history) {
                // current_features is one row; feature_history is a list of rows that reaches
                // detectTopologyAnomaly unchanged.
                return self.detectTopologyAnomaly(current_features.values, feature_history.rows);
            },
            py::arg("current_features"), py::arg("feature_history"), "Detect a topological anomaly")
        .def(
            "detect_combined_anomaly",
            [](const MarketAnomalyDetector& self, const Doubles& factor_scores, const StrList& factor_names) {
                // factor_scores and factor_names are two separate lists. Pairing them, and
                // handling a length mismatch, is left to detectCombinedAnomaly.
                return self.detectCombinedAnomaly(factor_scores.values, factor_names.values);
            },
            py::arg("factor_scores"), py::arg("factor_names"), "Detect a combined anomaly from multiple factors")
        .def(
            "update_normal_behavior",
            [](MarketAnomalyDetector& self, const Doubles& prices, const Floats& volumes,
               const FloatRows& topological_features) {
                // The baseline update returns nothing to Python and runs under answeringSignals.
                // reset_normal_behavior, by contrast, binds the member function directly with no
                // wrapper.
                answeringSignals(
                    [&] { self.updateNormalBehavior(prices.values, volumes.values, topological_features.rows); });
            },
            py::arg("prices"), py::arg("volumes"), py::arg("topological_features"),
            "Update the baseline normal behavior model")
        .def("reset_normal_behavior", &MarketAnomalyDetector::resetNormalBehavior,
             "Reset the baseline normal behavior model");
}

}  // namespace kavil::bindings
