#pragma once
// Groups of the memory submodule; registerMemory runs them in this order,
// since the classes of the pools and of the allocators interleave.
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerSizeClass(py::module_& m);           // SizeClass
void registerMemoryPools(py::module_& m);         // GlobalPagePool, RawArrayPool
void registerAllocators(py::module_& m);          // NumaAwareAllocator, SizeClassAllocator
void registerAllocationCounters(py::module_& m);  // get_global_* ... get_slab_allocator_diagnostic_count
void registerOverheadEstimate(py::module_& m);    // estimate_memory_overhead

}  // namespace kavil::bindings
