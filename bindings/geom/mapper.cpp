#include "geom/groups.hpp"

namespace kavil::bindings {

void bindMapperGroups(py::module_& m) {}

}  // namespace kavil::bindings
