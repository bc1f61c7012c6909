#include "geom/groups.hpp"

namespace kavil::bindings {

void bindDiagramConvGroups(py::module_& m) {}

}  // namespace kavil::bindings
