// sheaf.parallel submodule: stalk records, the parallel builder, the stalk
// operations, the spatial hash and the builder benchmark.
#include <pybind11/stl.h>

#include "annex/sheaf/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "kavil/sheaf/parallel_builder.hpp"
#include "kavil/sheaf/sheaf_benchmark.hpp"
#include "kavil/sheaf/stalk_data.hpp"
#include "kavil/sheaf/stalk_operations.hpp"
#include "kavil/sheaf/stalk_spatial_hash.hpp"

namespace kavil::bindings {

using sheaf::parallel::ParallelSheafBuilder;
using sheaf::parallel::SheafParallelBenchmark;
using sheaf::parallel::SIMDStalkOperations;
using sheaf::parallel::StalkData;
using sheaf::parallel::StalkSpatialHash;

// Fills sheaf.parallel, the first submodule that registerSheaf creates, right after the engine
// classes.
void registerSheafParallel(py::module_& m) {
    // Held in a variable so that defNumberField can add the data field after the chained
    // definitions.
    auto stalk = constructedClass<StalkData>(m, "StalkData");
    // Built through the factory StalkData::create rather than a constructor; stalk_id and
    // stalk_dim both default to 0, so StalkData() passes 0 and 0 to create.
    stalk
        .def(py::init(&StalkData::create), py::arg("stalk_id") = 0, py::arg("stalk_dim") = 0,
             "Create stalk data with given ID and dimension")
        .def_readwrite("id", &StalkData::id)
        .def_readwrite("dimension", &StalkData::dimension);
    // data is a number-list field; Python can set id and dimension independently of it.
    defNumberField(stalk, "data", &StalkData::data);

    using BuilderConfig = ParallelSheafBuilder::SheafConfig;
    // The builder's nested SheafConfig shares its C++ name with sheaf::SheafConfig, so it is
    // exposed as ParallelSheafConfig. It carries the stalk counts, SIMD flag and thread count, but
    // not the engine config's parallel, GPU batch or memory-pool fields.
    constructedClass<BuilderConfig>(m, "ParallelSheafConfig")
        .def(py::init<>())
        .def_readwrite("num_stalks", &BuilderConfig::num_stalks)
        .def_readwrite("stalk_dimension", &BuilderConfig::stalk_dimension)
        .def_readwrite("use_simd", &BuilderConfig::use_simd)
        .def_readwrite("num_threads", &BuilderConfig::num_threads);

    // The config has no default, so Python must pass one. build runs inside answeringSignals and
    // returns None, while get_stalks is a member pointer wrapped by pricedResult.
    constructedClass<ParallelSheafBuilder>(m, "ParallelSheafBuilder")
        .def(py::init<const BuilderConfig&>(), py::arg("config"), "Create a parallel sheaf builder")
        .def(
            "build", [](ParallelSheafBuilder& self) { answeringSignals([&] { self.build(); }); },
            "Build the sheaf in parallel")
        .def("get_stalks", pricedResult(&ParallelSheafBuilder::getStalks, "ParallelSheafBuilder.get_stalks"),
             "Get the constructed stalk data");

    // No constructor is bound, so Python cannot create instances; every operation is a static
    // method called on the class.
    constructedClass<SIMDStalkOperations>(m, "SIMDStalkOperations")
        .def_static("add_stalks", &SIMDStalkOperations::addStalks, py::arg("a"), py::arg("b"), py::arg("result"),
                    "Add two stalks element-wise")
        .def_static("scale_stalk", &SIMDStalkOperations::scaleStalk, py::arg("stalk"), py::arg("scalar"),
                    py::arg("result"), "Scale a stalk by a scalar")
        .def_static("dot_product", &SIMDStalkOperations::dotProduct, py::arg("a"), py::arg("b"),
                    "Compute dot product of two stalks")
        .def_static("normalize_stalk", &SIMDStalkOperations::normalizeStalk, py::arg("stalk"),
                    "Normalize a stalk to unit length");

    // cell_size defaults to 1.0; insert_stalk is bound directly, while get_nearby_stalks goes
    // through pricedResult.
    constructedClass<StalkSpatialHash>(m, "StalkSpatialHash")
        .def(py::init<float>(), py::arg("cell_size") = 1.0f, "Create a spatial hash for stalk positions")
        .def("insert_stalk", &StalkSpatialHash::insertStalk, py::arg("stalk_id"), py::arg("position"),
             "Insert a stalk position into the hash")
        .def("get_nearby_stalks",
             pricedResult(&StalkSpatialHash::getNearbyStalks, "StalkSpatialHash.get_nearby_stalks"),
             py::arg("position"), "Get stalk IDs near a position");

    // A plain read-write record with a no-argument constructor and no methods.
    constructedClass<SheafParallelBenchmark>(m, "SheafParallelBenchmark")
        .def(py::init<>())
        .def_readwrite("sequential_time_ms", &SheafParallelBenchmark::sequential_time_ms)
        .def_readwrite("parallel_time_ms", &SheafParallelBenchmark::parallel_time_ms)
        .def_readwrite("simd_time_ms", &SheafParallelBenchmark::simd_time_ms)
        .def_readwrite("speedup_parallel", &SheafParallelBenchmark::speedup_parallel)
        .def_readwrite("speedup_simd", &SheafParallelBenchmark::speedup_simd)
        .def_readwrite("num_stalks", &SheafParallelBenchmark::num_stalks)
        .def_readwrite("stalk_dim", &SheafParallelBenchmark::stalk_dim)
        .def_readwrite("num_threads", &SheafParallelBenchmark::num_threads);

    m.def(
        "benchmark_parallel_sheaf",
        [](int32_t num_stalks, int32_t stalk_dim, int32_t num_threads) {
            // Here answeringSignals hands back the lambda's return value, unlike the build
            // bindings, where it wraps a call that returns nothing.
            return answeringSignals(
                [&] { return sheaf::parallel::benchmarkParallelSheaf(num_stalks, stalk_dim, num_threads); });
        },
        py::arg("num_stalks"), py::arg("stalk_dim"), py::arg("num_threads"),
        "Benchmark parallel vs sequential sheaf construction");
}

}  // namespace kavil::bindings
