// serialization submodule: the FlatBuffers- and Arrow-named frame serializers.
// Nothing is bound here yet.
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerSerializationFrames(py::module_& m) {}

}  // namespace kavil::bindings
