// Hardware profile: processor count, NUMA nodes from sysfs, placeholders for
// the memory and GPU probes, and the resource plan built on them.
#include "kavil/persistence/strategies/hardware_profile.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "kavil/persistence/strategies/distance_tiles.hpp"

namespace kavil::persistence {

namespace {

// The probe structs carry status as an int32_t, so the ProbeStatus values are kept here already
// converted for direct comparison and assignment.
constexpr int32_t kAvailable = static_cast<int32_t>(ProbeStatus::AVAILABLE);
constexpr int32_t kUnavailable = static_cast<int32_t>(ProbeStatus::UNAVAILABLE);
constexpr int32_t kFailed = static_cast<int32_t>(ProbeStatus::FAILED);

// std::thread::hardware_concurrency returns 0 when the count cannot be determined; that case is
// reported as 1, so thread and CPU counts built on this are never zero.
uint64_t hardwareThreads() {
    const unsigned t = std::thread::hardware_concurrency();
    return t == 0 ? 1 : t;
}

// Matches exactly the six ASCII whitespace characters, independent of the current locale, unlike
// std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Wall-clock milliseconds since the epoch, taken through 100 ns ticks: 12,345,678 ticks divide by
// 10000 to 1234 ms. A clock reading before the epoch gives 0 rather than wrapping in the unsigned
// result.
uint64_t nowMillis() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // 100 ns
    const int64_t ticks =
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks) / 10000;
}

}  // namespace

// Strips leading and trailing isSpace characters, so " 12\n" becomes "12"; a view holding only
// spaces gives an empty string.
std::string trimSpaces(std::string_view text) {
    size_t a = 0, b = text.size();
    while (a < b && isSpace(text[a])) ++a;
    while (b > a && isSpace(text[b - 1])) --b;
    return std::string(text.substr(a, b - a));
}

// Accepts only decimal digits after trimming, with no sign: " 42 " gives 42, while "", "+5", "4 2"
// and any value above 2^64-1 return false. On failure *value is left untouched because digits
// accumulate in a local.
bool parseUnsigned(std::string_view text, uint64_t* value) {
    const std::string t = trimSpaces(text);
    if (t.empty()) return false;
    uint64_t v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return false;
        if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
            __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
            return false;
    }
    *value = v;
    return true;
}

// Reads a sysfs-style list such as "0-3,8,2" into the sorted, duplicate-free {0,1,2,3,8}.
// Malformed tokens, reversed ranges and ranges spanning kMaxCpuRange or more values are skipped
// without error. The loop runs while start <= size so a token after the last comma is still read;
// an empty line yields one empty token that parses to nothing.
std::vector<uint64_t> parseCpuList(std::string_view line) {
    std::vector<uint64_t> cpus;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(',', start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view token = line.substr(start, end - start);
        const size_t dash = token.find('-');
        uint64_t lo = 0, hi = 0;
        if (dash != std::string_view::npos) {
            if (parseUnsigned(token.substr(0, dash), &lo) && parseUnsigned(token.substr(dash + 1), &hi) &&
                hi >= lo && hi - lo < kMaxCpuRange) {
                // Counted, so a range ending at the largest value terminates.
                for (uint64_t k = 0; k <= hi - lo; ++k) cpus.push_back(lo + k);
            }
        } else if (parseUnsigned(token, &lo)) {
            cpus.push_back(lo);
        }
        // When end is the line's size this moves start one past it, which ends the loop.
        start = end + 1;
    }
    // Sorting then std::unique removes repeats such as "1,1" or overlapping ranges like "0-2,1-3".
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

// Returns the MemTotal of a node meminfo file in bytes, or 0 when the file is missing, has no such
// field or holds no readable number. A line like "Node 0 MemTotal:  16384 kB" gives 16384 * 1024 =
// 16,777,216. Only the first line containing the field is used.
uint64_t readNodeMemTotal(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return 0;
    static constexpr std::string_view kField = "MemTotal:";
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(kField);
        if (at == std::string::npos) continue;
        size_t p = at + kField.size();
        while (p < line.size() && isSpace(line[p])) ++p;
        size_t q = p;
        while (q < line.size() && line[q] >= '0' && line[q] <= '9') ++q;
        uint64_t kb = 0;
        if (!parseUnsigned(std::string_view(line).substr(p, q - p), &kb)) return 0;
        // Values of 2^54 kB or more would overflow 64 bits when multiplied by 1024, so they give 0
        // instead.
        if (kb >= (uint64_t{1} << 54)) return 0;
        return kb * 1024;
    }
    return 0;
}

// Reports logical CPUs and physical cores both as the hardware thread count, with an unknown
// vendor; the status is always available.
CpuProbe probeCpu() {
    CpuProbe p;
    p.status = kAvailable;
    p.logical_cpus = p.physical_cores = hardwareThreads();
    p.vendor = "unknown";
    return p;
}

// Always reports unavailable with a message and leaves bytes at its default.
MemoryProbe probeMemory() {
    MemoryProbe p;
    p.status = kUnavailable;
    p.message = "memory probe not implemented on this platform";
    return p;
}

NumaProbe probeNumaNodes() { return probeNumaNodes("/sys/devices/system/node"); }

