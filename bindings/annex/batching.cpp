/*
 * Defines registerBatching with an empty body, so calling it adds nothing to the module.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerBatching(py::module_& m) {}

}  // namespace kavil::bindings
