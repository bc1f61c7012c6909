/*
 * Defines registerSimdNn with an empty body, so calling it registers nothing.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerSimdNn(py::module_& m) {}

}  // namespace kavil::bindings
