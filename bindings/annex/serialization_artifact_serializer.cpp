// serialization submodule: the PH5/PH6 schema serializer.
// Nothing is bound here yet.
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerArtifactSerializer(py::module_& m) {}

}  // namespace kavil::bindings
