// kavil_persist.PersistenceMemoryError, a subclass of MemoryError and
// RuntimeError, and its translation from PersistenceMemoryFailure.
#include "persist/memory_error.hpp"

#include "persist/registrations.hpp"

namespace kavil::bindings {

void registerMemoryError(py::module_& m) {
    const py::tuple bases = py::make_tuple(py::handle(PyExc_MemoryError), py::handle(PyExc_RuntimeError));
    auto& error = py::register_local_exception<PersistenceMemoryFailure>(m, "PersistenceMemoryError", bases);
    error.attr("__doc__") =
        "A persistence computation needs more memory than the process can have (the message says how much, "
        "where it is known); also a MemoryError and a RuntimeError";
}

}  // namespace kavil::bindings
