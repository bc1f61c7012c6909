// memory submodule: registration order of its groups.
#include "annex/memory/groups.hpp"

namespace kavil::bindings {

void registerMemory(py::module_& m) {
    registerSizeClass(m);
    registerMemoryPools(m);
    registerAllocators(m);
    registerAllocationCounters(m);
    registerOverheadEstimate(m);
}

}  // namespace kavil::bindings