// Each directory entry named "node" followed by digits, such as node0 or node12, becomes one node;
// "node", "nodeX" and non-directories are skipped. A node's cpulist and meminfo files are
// optional: when absent its cpus stay empty and its memory is 0.
NumaProbe probeNumaNodes(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    NumaProbe probe;
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        probe.status = kUnavailable;
        probe.message = "numa node sysfs missing";
        return probe;
    }
    bool scan_failed = false;
    fs::directory_iterator it(root, ec);
    if (ec) scan_failed = true;
    // An error on opening or advancing the iterator stops the scan; nodes read before it are kept.
    for (const fs::directory_iterator end; !scan_failed && it != end;) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        std::error_code type_ec;
        uint64_t id = 0;
        if (entry.is_directory(type_ec) && name.size() > 4 && name.compare(0, 4, "node") == 0 &&
            parseUnsigned(std::string_view(name).substr(4), &id)) {
            NumaNode node;
            node.id = id;
            std::ifstream cpulist(entry.path() / "cpulist");
            std::string first;
            if (cpulist && std::getline(cpulist, first)) node.cpus = parseCpuList(first);
            node.memory_bytes = readNodeMemTotal(entry.path() / "meminfo");
            probe.nodes.push_back(std::move(node));
        }
        it.increment(ec);
        if (ec) scan_failed = true;
    }
    // A failed scan counts as failed only when it found nothing; otherwise the partial list is
    // returned as available.
    if (scan_failed && probe.nodes.empty()) {
        probe.status = kFailed;
        probe.message = "numa node sysfs iteration failed";
        return probe;
    }
    if (probe.nodes.empty()) {
        probe.status = kUnavailable;
        probe.message = "no NUMA node entries detected";
        return probe;
    }
    // Directory order is unspecified, so nodes are sorted by numeric id, placing node2 before
    // node10.
    std::sort(probe.nodes.begin(), probe.nodes.end(),
              [](const NumaNode& a, const NumaNode& b) { return a.id < b.id; });
    probe.status = kAvailable;
    return probe;
}

// Runs the CPU, memory and NUMA probes and copies their fields into one profile stamped with the
// capture time. problems collects "area:message" strings for probes that did not succeed; for NUMA
// and GPU only a failed status is listed, so a machine without NUMA sysfs adds no problem.
HardwareProfile hardwareProfile() {
    HardwareProfile h;
    h.captured_at_ms = nowMillis();

    CpuProbe cpu = probeCpu();
    h.cpu_status = cpu.status;
    h.logical_cpus = cpu.logical_cpus;
    h.physical_cores = cpu.physical_cores;
    h.cpu_vendor = std::move(cpu.vendor);
    h.cpu_message = std::move(cpu.message);

    MemoryProbe total = probeMemory();
    h.total_memory_status = total.status;
    h.total_memory_bytes = total.bytes;
    h.total_memory_message = std::move(total.message);
    // The same probe runs a second time to fill the available-memory fields separately from the
    // total.
    MemoryProbe available = probeMemory();
    h.available_memory_status = available.status;
    h.available_memory_bytes = available.bytes;
    h.available_memory_message = std::move(available.message);

    NumaProbe numa = probeNumaNodes();
    h.numa_status = numa.status;
    h.numa_nodes = std::move(numa.nodes);
    h.numa_message = std::move(numa.message);

    h.gpu_status = kUnavailable;
    h.gpu_message = "cuda runtime not compiled";

    if (h.cpu_status != kAvailable) h.problems.push_back("cpu:" + h.cpu_message);
    if (h.total_memory_status != kAvailable) h.problems.push_back("total_memory:" + h.total_memory_message);
    if (h.available_memory_status != kAvailable)
        h.problems.push_back("available_memory:" + h.available_memory_message);
    if (h.numa_status == kFailed) h.problems.push_back("numa:" + h.numa_message);
    if (h.gpu_status == kFailed) h.problems.push_back("gpu:" + h.gpu_message);
    return h;
}

bool hasUsableGpu(const HardwareProfile& profile) {
    return profile.gpu_status == kAvailable && !profile.gpus.empty();
}

// Sets the GPU share only when a GPU is usable; otherwise the plan keeps its defaults. The share
// is first-GPU memory over host plus GPU memory, in GiB: 8 GiB of GPU memory with 24 GiB of host
// memory gives 8 / 32 = 0.25. Unknown or zero host memory gives 0.5. Only the first entry of gpus
// is considered.
void applyGpuShare(const HardwareProfile& profile, ResourcePlan& plan) {
    if (!hasUsableGpu(profile)) return;
    constexpr double kGiB = 1073741824.0;
    const double g = static_cast<double>(profile.gpus.front().memory_bytes) / kGiB;
    if (profile.total_memory_status != kAvailable) {
        plan.gpu_memory_fraction = 0.5;
    } else {
        const double t = static_cast<double>(profile.total_memory_bytes) / kGiB;
        plan.gpu_memory_fraction = t > 0.0 ? g / (t + g) : 0.5;
    }
    // A GPU is preferred only when it has more than 2 GiB.
    plan.gpu_preferred = g > 2.0;
}

// The tile size and a thread count clamped to int32_t are always set; only a positive budget
// triggers a full hardware capture for the GPU share.
ResourcePlan planResources(uint64_t /*n*/, uint64_t /*dim*/, double budget) {
    ResourcePlan plan;
    plan.tile_size = distanceTileSize();
    plan.threads = static_cast<int32_t>(std::min<uint64_t>(hardwareThreads(), std::numeric_limits<int32_t>::max()));
    if (budget > 0.0) {
        try {
            // Working on a copy keeps plan unchanged if the capture throws partway through.
            ResourcePlan with_gpu = plan;
            applyGpuShare(hardwareProfile(), with_gpu);
            plan = with_gpu;
        } catch (...) {
            // A failed capture leaves the CPU-only plan.
        }
    }
    return plan;
}

}  // namespace kavil::persistence
