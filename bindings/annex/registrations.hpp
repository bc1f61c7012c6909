#pragma once
// One registration per submodule of kavil_annex, called by the module body in
// order; each fills the submodule the body has just created, registering
// every type before its first use.  A submodule bound from several files
// declares their groups in its folder's groups.hpp.
#include <pybind11/pybind11.h>

namespace kavil::bindings {

namespace py = pybind11;

void registerNpy(py::module_& m);
void registerThreading(py::module_& m);
void registerSimdNn(py::module_& m);
void registerBatching(py::module_& m);
void registerCache(py::module_& m);
void registerFiltration(py::module_& m);
void registerAnomaly(py::module_& m);
void registerError(py::module_& m);
void registerMemory(py::module_& m);
void registerSpectral(py::module_& m);
void registerSheaf(py::module_& m);  // also creates and fills sheaf.parallel, sheaf.gpu, sheaf.morphism
void registerCompression(py::module_& m);
void registerAlgorithms(py::module_& m);
void registerSerialization(py::module_& m);

}  // namespace kavil::bindings
