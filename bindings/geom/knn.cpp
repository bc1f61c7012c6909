#include "geom/groups.hpp"

namespace kavil::bindings {

void bindKnnGroups(py::module_& m) {}
void defineKnn(py::module_& m) {}

}  // namespace kavil::bindings
