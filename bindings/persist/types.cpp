// The persistence options and their two enums, bound for Python.
#include "common/constructed_class.hpp"
#include "kavil/persistence/types.hpp"
#include "persist/registrations.hpp"

namespace kavil::bindings {

// The two enums are registered before PersistenceOptions because its mode and backend fields hold
// them. The module body runs this step first because initPersistModule casts a default
// PersistenceOptions right after it, and that cast needs the class to be registered already.
void registerPersistenceTypes(py::module_& m) {
    using namespace kavil::persistence;
    // export_values also puts EXACT and APPROX on the module itself, next to PersistenceMode.EXACT
    // and PersistenceMode.APPROX.
    py::enum_<PersistenceMode>(m, "PersistenceMode")
        .value("EXACT", PersistenceMode::EXACT)
        .value("APPROX", PersistenceMode::APPROX)
        .export_values();
    // The three backend names are exported onto the module the same way. As the backend field's
    // docstring says, choosing one here does not change which code runs.
    py::enum_<PersistenceBackend>(m, "PersistenceBackend")
        .value("CPU_EXACT", PersistenceBackend::CPU_EXACT)
        .value("CPU_ADAPTIVE_ACCELERATION", PersistenceBackend::CPU_ADAPTIVE_ACCELERATION)
        .value("CUDA_HYBRID", PersistenceBackend::CUDA_HYBRID)
        .export_values();
    // The fields' docstrings give what help() must answer: each default and
    // what it does to a result (docs/persistence.md says the same at length).
    constructedClass<PersistenceOptions>(m, "PersistenceOptions")
        .def(py::init<>())
        .def_readwrite("mode", &PersistenceOptions::mode,
                       "PersistenceMode, default EXACT. APPROX also drops the finite pairs living less than\n"
                       "error_tolerance and sets diagnostics['approximation_applied']; EXACT keeps them.")
        .def_readwrite("backend", &PersistenceOptions::backend,
                       "PersistenceBackend, default CPU_EXACT. Selects nothing: compute_persistence and its\n"
                       "_ph4, _ph5 and _ph6 variants copy it into diagnostics['backend'] as an int, while\n"
                       "compute_persistence_cohomology reports 1 and update_persistence 0 whatever it holds.")
        .def_readwrite("max_dim", &PersistenceOptions::max_dim,
                       "int, default 2. The highest homology dimension computed: pairs of dimensions 0 to\n"
                       "max_dim. betti_numbers is one longer than the highest dimension among the kept pairs,\n"
                       "which can be shorter than max_dim + 1.")
        .def_readwrite("max_radius", &PersistenceOptions::max_radius,
                       "float, default 1.0, in the points' own units. The largest edge length of the\n"
                       "Vietoris-Rips filtration: a class still alive at max_radius gets death inf and counts\n"
                       "in betti_numbers (the loop of a unit circle, which dies at sqrt(3), shows as never\n"
                       "dying). inf runs the whole filtration, whose cost grows fast with the points (tens\n"
                       "of seconds to minutes from about 10,000, or PersistenceMemoryError); a quantile of\n"
                       "the pairwise distances is the usual choice in between.")
        .def_readwrite("threads", &PersistenceOptions::threads, "int, default 0. Accepted and never read.")
        .def_readwrite("error_tolerance", &PersistenceOptions::error_tolerance,
                       "float, default 1e-12. In APPROX mode, the lifetime below which a finite pair is\n"
                       "dropped; read in no other mode. Copied into diagnostics['approximation_tolerance'].");
}

}  // namespace kavil::bindings
