// sheaf submodule: registration order of the engine's classes and of the three nested submodules.
#include "annex/sheaf/groups.hpp"

namespace kavil::bindings {

void registerSheaf(py::module_& m) {
    registerSheafEngine(m);
    auto parallel = m.def_submodule("parallel", "Parallel sheaf construction and SIMD stalk ops");
    registerSheafParallel(parallel);
    auto gpu = m.def_submodule("gpu", "GPU-accelerated sheaf operations");
    registerSheafGpu(gpu);
    auto morphism = m.def_submodule("morphism", "Morphism operations and optimization");
    registerSheafMorphism(morphism);
}

}  // namespace kavil::bindings
