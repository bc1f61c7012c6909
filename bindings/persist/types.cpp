// The persistence options and their two enums, bound for Python.
#include "common/constructed_class.hpp"
#include "kavil/persistence/types.hpp"
#include "persist/registrations.hpp"

namespace kavil::bindings {

void registerPersistenceTypes(py::module_& m) {
    using namespace kavil::persistence;
    py::enum_<PersistenceMode>(m, "PersistenceMode")
        .value("EXACT", PersistenceMode::EXACT)
        .value("APPROX", PersistenceMode::APPROX)
        .export_values();
    py::enum_<PersistenceBackend>(m, "PersistenceBackend")
        .value("CPU_EXACT", PersistenceBackend::CPU_EXACT)
        .value("CPU_ADAPTIVE_ACCELERATION", PersistenceBackend::CPU_ADAPTIVE_ACCELERATION)
        .value("CUDA_HYBRID", PersistenceBackend::CUDA_HYBRID)
        .export_values();
    constructedClass<PersistenceOptions>(m, "PersistenceOptions")
        .def(py::init<>())
        .def_readwrite("mode", &PersistenceOptions::mode)
        .def_readwrite("backend", &PersistenceOptions::backend)
        .def_readwrite("max_dim", &PersistenceOptions::max_dim)
        .def_readwrite("max_radius", &PersistenceOptions::max_radius)
        .def_readwrite("threads", &PersistenceOptions::threads)
        .def_readwrite("error_tolerance", &PersistenceOptions::error_tolerance);
}

}  // namespace kavil::bindings
