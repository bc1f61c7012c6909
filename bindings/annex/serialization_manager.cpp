// serialization submodule: the process-wide serialization manager.
// Nothing is bound here yet.
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerSerializationManager(py::module_& m) {}

}  // namespace kavil::bindings
