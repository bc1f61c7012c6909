// kavil_annex.threading: CPU topology record and thread-placement calls.
#include <string>

#include "annex/registrations.hpp"
#include "common/constructed_class.hpp"
#include "kavil/core/cpu_topology.hpp"

namespace kavil::bindings {

// Fills the threading module with a read-only topology record and with free functions that query
// or move the calling thread.
void registerThreading(py::module_& m) {
    using core::CpuTopology;
    // Unlike the read-write records elsewhere, the fields are def_readonly, so Python can read the
    // counts but cannot assign them; the no-argument constructor gives a default-constructed
    // record.
    constructedClass<CpuTopology>(m, "CpuTopology")
        .def(py::init<>())
        .def_readonly("num_packages", &CpuTopology::num_packages)
        .def_readonly("num_cores", &CpuTopology::num_cores)
        .def_readonly("num_threads", &CpuTopology::num_threads)
        .def_readonly("numa_nodes", &CpuTopology::numa_nodes)
        .def("package_of", &CpuTopology::packageOf, py::arg("cpu_id"),
             "Return the package (socket) ID for a logical CPU")
        .def("numa_node_of", &CpuTopology::numaNodeOf, py::arg("cpu_id"), "Return the NUMA node for a logical CPU")
        .def("core_of", &CpuTopology::coreOf, py::arg("cpu_id"), "Return the physical core for a logical CPU")
        .def("same_core_as", &CpuTopology::sameCoreAs, py::arg("a"), py::arg("b"),
             "Return True if two logical CPUs share a physical core")
        .def("same_numa_as", &CpuTopology::sameNumaAs, py::arg("a"), py::arg("b"),
             "Return True if two logical CPUs share a NUMA node")
        .def("__repr__", [](const CpuTopology& t) {
            // For example, 1 package, 8 cores, 16 threads and 1 NUMA node print as
            // CpuTopology(packages=1, cores=8, threads=16, numa_nodes=1).
            return "CpuTopology(packages=" + std::to_string(t.num_packages) +
                   ", cores=" + std::to_string(t.num_cores) + ", threads=" + std::to_string(t.num_threads) +
                   ", numa_nodes=" + std::to_string(t.numa_nodes) + ")";
        });

    m.def("detect_cpu_topology", &core::detectCpuTopology, "Detect the system CPU topology");
    // The pinning calls act on the thread that runs the Python call. No GIL release is added to
    // these bindings, so that thread holds the GIL while it pins itself.
    m.def("pin_current_thread_to_core", &core::pinCurrentThreadToCore, py::arg("cpu_id"),
          "Pin the calling thread to a specific CPU core");
    m.def("pin_current_thread_to_package", &core::pinCurrentThreadToPackage, py::arg("package_id"),
          "Pin the calling thread to a specific CPU package/socket");
    m.def("pin_current_thread_to_numa_node", &core::pinCurrentThreadToNumaNode, py::arg("numa_node"),
          "Pin the calling thread to a specific NUMA node");
    m.def("get_current_cpu", &core::getCurrentCpu, "Return the logical CPU ID of the calling thread");
    m.def("get_current_numa_node", &core::getCurrentNumaNode, "Return the NUMA node of the calling thread");
}

}  // namespace kavil::bindings
