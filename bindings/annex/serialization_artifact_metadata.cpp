// serialization submodule: PH5/PH6 artifact metadata.
// Nothing is bound here yet.
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerArtifactMetadata(py::module_& m) {}

}  // namespace kavil::bindings
