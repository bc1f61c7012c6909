/*
 * Defines the retry registration with an empty body, adding nothing.
 */
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerRetry(py::module_& m) {}

}  // namespace kavil::bindings
