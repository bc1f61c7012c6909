#include "persist/registrations.hpp"

namespace kavil::bindings {

void registerEngine(py::module_& m) {}

}  // namespace kavil::bindings
