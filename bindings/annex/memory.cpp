/*
 * Defines the memory registration with an empty body, adding nothing.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerMemory(py::module_& m) {}

}  // namespace kavil::bindings
