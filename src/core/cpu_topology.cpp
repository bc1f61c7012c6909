/*
 * Builds a flat CPU topology from the hardware thread count and answers lookups on it.
 * detectCpuTopology reports one package and one NUMA node, with each logical CPU its own core. The
 * lookups fall back to the CPU id itself for the core, or to node 0, when an id lies outside a
 * map. The pinning and current-CPU calls do nothing and report 0.
 */
#include "kavil/core/cpu_topology.hpp"

#include <limits>
#include <thread>

namespace kavil::core {

namespace {

// The sign check comes first, so that the cast to uint64_t cannot turn a negative id into a huge
// in-range one.
bool inMap(const std::vector<int32_t>& map, int32_t id) { return id >= 0 && static_cast<uint64_t>(id) < map.size(); }

}  // namespace

int32_t CpuTopology::coreOf(int32_t cpu) const { return inMap(cpu_to_core, cpu) ? cpu_to_core[cpu] : cpu; }

int32_t CpuTopology::numaNodeOf(int32_t cpu) const { return inMap(cpu_to_numa, cpu) ? cpu_to_numa[cpu] : 0; }

int32_t CpuTopology::packageOf(int32_t cpu) const {
    // With several NUMA nodes the package is taken to be the node.
    if (numa_nodes > 1) return inMap(cpu_to_numa, cpu) ? cpu_to_numa[cpu] : 0;
    return 0;
}

bool CpuTopology::sameCoreAs(int32_t a, int32_t b) const { return coreOf(a) == coreOf(b); }

bool CpuTopology::sameNumaAs(int32_t a, int32_t b) const { return numaNodeOf(a) == numaNodeOf(b); }

CpuTopology detectCpuTopology() {
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown; then both maps stay empty and
    // every lookup takes its fallback.
    const int32_t threads = hw > static_cast<unsigned>(std::numeric_limits<int32_t>::max())
                                ? std::numeric_limits<int32_t>::max()
                                : static_cast<int32_t>(hw);
    CpuTopology t;
    t.num_packages = 1;
    t.num_cores = threads;
    t.num_threads = threads;
    t.numa_nodes = 1;
    t.cpu_to_core.reserve(static_cast<size_t>(threads));
    for (int32_t i = 0; i < threads; ++i) t.cpu_to_core.push_back(i);
    return t;
}

void pinCurrentThreadToCore(int32_t) {}
void pinCurrentThreadToPackage(int32_t) {}
void pinCurrentThreadToNumaNode(int32_t) {}
int32_t getCurrentCpu() { return 0; }
int32_t getCurrentNumaNode() { return 0; }

}  // namespace kavil::core
