#pragma once
// Registration steps of kavil_persist, run by the module body in this order.
#include <pybind11/pybind11.h>

namespace kavil::bindings {

namespace py = pybind11;

void registerPersistenceTypes(py::module_& m);  // PersistenceMode, PersistenceBackend, PersistenceOptions
void registerComputeFunctions(py::module_& m, const py::object& defaultOptions);   // compute_persistence*
void registerUpdatePersistence(py::module_& m, const py::object& defaultOptions);  // update_persistence
void registerEngine(py::module_& m);       // PH5PH6Config, PH5PH6Metrics, PH5PH6Engine, determinism_seed
void registerMemoryError(py::module_& m);  // PersistenceMemoryError

}  // namespace kavil::bindings
