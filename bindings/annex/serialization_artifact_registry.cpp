// serialization submodule: the PH5/PH6 schema registry and migrator.
// Nothing is bound here yet.
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerArtifactRegistry(py::module_& m) {}

}  // namespace kavil::bindings
