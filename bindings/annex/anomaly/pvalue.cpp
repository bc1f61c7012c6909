// anomaly submodule: PValueConfig, OnlinePValueCalculator.
#include <pybind11/stl.h>

#include "annex/anomaly/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "kavil/anomaly/online_pvalue_calculator.hpp"

namespace kavil::bindings {

using anomaly::OnlinePValueCalculator;
using PValueConfig = OnlinePValueCalculator::PValueConfig;
using Doubles = NumberList<double>;

// Registers PValueConfig and OnlinePValueCalculator on the module m. The three corrections that
// return one value per input p-value (bonferroni_correction, benjamini_hochberg_fdr and
// multiple_testing_significance) go through pricedResult, labelled with their Python names. The
// scalar methods and the two distribution updates bind member functions directly.
void registerPValue(py::module_& m) {
    // PValueConfig is default-constructed, and its four fields are read-write. The calculator
    // constructor below takes it by const reference.
    constructedClass<PValueConfig>(m, "PValueConfig")
        .def(py::init<>())
        .def_readwrite("significance_level", &PValueConfig::significance_level)
        .def_readwrite("min_samples", &PValueConfig::min_samples)
        .def_readwrite("enable_fdr_control", &PValueConfig::enable_fdr_control)
        .def_readwrite("fdr_rate", &PValueConfig::fdr_rate);

    // Shared holder: the anomaly manager hands out the calculator it keeps.
    constructedClass<OnlinePValueCalculator, std::shared_ptr<OnlinePValueCalculator>>(m, "OnlinePValueCalculator")
        .def(py::init<const PValueConfig&>(), py::arg("config"))
        .def(
            "compute_p_value",
            [](const OnlinePValueCalculator& self, double test_statistic, const Doubles& null_distribution) {
                // Only the null_distribution list is unwrapped to its values vector. The test
                // statistic is a plain double, and the calculator's result is returned unchanged.
                return self.computePValue(test_statistic, null_distribution.values);
            },
            py::arg("test_statistic"), py::arg("null_distribution"), "Compute a p-value against the null distribution")
        .def(
            "compute_empirical_p_value",
            [](const OnlinePValueCalculator& self, double test_statistic, const Doubles& sample_distribution) {
                // This mirrors compute_p_value, but it reads the sample distribution passed in the
                // call rather than the null one.
                return self.computeEmpiricalPValue(test_statistic, sample_distribution.values);
            },
            py::arg("test_statistic"), py::arg("sample_distribution"),
            "Compute an empirical p-value from a sample distribution")
        .def("bonferroni_correction",
             pricedResult([](const OnlinePValueCalculator& self,
                             const Doubles& p_values) { return self.bonferroniCorrection(p_values.values); },
                          "OnlinePValueCalculator.bonferroni_correction"),
             py::arg("p_values"), "Apply Bonferroni correction to multiple p-values")
        .def("benjamini_hochberg_fdr",
             pricedResult([](const OnlinePValueCalculator& self,
                             const Doubles& p_values) { return self.benjaminiHochbergFdr(p_values.values); },
                          "OnlinePValueCalculator.benjamini_hochberg_fdr"),
             py::arg("p_values"), "Apply Benjamini-Hochberg FDR correction")
        .def("update_null_distribution", &OnlinePValueCalculator::updateNullDistribution, py::arg("new_sample"),
             "Update the null distribution with a new sample")
        .def("update_sample_distribution", &OnlinePValueCalculator::updateSampleDistribution, py::arg("new_sample"),
             "Update the sample distribution with a new sample")
        .def("is_significant", &OnlinePValueCalculator::isSignificant, py::arg("p_value"),
             "Check if a p-value is significant")
        .def("multiple_testing_significance",
             pricedResult([](const OnlinePValueCalculator& self,
                             const Doubles& p_values) { return self.multipleTestingSignificance(p_values.values); },
                          "OnlinePValueCalculator.multiple_testing_significance"),
             py::arg("p_values"), "Test multiple p-values for significance")
        .def("compute_effect_size", &OnlinePValueCalculator::computeEffectSize, py::arg("sample_mean"),
             py::arg("null_mean"), py::arg("sample_std"), py::arg("null_std"),
             "Compute effect size between sample and null")
        .def(
            "compute_confidence_interval",
            [](const OnlinePValueCalculator& self, const Doubles& samples, double confidence_level) {
                // When Python omits confidence_level, the py::arg default below supplies 0.95. The
                // samples list is unwrapped to its values vector before the call.
                return self.computeConfidenceInterval(samples.values, confidence_level);
            },
            py::arg("samples"), py::arg("confidence_level") = 0.95,
            "Compute a confidence interval for a set of samples");
}

}  // namespace kavil::bindings
