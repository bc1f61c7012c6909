#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerObservability(py::module_& m) {}

}  // namespace kavil::bindings
