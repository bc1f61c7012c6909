#include "geom/groups.hpp"

namespace kavil::bindings {

void bindDistanceGroups(py::module_& m) {}
void definePairwiseDistances(py::module_& m) {}

}  // namespace kavil::bindings
