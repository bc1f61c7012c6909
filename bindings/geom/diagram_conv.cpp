// DiagramConv1DF / DiagramConv1DD and their configuration classes.
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "common/aligned_array.hpp"
#include "common/array_arg.hpp"
#include "common/constructed_class.hpp"
#include "common/result_array.hpp"
#include "common/signal_hook.hpp"
#include "geom/groups.hpp"
#include "kavil/algorithms/point_checks.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/nn/diagram_conv.hpp"

namespace kavil::bindings {

namespace {

using nn::DiagramConv1D;

// Checks the stated shape against the diagram's length, prices every copy, makes aligned finite
// copies and runs the layer's forward pass. The result is a (batch_size, row) array. The diagram
// holds three values for each pair of each batch item: batch_size 2 and n_pairs 4 give count 8, so
// the diagram must hold exactly 24 values. Features are not checked against any shape here, only
// for finiteness.
template <typename T>
py::array_t<T> forwardDiagramConv(const DiagramConv1D<T>& layer, ArrayArg<T> diagram_arg, ArrayArg<T> features_arg,
                                  uint64_t batch_size, uint64_t n_pairs) {
    // Rejected first, so a zero batch never reaches the shape product.
    if (batch_size == 0) throw std::invalid_argument("batch_size must be positive");
    // Multiplies batch_size by n_pairs, with overflow checked and reported against "diagram".
    const uint64_t count = algorithms::checkedShapeProduct(batch_size, n_pairs, "diagram");
    // Keeps 3 * count from wrapping, so the size comparison on the next lines cannot be met by a
    // wrapped product.
    if (count > std::numeric_limits<uint64_t>::max() / 3) throw std::invalid_argument("diagram shape overflows size_t");
    const uint64_t diagram_size = static_cast<uint64_t>(diagram_arg.array().size());
    if (diagram_size != 3 * count) throw std::invalid_argument("diagram size does not match expected layout");
    // One row per batch item: its output channels one after another, each
    // holding one value per pair.
    const uint64_t row = saturatingMul(static_cast<uint64_t>(layer.config().out_channels), layer.outputLength(n_pairs));
    // Both copies and the output, held by the layer and by the returned array.
    guardAllocation(saturatingAdd(saturatingAdd(diagram_arg.copyBytes(), features_arg.copyBytes()),
                                  saturatingMul(saturatingMul(batch_size, row), 2 * sizeof(T))),
                    "allocating diagram, features and the result");
    // Pricing comes before this line so that no copy is made before the total is known;
    // diagram_arg is consumed here and not used again.
    const CArray<T> diagram = std::move(diagram_arg).aligned();
    // The finiteness check reads the aligned copy, which is the data the layer will read.
    algorithms::checkFiniteArray(diagram.data(), diagram_size, "diagram");
    // Features are copied only after the diagram has passed its check, so a non-finite diagram
    // costs no second copy.
    const CArray<T> features = std::move(features_arg).aligned();
    const uint64_t feature_size = static_cast<uint64_t>(features.size());
    algorithms::checkFiniteArray(features.data(), feature_size, "features");

    // If the handler for Ctrl-C returns, the forward pass runs again from the start on the same
    // copies. Nothing from the stopped attempt is kept.
    const std::vector<T> out = answeringSignals([&] {
        return layer.forward(std::span<const T>(diagram.data(), diagram_size),
                             std::span<const T>(features.data(), feature_size), batch_size, n_pairs);
    });
    // The result is copied into a new array of shape (batch_size, row), so `out` must hold
    // batch_size * row values.
    return vectorToNdarray<T>(out.data(), out.size(), {batch_size, row});
}

// Registers a config class and a layer class for one element type. The config's Python name is
// "DiagramConvConfig" followed by the full layer name, so "DiagramConv1DF" gives
// "DiagramConvConfigDiagramConv1DF".
template <typename T>
void bindDiagramConv1D(py::module_& m, const char* name) {
    using Layer = DiagramConv1D<T>;
    using Config = typename Layer::Config;

    const std::string configName = "DiagramConvConfig" + std::string(name);
    constructedClass<Config>(m, configName.c_str())
        .def(py::init<>())
        .def_readwrite("in_channels", &Config::in_channels)
        .def_readwrite("out_channels", &Config::out_channels)
        .def_readwrite("kernel_size", &Config::kernel_size)
        .def_readwrite("stride", &Config::stride)
        .def_readwrite("use_persistence_weighting", &Config::use_persistence_weighting);

    // The default config is shown in signatures as the config class's name followed by "()".
    constructedClass<Layer>(m, name)
        .def(py::init<const Config&>(), py::arg_v("config", Config(), (configName + "()").c_str()))
        .def("forward", &forwardDiagramConv<T>, py::arg("diagram"), py::arg("features"), py::arg("batch_size"),
             py::arg("n_pairs"));
}

}  // namespace

// Registers the float types before the double types.
void bindDiagramConvGroups(py::module_& m) {
    bindDiagramConv1D<float>(m, "DiagramConv1DF");
    bindDiagramConv1D<double>(m, "DiagramConv1DD");
}

}  // namespace kavil::bindings
