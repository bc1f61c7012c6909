/*
 * Defines the error code and error event registrations with empty bodies.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerErrorCodes(py::module_& m) {}
void registerErrorEvent(py::module_& m) {}

}  // namespace kavil::bindings
