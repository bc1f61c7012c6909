// Module frame and body of kavil_persist.  The frame (version check,
// multi-phase init, module cache, sub-interpreters refused, GIL kept) is
// pybind11's own PYBIND11_MODULE.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kavil::bindings {

void initPersistModule(py::module_& m) {
    m.doc() = "Kavil persistence bindings";
}

}  // namespace kavil::bindings

PYBIND11_MODULE(kavil_persist, m) {
    kavil::bindings::initPersistModule(m);
}
