#pragma once
// A description of the machine's logical CPUs and the thread-placement calls.
// Detection gives a flat topology (one package, one NUMA node, one core per
// logical CPU); the pinning calls accept their argument and change nothing.
#include <cstdint>
#include <vector>

namespace kavil::core {

struct CpuTopology {
    int32_t num_packages = 0;
    int32_t num_cores = 0;
    int32_t num_threads = 0;
    int32_t numa_nodes = 1;
    std::vector<int32_t> cpu_to_numa;  // NUMA node of logical CPU i
    std::vector<int32_t> cpu_to_core;  // physical core of logical CPU i

    // Ids outside a map fall back: a core is its own id, a NUMA node is 0.
    int32_t coreOf(int32_t cpu) const;
    int32_t numaNodeOf(int32_t cpu) const;
    int32_t packageOf(int32_t cpu) const;
    bool sameCoreAs(int32_t a, int32_t b) const;
    bool sameNumaAs(int32_t a, int32_t b) const;
};

CpuTopology detectCpuTopology();

void pinCurrentThreadToCore(int32_t cpu_id);
void pinCurrentThreadToPackage(int32_t package_id);
void pinCurrentThreadToNumaNode(int32_t numa_node);
int32_t getCurrentCpu();
int32_t getCurrentNumaNode();

}  // namespace kavil::core
