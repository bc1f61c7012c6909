#include "persist/registrations.hpp"

namespace kavil::bindings {

void registerComputeFunctions(py::module_& m, const py::object& defaultOptions) {}

}  // namespace kavil::bindings
