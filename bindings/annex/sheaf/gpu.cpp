// sheaf.gpu submodule: the record of a CPU-against-GPU comparison.
#include "annex/sheaf/groups.hpp"
#include "common/constructed_class.hpp"
#include "kavil/sheaf/sheaf_benchmark.hpp"

namespace kavil::bindings {

using sheaf::gpu::SheafGPUBenchmark;

// Fills the sheaf.gpu submodule, which registerSheaf creates after sheaf.parallel; it binds a
// single result record.
void registerSheafGpu(py::module_& m) {
    // A plain record: Python builds it empty, and every timing and size field is read-write, with
    // no methods attached.
    constructedClass<SheafGPUBenchmark>(m, "SheafGPUBenchmark")
        .def(py::init<>())
        .def_readwrite("cpu_time_ms", &SheafGPUBenchmark::cpu_time_ms)
        .def_readwrite("gpu_time_ms", &SheafGPUBenchmark::gpu_time_ms)
        .def_readwrite("speedup", &SheafGPUBenchmark::speedup)
        .def_readwrite("num_stalks", &SheafGPUBenchmark::num_stalks)
        .def_readwrite("stalk_dim", &SheafGPUBenchmark::stalk_dim);
}

}  // namespace kavil::bindings
