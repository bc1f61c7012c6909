/*
 * Defines registerThreading with an empty body, so calling it registers nothing.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerThreading(py::module_& m) {}

}  // namespace kavil::bindings
