// GlobalPagePool, RawArrayPool and the process-wide allocation counters.
#include "annex/memory/capsules.hpp"
#include "annex/memory/groups.hpp"
#include "common/constructed_class.hpp"
#include "kavil/memory/counters.hpp"
#include "kavil/memory/page_pool.hpp"
#include "kavil/memory/raw_array_pool.hpp"

namespace kavil::bindings {

using memory::GlobalPagePool;
using memory::RawArrayPool;

namespace {
// Pairs the pool's id with its current generation; capsuleAddress treats a capsule stamped in an
// earlier generation of the same pool as released already.
CapsuleStamp stampOf(const RawArrayPool& pool) { return {pool.id(), pool.generation()}; }
}  // namespace

// Addresses reach Python only as capsules tagged by issuer kind, so a page capsule passed to
// RawArrayPool.deallocate, or a block capsule passed to deallocate_page, raises TypeError.
void registerMemoryPools(py::module_& m) {
    // The singleton is never owned, let alone destroyed, by Python.
    constructedClass<GlobalPagePool, std::unique_ptr<GlobalPagePool, py::nodelete>>(m, "GlobalPagePool")
        .def_static("instance", &GlobalPagePool::instance, py::return_value_policy::reference,
                    "Get the global page pool singleton")
        .def(
            "allocate_page",
            [](GlobalPagePool& pool) { return addressCapsule(pool.allocatePage(), CapsuleIssuer::PagePool); },
            "Allocate a huge page from the OS")
        .def(
            "deallocate_page",
            [](GlobalPagePool& pool, py::object page) {
                // The capsule is retired only after deallocatePage returns: passing it again then
                // raises TypeError, while a deallocatePage that throws leaves it usable for
                // another try.
                releaseCapsule(page, CapsuleIssuer::PagePool, "page", [&](void* p) { pool.deallocatePage(p); });
            },
            py::arg("page"), "Deallocate a page back to the OS")
        .def("pages_allocated", &GlobalPagePool::pagesAllocated, "Number of pages currently allocated")
        .def("hugetlb_pages_allocated", &GlobalPagePool::hugetlbPagesAllocated, "Number of huge TLB pages allocated")
        .def_property_readonly("page_size", &GlobalPagePool::pageSize, "Size of each page in bytes");

    // The default initial size of 67108864 bytes is 64 × 1024 × 1024.
    constructedClass<RawArrayPool>(m, "RawArrayPool")
        .def(py::init<uint64_t, bool>(), py::arg("initial_bytes") = uint64_t{67108864},
             py::arg("use_hugepages") = false, "Create a RawArrayPool with the given initial size")
        .def(
            "allocate",
            [](RawArrayPool& pool, uint64_t bytes) {
                // The stamp is taken at allocation, so each block capsule records which pool and
                // which reset generation gave it out; a null block comes back as None.
                return addressCapsule(pool.allocate(bytes), CapsuleIssuer::RawArrayPool, stampOf(pool));
            },
            py::arg("bytes"), "Allocate memory from the pool")
        .def(
            "deallocate",
            [](RawArrayPool& pool, py::object ptr, uint64_t bytes) {
                // A block of this pool from before its last reset was released by it.
                const CapsuleStamp current = stampOf(pool);
                // After pool.reset the generation in `current` no longer matches older capsules,
                // so they raise TypeError and never reach pool.deallocate; `bytes` goes to
                // pool.deallocate as given.
                releaseCapsule(
                    ptr, CapsuleIssuer::RawArrayPool, "ptr", [&](void* p) { pool.deallocate(p, bytes); }, &current);
            },
            py::arg("ptr"), py::arg("bytes"), "Deallocate memory back to the pool")
        .def_property_readonly("total_allocated", &RawArrayPool::totalAllocated, "Total bytes allocated")
        .def_property_readonly("peak_utilization", &RawArrayPool::peakUtilization, "Peak bytes used")
        .def("reset", &RawArrayPool::reset, "Reset the pool, freeing all allocations");
}

// Module-level functions bound straight to the memory library's process-wide counters;
// track_alloc_event and track_free_event let Python code add its own events to the same totals
// that reset_global_memory_stats clears.
void registerAllocationCounters(py::module_& m) {
    m.def("get_global_allocation_count", &memory::getGlobalAllocationCount, "Total number of tracked allocations");
    m.def("get_global_deallocation_count", &memory::getGlobalDeallocationCount,
          "Total number of tracked deallocations");
    m.def("get_global_current_bytes", &memory::getGlobalCurrentBytes, "Currently allocated bytes");
    m.def("get_global_peak_bytes", &memory::getGlobalPeakBytes, "Peak allocated bytes");
    m.def("track_alloc_event", &memory::trackAllocEvent, py::arg("bytes"), "Record an allocation event");
    m.def("track_free_event", &memory::trackFreeEvent, py::arg("bytes"), "Record a deallocation event");
    m.def("reset_global_memory_stats", &memory::resetGlobalMemoryStats, "Reset all global memory tracking statistics");
    m.def("get_slab_allocator_diagnostic_count", &memory::getSlabAllocatorDiagnosticCount,
          "Get slab allocator diagnostic count");
}

}  // namespace kavil::bindings
