// serialization submodule: the round-trip test and schema migration functions.
// Nothing is bound here yet.
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerSchemaMigration(py::module_& m) {}

}  // namespace kavil::bindings
