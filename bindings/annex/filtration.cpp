/*
 * Defines the filtration registration with an empty body, adding nothing.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerFiltration(py::module_& m) {}

}  // namespace kavil::bindings
