/*
 * Defines registerSerialization with an empty body, adding nothing to the submodule.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerSerialization(py::module_& m) {}

}  // namespace kavil::bindings
