// sheaf submodule: engine configuration and result records, the hardware
// report, stalk positions and the engine.
#include <pybind11/stl.h>

#include "annex/sheaf/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/item_list.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "kavil/sheaf/point.hpp"
#include "kavil/sheaf/sheaf_engine.hpp"

namespace kavil::bindings {

using sheaf::Point;
using sheaf::SheafConfig;
using sheaf::SheafEngine;
using sheaf::SheafHardwareInfo;
using sheaf::SheafResult;

// Fills the sheaf module itself rather than a submodule; registerSheaf calls it before it creates
// the parallel, gpu and morphism submodules.
void registerSheafEngine(py::module_& m) {
    // Registered ahead of SheafEngine because py::arg_v below turns the default SheafConfig() into
    // a Python object while the constructor is being defined, and pybind11 cannot do that for a
    // type not yet registered. Every field is plain read-write, so Python sets them one by one
    // after the no-argument constructor.
    constructedClass<SheafConfig>(m, "SheafConfig")
        .def(py::init<>())
        .def_readwrite("num_stalks", &SheafConfig::num_stalks)
        .def_readwrite("stalk_dimension", &SheafConfig::stalk_dimension)
        .def_readwrite("use_parallel", &SheafConfig::use_parallel)
        .def_readwrite("use_simd", &SheafConfig::use_simd)
        .def_readwrite("num_threads", &SheafConfig::num_threads)
        .def_readwrite("gpu_batch_size", &SheafConfig::gpu_batch_size)
        .def_readwrite("use_memory_pool", &SheafConfig::use_memory_pool)
        .def_readwrite("memory_pool_size", &SheafConfig::memory_pool_size);

    // Kept in a variable because defNumberField is a free function that takes the class object;
    // the chain then continues on what it returns.
    auto result = constructedClass<SheafResult>(m, "SheafResult");
    result.def(py::init<>());
    defNumberField(result, "cohomology", &SheafResult::cohomology)
        .def_readwrite("computation_time_ms", &SheafResult::computation_time_ms)
        .def_readwrite("success", &SheafResult::success);

    // A record that detect_sheaf_hardware deals in; Python can also build one with the no-argument
    // constructor, and its __repr__ text comes from formatSheafHardwareInfo on the C++ side.
    constructedClass<SheafHardwareInfo>(m, "SheafHardwareInfo")
        .def(py::init<>())
        .def_readwrite("has_gpu", &SheafHardwareInfo::has_gpu)
        .def_readwrite("has_avx512", &SheafHardwareInfo::has_avx512)
        .def_readwrite("has_avx2", &SheafHardwareInfo::has_avx2)
        .def_readwrite("num_cores", &SheafHardwareInfo::num_cores)
        .def("__repr__", &sheaf::formatSheafHardwareInfo);

    m.def("detect_sheaf_hardware", &sheaf::detectSheafHardware,
          "Detect available hardware acceleration for sheaf operations");

    // Positions for build_sheaf, which takes them through an ItemList<Point> argument.
    constructedClass<Point>(m, "Point")
        .def(py::init<>())
        .def_readwrite("x", &Point::x)
        .def_readwrite("y", &Point::y)
        .def_readwrite("z", &Point::z)
        .def("__repr__", &sheaf::formatPoint);

    // The default configuration object is built here, once, and shared by every call that omits it.
    constructedClass<SheafEngine>(m, "SheafEngine")
        .def(py::init<const SheafConfig&>(), py::arg_v("config", SheafConfig(), "SheafConfig()"),
             "Create a SheafEngine with the given configuration")
        .def(
            "build_sheaf",
            [](SheafEngine& self, const ItemList<Point>& positions, const NumberList<int32_t>& dimensions) {
                // Unwraps the plain vectors from both list wrappers and runs the build inside
                // answeringSignals; nothing is returned, so Python gets None.
                answeringSignals([&] { self.buildSheaf(positions.values, dimensions.values); });
            },
            py::arg("stalk_positions"), py::arg("stalk_dimensions"),
            "Build a sheaf from stalk positions and dimensions")
        .def(
            "compute_cohomology",
            [](const SheafEngine& self, const NumberList<float>& cocycle) {
                // Unlike apply_morphism, the result is handed straight back to pybind11 without
                // going through pricedResult.
                return self.computeCohomology(cocycle.values);
            },
            py::arg("cocycle"), "Compute sheaf cohomology from a cocycle")
        .def("apply_morphism",
             pricedResult(
                 [](const SheafEngine& self, int32_t fromStalk, int32_t toStalk, const NumberList<float>& input) {
                     // Stalk indices pass through here as given; any range check is up to
                     // SheafEngine::applyMorphism.
                     return self.applyMorphism(fromStalk, toStalk, input.values);
                 },
                 "SheafEngine.apply_morphism"),
             py::arg("from_stalk"), py::arg("to_stalk"), py::arg("input"),
             "Apply a morphism from one stalk to another, returns output");
}

}  // namespace kavil::bindings
