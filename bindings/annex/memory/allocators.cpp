// SizeClass, NumaAwareAllocator, SizeClassAllocator and the slab overhead estimate.
#include "annex/memory/capsules.hpp"
#include "annex/memory/groups.hpp"
#include "common/constructed_class.hpp"
#include "kavil/memory/allocators.hpp"

namespace kavil::bindings {

using memory::NumaAwareAllocator;
using memory::SizeClass;
using memory::SizeClassAllocator;

// export_values also places each size class name, such as TINY16, directly on the module beside
// the enum.
void registerSizeClass(py::module_& m) {
    py::enum_<SizeClass>(m, "SizeClass")
        .value("TINY16", SizeClass::TINY16)
        .value("TINY32", SizeClass::TINY32)
        .value("TINY64", SizeClass::TINY64)
        .value("TINY128", SizeClass::TINY128)
        .value("TINY256", SizeClass::TINY256)
        .value("SMALL512", SizeClass::SMALL512)
        .value("SMALL1024", SizeClass::SMALL1024)
        .value("SMALL2048", SizeClass::SMALL2048)
        .value("SMALL4096", SizeClass::SMALL4096)
        .value("MEDIUM8192", SizeClass::MEDIUM8192)
        .value("MEDIUM16384", SizeClass::MEDIUM16384)
        .value("MEDIUM32768", SizeClass::MEDIUM32768)
        .value("LARGE65536", SizeClass::LARGE65536)
        .value("LARGE131072", SizeClass::LARGE131072)
        .value("HUGE262144", SizeClass::HUGE262144)
        .export_values();
}

// Both allocators hand Python a capsule holding a raw address tagged with its issuer, and take it
// back in deallocate together with a byte count the caller supplies.
void registerAllocators(py::module_& m) {
    // preferred_node defaults to -1 and can be changed later through the preferred_node property.
    constructedClass<NumaAwareAllocator>(m, "NumaAwareAllocator")
        .def(py::init<int32_t>(), py::arg("preferred_node") = -1,
             "Create a NUMA-aware allocator, optionally pinned to a node")
        .def(
            "allocate",
            [](NumaAwareAllocator& allocator, uint64_t bytes, uint64_t alignment) {
                // A null allocation becomes None instead of a capsule, and the capsule is made
                // without a destructor, so dropping it frees nothing; memory goes back only
                // through deallocate.
                return addressCapsule(allocator.allocate(bytes, alignment), CapsuleIssuer::NumaAllocator);
            },
            py::arg("bytes"), py::arg("alignment") = uint64_t{64},
            "Allocate aligned memory, preferring the configured NUMA node")
        .def(
            "deallocate",
            [](NumaAwareAllocator& allocator, py::object ptr, uint64_t bytes) {
                // releaseCapsule receives the deallocate call as a callback on the raw address,
                // with bytes captured by reference from this call.
                releaseCapsule(ptr, CapsuleIssuer::NumaAllocator, "ptr",
                               [&](void* p) { allocator.deallocate(p, bytes); });
            },
            py::arg("ptr"), py::arg("bytes"), "Deallocate memory allocated by this allocator")
        .def_property("preferred_node", &NumaAwareAllocator::preferredNode, &NumaAwareAllocator::setPreferredNode,
                      "Get or set the preferred NUMA node");

    // Unlike the NUMA allocator, allocate takes no alignment, and its capsules carry the
    // SizeClassAllocator issuer.
    constructedClass<SizeClassAllocator>(m, "SizeClassAllocator")
        .def(py::init<>(), "Create a size-class allocator")
        .def(
            "allocate",
            [](SizeClassAllocator& allocator, uint64_t bytes) {
                // Same None-on-null and no-destructor behaviour as above; the distinct issuer tag
                // keeps capsules from the two allocators apart.
                return addressCapsule(allocator.allocate(bytes), CapsuleIssuer::SizeClassAllocator);
            },
            py::arg("bytes"), "Allocate memory from the best-fit size class")
        .def(
            "deallocate",
            [](SizeClassAllocator& allocator, py::object ptr, uint64_t bytes) {
                // As for the NUMA allocator, bytes is captured by reference and handed to
                // deallocate together with the address.
                releaseCapsule(ptr, CapsuleIssuer::SizeClassAllocator, "ptr",
                               [&](void* p) { allocator.deallocate(p, bytes); });
            },
            py::arg("ptr"), py::arg("bytes"), "Deallocate memory back to its size class pool")
        .def("total_allocated", &SizeClassAllocator::totalAllocated, "Total bytes allocated across all size classes")
        .def("get_size_class", &SizeClassAllocator::getSizeClass, py::arg("bytes"),
             "Get the size class for a given byte count");
}

// Binds estimateMemoryOverhead directly, so its argument and return conversions are pybind11's
// defaults; an omitted slab_capacity becomes 256.
void registerOverheadEstimate(py::module_& m) {
    m.def("estimate_memory_overhead", &memory::estimateMemoryOverhead, py::arg("object_count"),
          py::arg("object_size"), py::arg("slab_capacity") = uint64_t{256},
          "Estimate memory overhead for a given number of objects");
}

}  // namespace kavil::bindings
