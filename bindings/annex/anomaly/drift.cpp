// anomaly submodule: DriftConfig, DriftPoint, LifetimeDriftDetector.
#include <pybind11/stl.h>

#include <utility>

#include "annex/anomaly/groups.hpp"
#include "annex/anomaly/online_update.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "common/str_arg.hpp"
#include "kavil/anomaly/lifetime_drift_detector.hpp"

namespace kavil::bindings {

using anomaly::LifetimeDriftDetector;
using DriftConfig = LifetimeDriftDetector::DriftConfig;
using DriftPoint = LifetimeDriftDetector::DriftPoint;
using Floats = NumberList<float>;

// Binds the lifetime-drift group: its config and result record, then the detector, whose list
// arguments are converted from Python float lists.
void registerLifetimeDrift(py::module_& m) {
    // Kept in a variable because distance_metric must be added through defStrField in the middle
    // of the plain fields.
    auto driftConfig = constructedClass<DriftConfig>(m, "DriftConfig");
    // Default-constructed, so each field starts at DriftConfig's own value.
    driftConfig.def(py::init<>())
        .def_readwrite("drift_threshold", &DriftConfig::drift_threshold)
        .def_readwrite("reference_window_size", &DriftConfig::reference_window_size)
        .def_readwrite("detection_window_size", &DriftConfig::detection_window_size)
        .def_readwrite("enable_adaptive_threshold", &DriftConfig::enable_adaptive_threshold);
    // distance_metric is the config's string field, so it needs defStrField rather than
    // def_readwrite.
    defStrField(driftConfig, "distance_metric", &DriftConfig::distance_metric);
    // The remaining plain field is added on the kept class object after the string field.
    driftConfig.def_readwrite("wasserstein_order", &DriftConfig::wasserstein_order);

    // Kept in a variable because the lifetime lists are added through defNumberField.
    auto driftPoint = constructedClass<DriftPoint>(m, "DriftPoint");
    // Plain scalar fields first; the two lifetime lists follow through the helper.
    driftPoint.def(py::init<>())
        .def_readwrite("timestamp_ns", &DriftPoint::timestamp_ns)
        .def_readwrite("drift_score", &DriftPoint::drift_score)
        .def_readwrite("p_value", &DriftPoint::p_value);
    // reference_lifetimes and current_lifetimes are bound through defNumberField, unlike the
    // scalars.
    defNumberField(driftPoint, "reference_lifetimes", &DriftPoint::reference_lifetimes);
    // defNumberField returns the class object, so the last plain fields continue the chain.
    defNumberField(driftPoint, "current_lifetimes", &DriftPoint::current_lifetimes)
        .def_readwrite("distance_value", &DriftPoint::distance_value)
        .def_readwrite("is_drift_detected", &DriftPoint::is_drift_detected);

    // Shared holder: the anomaly manager hands out the detector it keeps.
    constructedClass<LifetimeDriftDetector, std::shared_ptr<LifetimeDriftDetector>>(m, "LifetimeDriftDetector")
        .def(py::init<const DriftConfig&>(), py::arg("config"))
        .def("detect_drift",
             pricedResult(
                 [](LifetimeDriftDetector& self, const NumberRows<float>& lifetime_sequences,
                    const NumberList<int64_t>& timestamps) {
                     // detectDrift is called on a non-const detector, unlike the Betti detector's
                     // detect_changes, and runs inside answeringSignals so a Ctrl-C during a long
                     // run is answered the same way.
                     return answeringSignals(
                         [&] { return self.detectDrift(lifetime_sequences.rows, timestamps.values); });
                 },
                 "LifetimeDriftDetector.detect_drift"),
             py::arg("lifetime_sequences"), py::arg("timestamps"), "Detect drift across lifetime sequences")
        .def(
            "detect_single_drift",
            [](const LifetimeDriftDetector& self, const Floats& reference, const Floats& current,
               int64_t timestamp_ns) { return self.detectSingleDrift(reference.values, current.values, timestamp_ns); },
            py::arg("reference_lifetimes"), py::arg("current_lifetimes"), py::arg("timestamp_ns"),
            "Detect a single drift event between two lifetime distributions")
        .def(
            "update_and_detect",
            [](LifetimeDriftDetector& self, const Floats& new_lifetimes, int64_t timestamp_ns) {
                // The callback fills the DriftPoint in place and returns the flag;
                // detectedWithRecord pairs the two for Python.
                return detectedWithRecord<DriftPoint>(
                    [&](DriftPoint& out) { return self.updateAndDetect(new_lifetimes.values, timestamp_ns, out); });
            },
            py::arg("new_lifetimes"), py::arg("timestamp_ns"),
            "Update and detect drift; returns (detected, drift_point)")
        .def(
            "compute_sliced_wasserstein_distance",
            // By value: the converted lists are sorted where they stand.
            [](const LifetimeDriftDetector& self, Floats dist1, Floats dist2, int num_projections) {
                // The values are moved out of the by-value arguments, which are not used again;
                // num_projections defaults to 100.
                return self.computeSlicedWassersteinDistance(std::move(dist1.values), std::move(dist2.values),
                                                             num_projections);
            },
            py::arg("dist1"), py::arg("dist2"), py::arg("num_projections") = 100,
            "Compute sliced Wasserstein distance between two distributions")
        .def(
            "compute_emd_distance",
            [](const LifetimeDriftDetector& self, const Floats& dist1, const Floats& dist2) {
                // Both distributions are read through const references to the converted lists.
                return self.computeEmdDistance(dist1.values, dist2.values);
            },
            py::arg("dist1"), py::arg("dist2"), "Compute Earth Mover's Distance between two distributions")
        .def(
            "compute_kl_divergence",
            [](const LifetimeDriftDetector& self, const Floats& dist1, const Floats& dist2) {
                // Same inputs as compute_emd_distance, on a const detector.
                return self.computeKlDivergence(dist1.values, dist2.values);
            },
            py::arg("dist1"), py::arg("dist2"), "Compute KL divergence between two distributions")
        .def(
            "update_reference_distribution",
            [](LifetimeDriftDetector& self, const Floats& new_reference) {
                // Changes the detector's reference and returns nothing; reset_reference below is
                // bound straight to the member function.
                self.updateReferenceDistribution(new_reference.values);
            },
            py::arg("new_reference"), "Update the reference distribution")
        .def("reset_reference", &LifetimeDriftDetector::resetReference, "Reset the reference distribution");
}

}  // namespace kavil::bindings
