/*
 * Defines registerSheafMorphism with an empty body, so calling it registers nothing.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerSheafMorphism(py::module_& m) {}

}  // namespace kavil::bindings
