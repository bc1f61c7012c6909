// anomaly submodule: AnomalyReport, AnomalyDetectionManager.
#include <pybind11/stl.h>

#include <string>

#include "annex/anomaly/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "common/str_arg.hpp"
#include "common/str_list.hpp"
#include "kavil/anomaly/anomaly_detection_manager.hpp"
#include "kavil/anomaly/record_bytes.hpp"
#include "kavil/core/allocation_guard.hpp"

namespace kavil::bindings {

using anomaly::AnomalyDetectionManager;
using AnomalyReport = AnomalyDetectionManager::AnomalyReport;

namespace {

// A list-of-records field of the report.  Reading gives a copy, so Python
// never holds a reference into a vector that a later assignment frees; the
// copy and the list made of it are priced.  Assigning copies every record,
// so [record] * n is sized against the allocation guard, record by record,
// before the copies are made.
template <typename Record>
void defRecordList(py::class_<AnomalyReport>& cls, const char* name, std::vector<Record> AnomalyReport::* member) {
    const std::string message = std::string(name) + " must be a sequence of " +
                                py::str(py::type::of<Record>().attr("__name__")).cast<std::string>();
    const std::string copying = std::string("copying ") + name;
    cls.def_property(
        name,
        [member, reading = readingField(cls, name)](const AnomalyReport& r) {
            return pricedCopy(r.*member, reading,
                              [](const Record& record) { return anomaly::heldBytes(record) - sizeof(Record); });
        },
        [member, message, copying](AnomalyReport& r, const py::object& items) {
            if (!py::isinstance<py::sequence>(items) || py::isinstance<py::str>(items)) throw py::type_error(message);
            std::vector<py::object> held;
            // The list held now is freed only once the new one replaces it.
            number_lists::Budget budget(copying);
            uint64_t bytes = 0;
            for (const Record& old : r.*member) bytes = saturatingAdd(bytes, anomaly::heldBytes(old));
            budget.acquire(bytes);
            for (const py::handle item : items) {
                if (!py::isinstance<Record>(item)) throw py::type_error(message);
                budget.acquire(anomaly::heldBytes(item.cast<const Record&>()));
                number_lists::pushBack(held, py::reinterpret_borrow<py::object>(item), budget);
            }
            r.*member = allocatingFor(copying, budget.held(), [&] {
                std::vector<Record> records;
                records.reserve(held.size());
                for (const py::object& item : held) records.push_back(item.cast<const Record&>());
                return records;
            });
        });
}

}  // namespace

void registerAnomalyManager(py::module_& m) {
    auto report = constructedClass<AnomalyReport>(m, "AnomalyReport");
    report.def(py::init<>());
    defRecordList(report, "betti_changes", &AnomalyReport::betti_changes);
    defRecordList(report, "drift_points", &AnomalyReport::drift_points);
    defRecordList(report, "market_anomalies", &AnomalyReport::market_anomalies);
    defRecordList(report, "regime_changes", &AnomalyReport::regime_changes);
    report.def_readwrite("overall_anomaly_score", &AnomalyReport::overall_anomaly_score);
    defStrField(report, "summary_report", &AnomalyReport::summary_report);

    // No constructor: the process-wide object is reached through instance()
    // only, and Python never owns it.  Detectors come back as shared
    // pointers, so one replaced in the manager stays valid in Python.
    constructedClass<AnomalyDetectionManager, std::unique_ptr<AnomalyDetectionManager, py::nodelete>>(
        m, "AnomalyDetectionManager")
        .def_static("instance", &AnomalyDetectionManager::instance, py::return_value_policy::reference,
                    "Get the global AnomalyDetectionManager singleton")
        .def("set_betti_detector_config", &AnomalyDetectionManager::setBettiDetectorConfig, py::arg("config"),
             "Set the BettiChangeDetector configuration")
        .def("set_drift_detector_config", &AnomalyDetectionManager::setDriftDetectorConfig, py::arg("config"),
             "Set the LifetimeDriftDetector configuration")
        .def("set_market_detector_config", &AnomalyDetectionManager::setMarketDetectorConfig, py::arg("config"),
             "Set the MarketAnomalyDetector configuration")
        .def("set_pvalue_config", &AnomalyDetectionManager::setPvalueConfig, py::arg("config"),
             "Set the OnlinePValueCalculator configuration")
        .def("set_regime_config", &AnomalyDetectionManager::setRegimeConfig, py::arg("config"),
             "Set the RegimeChangeDetector configuration")
        .def("get_betti_detector", &AnomalyDetectionManager::getBettiDetector, "Get the BettiChangeDetector instance")
        .def("get_drift_detector", &AnomalyDetectionManager::getDriftDetector, "Get the LifetimeDriftDetector instance")
        .def("get_market_detector", &AnomalyDetectionManager::getMarketDetector,
             "Get the MarketAnomalyDetector instance")
        .def("get_pvalue_calculator", &AnomalyDetectionManager::getPvalueCalculator,
             "Get the OnlinePValueCalculator instance")
        .def("get_regime_detector", &AnomalyDetectionManager::getRegimeDetector,
             "Get the RegimeChangeDetector instance")
        .def(
            "detect_all_anomalies",
            [](AnomalyDetectionManager& self, const NumberList<int64_t>& timestamps, const NumberList<double>& prices,
               const NumberList<float>& volumes, const NumberRows<double>& betti_sequences,
               const NumberRows<float>& lifetime_sequences, const NumberRows<float>& topological_features) {
                // Run again whole where a handler returns: a stage stopped part way
                // leaves its detector as a failed report may, and the market stage
                // replaces its baseline anyway.
                return answeringSignals([&] {
                    return self.detectAllAnomalies(timestamps.values, prices.values, volumes.values,
                                                   betti_sequences.rows, lifetime_sequences.rows,
                                                   topological_features.rows);
                });
            },
            py::arg("timestamps"), py::arg("prices"), py::arg("volumes"), py::arg("betti_sequences"),
            py::arg("lifetime_sequences"), py::arg("topological_features"),
            "Run all detectors and return a combined AnomalyReport")
        .def("generate_alerts",
             pricedResult(&AnomalyDetectionManager::generateAlerts, "AnomalyDetectionManager.generate_alerts"),
             py::arg("report"), "Generate alert strings from an AnomalyReport")
        .def(
            "send_alerts",
            [](const AnomalyDetectionManager& self, const StrList& alerts) { return self.sendAlerts(alerts.values); },
            py::arg("alerts"), "Send alert strings");
}

}  // namespace kavil::bindings
