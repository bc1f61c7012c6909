// Module frame and body of kavil_geom.
#include "common/loading_process.hpp"
#include "common/signal_hook.hpp"
#include "geom/groups.hpp"

namespace kavil::bindings {

void initGeomModule(py::module_& m) {
    recordLoadingProcess();  // forked children compute on one thread
    installSignalHook();     // Ctrl-C stops a long computation
    m.attr("__doc__") = py::str("Kavil Algorithms: High-performance C++ implementations");
    m.attr("__version__") = "0.1.0";
    bindDistanceGroups(m);
    bindKnnGroups(m);
    bindMapperGroups(m);
    bindDiagramConvGroups(m);
    definePairwiseDistances(m);
    defineKnn(m);
    m.attr("HAS_OPENMP") = false;
    m.attr("HAS_SIMD") = false;
    m.attr("HAS_CUDA") = false;
}

}  // namespace kavil::bindings

PYBIND11_MODULE(kavil_geom, m) { kavil::bindings::initGeomModule(m); }
