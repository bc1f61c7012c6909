#pragma once
// A snapshot of the machine (processors, memory, NUMA nodes, GPUs), each probe
// with a status and a message, and the resource plan of the blocked strategy.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavil::persistence {

enum class ProbeStatus : int32_t { AVAILABLE = 0, UNAVAILABLE = 1, FAILED = 2 };

struct NumaNode {
    uint64_t id = 0;
    std::vector<uint64_t> cpus;  // ascending, without repetition
    uint64_t memory_bytes = 0;
};

struct GpuDevice {
    std::string name;
    uint64_t memory_bytes = 0;
};

struct HardwareProfile {
    uint64_t captured_at_ms = 0;
    int32_t cpu_status = 1;
    uint64_t logical_cpus = 0;
    uint64_t physical_cores = 0;
    std::string cpu_vendor;
    std::string cpu_message;
    int32_t total_memory_status = 1;
    uint64_t total_memory_bytes = 0;
    std::string total_memory_message;
    int32_t available_memory_status = 1;
    uint64_t available_memory_bytes = 0;
    std::string available_memory_message;
    int32_t numa_status = 1;
    std::vector<NumaNode> numa_nodes;  // ascending by id
    std::string numa_message;
    int32_t gpu_status = 1;
    std::vector<GpuDevice> gpus;
    std::string gpu_message;
    std::vector<std::string> problems;
};

struct ResourcePlan {
    double gpu_memory_fraction = 0.0;
    bool gpu_preferred = false;
    uint64_t tile_size = 0;
    int32_t threads = 1;
};

struct CpuProbe {
    int32_t status = 1;
    uint64_t logical_cpus = 0;
    uint64_t physical_cores = 0;
    std::string vendor;
    std::string message;
};

struct MemoryProbe {
    int32_t status = 1;
    uint64_t bytes = 0;
    std::string message;
};

struct NumaProbe {
    int32_t status = 1;
    std::vector<NumaNode> nodes;
    std::string message;
};

HardwareProfile hardwareProfile();

// The point count and dimension are not read.  A positive budget captures a
// profile and gives a usable GPU its share; any failure there leaves the
// CPU-only plan.
ResourcePlan planResources(uint64_t n, uint64_t dim, double budget);
// The GPU share of a plan for a given profile (no probe runs).
void applyGpuShare(const HardwareProfile& profile, ResourcePlan& plan);
bool hasUsableGpu(const HardwareProfile& profile);

CpuProbe probeCpu();
MemoryProbe probeMemory();
NumaProbe probeNumaNodes();
// The same scan over another directory laid out like the node directory of sysfs.
NumaProbe probeNumaNodes(const std::filesystem::path& root);

// MemTotal of a node's meminfo file in bytes; 0 when absent, unreadable or
// too large (2^54 kB or more).
uint64_t readNodeMemTotal(const std::filesystem::path& path);

// Longest range "a-b" that parseCpuList expands; a longer one is skipped as invalid.
inline constexpr uint64_t kMaxCpuRange = 65536;
// Comma-separated numbers and ranges "a-b"; invalid entries are skipped.
// Ascending, without repetition.
std::vector<uint64_t> parseCpuList(std::string_view line);
// Decimal digits only after trimming; false on empty text, another character
// or 64-bit overflow.
bool parseUnsigned(std::string_view text, uint64_t* value);
std::string trimSpaces(std::string_view text);

}  // namespace kavil::persistence
