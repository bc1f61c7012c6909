/*
 * Defines the error-handling manager registration with an empty body, adding nothing.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerErrorHandlingManager(py::module_& m) {}

}  // namespace kavil::bindings
