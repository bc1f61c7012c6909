/*
 * Defines registerAlgorithms with an empty body, so it registers nothing.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerAlgorithms(py::module_& m) {}

}  // namespace kavil::bindings
