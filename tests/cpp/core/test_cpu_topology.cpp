/*
 * Checks CpuTopology's lookups on hand-filled CPU maps, including what they return for CPUs
 * outside the maps. Also checks that detectCpuTopology reports one package, one NUMA node and one
 * core per hardware thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kavil/core/cpu_topology.hpp"

using kavil::core::CpuTopology;

// Lookups on filled maps, which Python cannot set: two NUMA nodes, two
// hyper-threads per core.
TEST(CpuTopology, LookupsFollowTheMapsAndFallBackOutsideThem) {
    CpuTopology t;
    t.numa_nodes = 2;
    t.cpu_to_numa = {0, 0, 1, 1};
    t.cpu_to_core = {0, 0, 1, 1};
    EXPECT_EQ(t.coreOf(1), 0);
    EXPECT_EQ(t.coreOf(3), 1);
    // CPUs 4 and -7 lie outside cpu_to_core, so coreOf hands back the CPU number itself.
    EXPECT_EQ(t.coreOf(4), 4);
    EXPECT_EQ(t.coreOf(-7), -7);
    EXPECT_EQ(t.numaNodeOf(2), 1);
    EXPECT_EQ(t.numaNodeOf(9), 0);
    EXPECT_EQ(t.packageOf(3), 1);
    EXPECT_EQ(t.packageOf(-1), 0);
    EXPECT_TRUE(t.sameCoreAs(0, 1));
    EXPECT_FALSE(t.sameCoreAs(1, 2));
    // Both CPUs fall outside the map and fall back to their own numbers, 4 and 5, which differ.
    EXPECT_FALSE(t.sameCoreAs(4, 5));
    EXPECT_TRUE(t.sameCoreAs(5, 5));
    EXPECT_TRUE(t.sameNumaAs(2, 3));
    EXPECT_FALSE(t.sameNumaAs(1, 2));
    // CPU 100 is outside cpu_to_numa and falls back to node 0, the node of CPU 0.
    EXPECT_TRUE(t.sameNumaAs(0, 100));
    // With one NUMA node the package is always 0, whatever the map says.
    t.numa_nodes = 1;
    EXPECT_EQ(t.packageOf(3), 0);
}

TEST(CpuTopology, DetectionIsFlat) {
    const CpuTopology t = kavil::core::detectCpuTopology();
    const int32_t n = static_cast<int32_t>(std::thread::hardware_concurrency());
    EXPECT_EQ(t.num_packages, 1);
    EXPECT_EQ(t.num_threads, n);
    EXPECT_EQ(t.num_cores, n);
    EXPECT_EQ(t.numa_nodes, 1);
    EXPECT_TRUE(t.cpu_to_numa.empty());
    ASSERT_EQ(t.cpu_to_core.size(), static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(t.cpu_to_core[static_cast<size_t>(i)], i);
}
