// Module frame and body of kavil_persist.  The frame (version check,
// multi-phase init, module cache, sub-interpreters refused, GIL kept) is
// pybind11's own PYBIND11_MODULE.
#include "common/loading_process.hpp"
#include "common/signal_hook.hpp"
#include "kavil/persistence/types.hpp"
#include "persist/registrations.hpp"

namespace kavil::bindings {

void initPersistModule(py::module_& m) {
    recordLoadingProcess();  // forked children compute on one thread
    installSignalHook();     // Ctrl-C stops a long computation
    m.doc() = "Kavil persistence bindings";
    registerPersistenceTypes(m);
    // One default options object, shared by every function that takes `options`.
    const py::object defaultOptions = py::cast(persistence::PersistenceOptions{});
    registerComputeFunctions(m, defaultOptions);
    registerUpdatePersistence(m, defaultOptions);
    registerEngine(m);
    registerMemoryError(m);
}

}  // namespace kavil::bindings

PYBIND11_MODULE(kavil_persist, m) { kavil::bindings::initPersistModule(m); }
