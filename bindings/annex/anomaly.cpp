/*
 * Defines registerAnomaly with an empty body; calling it adds nothing to the module.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerAnomaly(py::module_& m) {}

}  // namespace kavil::bindings
