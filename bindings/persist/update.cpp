#include "persist/registrations.hpp"

namespace kavil::bindings {

void registerUpdatePersistence(py::module_& m, const py::object& defaultOptions) {}

}  // namespace kavil::bindings
