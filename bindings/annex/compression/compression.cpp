// compression submodule: configuration and result records and the PCA interface.
#include <pybind11/stl.h>

#include "annex/registrations.hpp"
#include "common/constructed_class.hpp"
#include "common/str_arg.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "kavil/compression/pca_compression.hpp"

namespace kavil::bindings {

using compression::CompressionConfig;
using compression::CompressionResult;
using compression::PCACompression;
using Floats = NumberList<float>;

// Registers CompressionConfig, CompressionResult and PCACompression on the module m.
void registerCompression(py::module_& m) {
    auto config = constructedClass<CompressionConfig>(m, "CompressionConfig");
    config.def(py::init<>());
    // compression_method is the string field, and defStrField returns the class so the numeric and
    // flag fields chain after it.
    defStrField(config, "compression_method", &CompressionConfig::compression_method)
        .def_readwrite("pca_components", &CompressionConfig::pca_components)
        .def_readwrite("pca_variance_retained", &CompressionConfig::pca_variance_retained)
        .def_readwrite("enable_gpu_acceleration", &CompressionConfig::enable_gpu_acceleration)
        .def_readwrite("target_compression_ratio", &CompressionConfig::target_compression_ratio)
        .def_readwrite("quality_threshold", &CompressionConfig::quality_threshold);

    auto result = constructedClass<CompressionResult>(m, "CompressionResult");
    // All scalar CompressionResult fields are read-write, so Python can build or adjust a result
    // by hand.
    result.def(py::init<>())
        .def_readwrite("original_size", &CompressionResult::original_size)
        .def_readwrite("compressed_size", &CompressionResult::compressed_size)
        .def_readwrite("compression_ratio", &CompressionResult::compression_ratio)
        .def_readwrite("quality_score", &CompressionResult::quality_score)
        .def_readwrite("compression_time_ms", &CompressionResult::compression_time_ms);
    // compressed_data is a number list. __repr__ formats the whole result through
    // formatCompressionResult.
    defNumberField(result, "compressed_data", &CompressionResult::compressed_data)
        .def("__repr__", &compression::formatCompressionResult);

    // The default configuration object is built here, once, and shared by every call that omits it.
    constructedClass<PCACompression>(m, "PCACompression")
        .def(py::init<CompressionConfig>(), py::arg_v("config", CompressionConfig(), "CompressionConfig()"),
             "Create a PCACompression with the given configuration")
        .def(
            "train", [](const PCACompression& self, const NumberRows<float>& data) { self.train(data.rows); },
            py::arg("data"), "Train the PCA model on a data set")
        .def(
            "compress", [](const PCACompression& self, const Floats& data) { return self.compress(data.values); },
            py::arg("data"), "Compress a data vector; returns CompressionResult")
        .def("decompress",
             pricedResult([](const PCACompression& self, const Floats& data) { return self.decompress(data.values); },
                          "PCACompression.decompress"),
             py::arg("data"), "Decompress a data vector")
        .def(
            "compute_quality_score",
            [](const PCACompression& self, const Floats& original, const Floats& decompressed) {
                // The two vectors are passed as given, with no length check here. Training above
                // runs on a const object, and decompress alone goes through pricedResult.
                return self.computeQualityScore(original.values, decompressed.values);
            },
            py::arg("original"), py::arg("decompressed"),
            "Compute a quality score comparing original and decompressed data");
}

}  // namespace kavil::bindings
