// Hardware probes and their parsers (over made-up sysfs trees too), and the resource plan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kavil/persistence/strategies/hardware_profile.hpp"

using namespace kavil::persistence;
namespace fs = std::filesystem;

namespace {

// One table row: the text handed to parseCpuList and the CPU numbers it must yield. Every expected
// list in the table is ascending and free of repeats, whatever order or duplication the text has.
struct CpuListCase {
    std::string line;
    std::vector<uint64_t> cpus;
};

class CpuList : public ::testing::TestWithParam<CpuListCase> {};

// The comparison is on whole vectors, so order and multiplicity count as well as membership.
TEST_P(CpuList, Parses) { EXPECT_EQ(parseCpuList(GetParam().line), GetParam().cpus); }

// Traces from the rows: in "0-3,8,10-9, 5" the reversed range 10-9 is dropped while its neighbours
// stay, and 5 moves ahead of 8. In "a,2,-1,4-,-5,1-x,3" each malformed token is skipped on its
// own, leaving {2, 3}. Spaces, tabs and newlines around numbers and dashes are ignored, and empty
// tokens between commas add nothing. "1-65537" spans 65537 numbers, one more than the cap, so only
// the 4 survives.
INSTANTIATE_TEST_SUITE_P(
    Table, CpuList,
    ::testing::Values(CpuListCase{"0-3,8,10-9, 5", {0, 1, 2, 3, 5, 8}}, CpuListCase{"", {}},
                      CpuListCase{"7", {7}}, CpuListCase{"3,1,3,2-3", {1, 2, 3}},
                      CpuListCase{"a,2,-1,4-,-5,1-x,3", {2, 3}}, CpuListCase{" 4 - 6 ,\t9\n", {4, 5, 6, 9}},
                      CpuListCase{"5-5", {5}}, CpuListCase{"0,,1,", {0, 1}},
                      // A range ending at the largest value ends.
                      CpuListCase{"18446744073709551614-18446744073709551615",
                                  {18446744073709551614ull, 18446744073709551615ull}},
                      // Ranges longer than the cap are invalid entries.
                      CpuListCase{"0-18446744073709551615,2", {2}}, CpuListCase{"1-65537,4", {4}}));

// The upper bound is inclusive, so "0-65535" gives 65536 entries. This pins kMaxCpuRange to 65536
// and sits one step below the refused "1-65537" row.
TEST(CpuList, RangeAtTheCapIsExpanded) {
    const auto cpus = parseCpuList("0-65535");
    ASSERT_EQ(cpus.size(), kMaxCpuRange);
    EXPECT_EQ(cpus.back(), 65535u);
}

// Input text, whether parseUnsigned must accept it, and the value expected on success.
struct UnsignedCase {
    std::string text;
    bool ok;
    uint64_t value;
};

class Unsigned : public ::testing::TestWithParam<UnsignedCase> {};

TEST_P(Unsigned, Parses) {
    // The sentinel 12345 starts v. The value is checked only on success, so nothing here
    // constrains what a failing parse leaves in v.
    uint64_t v = 12345;
    EXPECT_EQ(parseUnsigned(GetParam().text, &v), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(v, GetParam().value);
    }
}

// Accepted: surrounding whitespace, leading zeros ("007" is 7) and 2^64 - 1. Rejected: 2^64 and
// longer numbers (overflow), any sign, embedded letters or spaces, and empty or whitespace-only
// text.
INSTANTIATE_TEST_SUITE_P(Table, Unsigned,
                         ::testing::Values(UnsignedCase{"  42 ", true, 42}, UnsignedCase{"0", true, 0},
                                           UnsignedCase{"007", true, 7},
                                           UnsignedCase{"18446744073709551615", true, 18446744073709551615ull},
                                           UnsignedCase{"18446744073709551616", false, 0},
                                           UnsignedCase{"123456789012345678901", false, 0},
                                           UnsignedCase{"4a2", false, 0}, UnsignedCase{"", false, 0},
                                           UnsignedCase{" \t\n", false, 0}, UnsignedCase{"+1", false, 0},
                                           UnsignedCase{"-1", false, 0}, UnsignedCase{"1 2", false, 0}));

TEST(Probes, TrimSpaces) {
    // Space, tab, newline, carriage return, vertical tab and form feed are all stripped from both
    // ends, but the inner space of "a b" is kept.
    EXPECT_EQ(trimSpaces("  a b\t\n"), "a b");
    EXPECT_EQ(trimSpaces(" \r\v\f "), "");
    EXPECT_EQ(trimSpaces("x"), "x");
}

// A temporary directory removed with everything in it.
class TempTree {
public:
    // The name joins the process id with a per-process counter. Several trees in one test, or
    // tests in parallel processes, then get distinct directories.
    TempTree() {
        root_ = fs::temp_directory_path() / ("kavil_hw_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        fs::create_directories(root_);
    }
    // The error_code overload of remove_all keeps a failed cleanup from throwing out of the
    // destructor.
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // Parent directories are created first, so a nested relative path such as "node10/cpulist" can
    // be written into an empty tree.
    void write(const fs::path& rel, const std::string& text) const {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << text;
    }

private:
    // One counter is shared by every TempTree in the process; each construction takes the next
    // value.
    static inline int counter_ = 0;
    fs::path root_;
};

// Only the first MemTotal line is used (16314948, not 5), and its kB value is multiplied by 1024.
// A file with no MemTotal line, an empty file and a missing file all give 0.
TEST(Probes, ReadNodeMemTotal) {
    TempTree t;
    t.write("a", "Node 0 MemFree:  10 kB\nNode 0 MemTotal:       16314948 kB\nNode 0 MemTotal: 5 kB\n");
    EXPECT_EQ(readNodeMemTotal(t.root() / "a"), 16314948ull * 1024);
    t.write("b", "Node 1 MemUsed: 3 kB\n");
    EXPECT_EQ(readNodeMemTotal(t.root() / "b"), 0u);
    // (2^54 - 1) kB is 2^64 - 1024 bytes and still fits in 64 bits. 2^54 kB would be exactly 2^64,
    // so that row and the longer number both collapse to 0.
    t.write("c", "Node 0 MemTotal: 18014398509481983 kB\n");  // 2^54 - 1
    EXPECT_EQ(readNodeMemTotal(t.root() / "c"), 18014398509481983ull * 1024);
    t.write("d", "Node 0 MemTotal: 18014398509481984 kB\n");  // 2^54
    EXPECT_EQ(readNodeMemTotal(t.root() / "d"), 0u);
    t.write("e", "Node 0 MemTotal: 99999999999999999999999 kB\n");
    EXPECT_EQ(readNodeMemTotal(t.root() / "e"), 0u);
    t.write("f", "");
    EXPECT_EQ(readNodeMemTotal(t.root() / "f"), 0u);
    EXPECT_EQ(readNodeMemTotal(t.root() / "missing"), 0u);
}

// Only directories named "node" followed by digits become nodes. They come back in numeric id
// order, 2, 3, 10, not the name order "node10" < "node2". Only the first line of cpulist is
// parsed. A node directory without files still appears, with no cpus and zero memory. The file
// "node7", the bare "node", "nodeX", "cpu0" and "possible" are all skipped.
TEST(Probes, NumaScanOverAFakeTree) {
    TempTree t;
    t.write("node10/cpulist", "8-9\n");
    t.write("node10/meminfo", "Node 10 MemTotal: 2048 kB\n");
    t.write("node2/cpulist", "0-3,6\nignored-second-line\n");
    t.write("node2/meminfo", "Node 2 MemTotal: 1024 kB\n");
    fs::create_directories(t.root() / "node3");  // no files: no cpus, no memory
    fs::create_directories(t.root() / "node");   // ignored
    fs::create_directories(t.root() / "nodeX");  // ignored
    fs::create_directories(t.root() / "cpu0");   // ignored
    t.write("node7", "a file, not a directory");
    t.write("possible", "0-1\n");

    const NumaProbe p = probeNumaNodes(t.root());
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.message, "");
    ASSERT_EQ(p.nodes.size(), 3u);
    EXPECT_EQ(p.nodes[0].id, 2u);
    EXPECT_EQ(p.nodes[0].cpus, (std::vector<uint64_t>{0, 1, 2, 3, 6}));
    EXPECT_EQ(p.nodes[0].memory_bytes, 1024u * 1024);
    EXPECT_EQ(p.nodes[1].id, 3u);
    EXPECT_TRUE(p.nodes[1].cpus.empty());
    EXPECT_EQ(p.nodes[1].memory_bytes, 0u);
    EXPECT_EQ(p.nodes[2].id, 10u);
    EXPECT_EQ(p.nodes[2].cpus, (std::vector<uint64_t>{8, 9}));
    EXPECT_EQ(p.nodes[2].memory_bytes, 2048u * 1024);
}

// Three outcomes: a missing root gives status 1. A root whose only entry is the bare "node"
// directory also gives status 1, with a different message. A root that is a plain file cannot be
// iterated, giving status 2 and no nodes.
TEST(Probes, NumaScanStatuses) {
    TempTree t;
    const NumaProbe missing = probeNumaNodes(t.root() / "absent");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.message, "numa node sysfs missing");

    fs::create_directories(t.root() / "empty" / "node");
    const NumaProbe none = probeNumaNodes(t.root() / "empty");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.message, "no NUMA node entries detected");

    t.write("plainfile", "x");
    const NumaProbe failed = probeNumaNodes(t.root() / "plainfile");
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.message, "numa node sysfs iteration failed");
    EXPECT_TRUE(failed.nodes.empty());
}

// The values pin what this build reports. Logical and physical counts both equal
// hardware_concurrency, the vendor is "unknown", both memory probes return status 1 with total 0,
// and the GPU probe returns status 1 because CUDA is not compiled in. The timestamp must fall
// between one millisecond before the call and a minute after it.
TEST(Profile, SnapshotOfThisMachine) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const HardwareProfile h = hardwareProfile();
    // hardware_concurrency may return 0, so it is raised to at least 1, as the profile is expected
    // to do.
    const uint64_t threads = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_GE(h.captured_at_ms + 1, static_cast<uint64_t>(before));
    EXPECT_LE(h.captured_at_ms, static_cast<uint64_t>(before) + 60000);
    EXPECT_EQ(h.cpu_status, 0);
    EXPECT_EQ(h.logical_cpus, threads);
    EXPECT_EQ(h.physical_cores, threads);
    EXPECT_EQ(h.cpu_vendor, "unknown");
    EXPECT_EQ(h.total_memory_status, 1);
    EXPECT_EQ(h.available_memory_status, 1);
    EXPECT_EQ(h.total_memory_bytes, 0u);
    EXPECT_EQ(h.gpu_status, 1);
    EXPECT_TRUE(h.gpus.empty());
    EXPECT_EQ(h.gpu_message, "cuda runtime not compiled");
    std::vector<std::string> expected{"total_memory:memory probe not implemented on this platform",
                                      "available_memory:memory probe not implemented on this platform"};
    // Problems are "probe:message" strings. A NUMA status of 1 is not listed; only status 2 adds a
    // NUMA entry, so the list depends on this machine's sysfs.
    if (h.numa_status == 2) expected.push_back("numa:numa node sysfs iteration failed");
    EXPECT_EQ(h.problems, expected);
    const NumaProbe direct = probeNumaNodes();
    EXPECT_EQ(h.numa_status, direct.status);
    EXPECT_EQ(h.numa_message, direct.message);
}

// For each budget here (zero, negative and very large) the plan for 1000 points in 3 dimensions is
// the same: no GPU share, no GPU preference, tiles of 512 and one thread per hardware thread.
TEST(Plan, BudgetZeroTakesNoProfile) {
    for (double budget : {0.0, -1.0, 1e9}) {
        const ResourcePlan p = planResources(1000, 3, budget);
        EXPECT_EQ(p.gpu_memory_fraction, 0.0);
        EXPECT_FALSE(p.gpu_preferred);
        EXPECT_EQ(p.tile_size, 512u);
        EXPECT_EQ(p.threads, static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())));
    }
}

// A hand-built profile (GPU probe status, device memories in GiB, total memory status and size in
// GiB) and the share and preference applyGpuShare must set.
struct GpuCase {
    int32_t gpu_status;
    std::vector<uint64_t> gpu_gib;
    int32_t total_status;
    uint64_t total_gib;
    double fraction;
    bool preferred;
};

class GpuShare : public ::testing::TestWithParam<GpuCase> {};

TEST_P(GpuShare, FromProfile) {
    const auto& c = GetParam();
    HardwareProfile h;
    h.gpu_status = c.gpu_status;
    // Shifting by 30 turns GiB into bytes; each device gets the same placeholder name.
    for (uint64_t g : c.gpu_gib) h.gpus.push_back({"gpu", g << 30});
    h.total_memory_status = c.total_status;
    h.total_memory_bytes = c.total_gib << 30;
    ResourcePlan plan;
    applyGpuShare(h, plan);
    EXPECT_DOUBLE_EQ(plan.gpu_memory_fraction, c.fraction);
    EXPECT_EQ(plan.gpu_preferred, c.preferred);
    // hasUsableGpu must be true exactly when the GPU probe succeeded and at least one device is
    // listed.
    EXPECT_EQ(hasUsableGpu(h), c.gpu_status == 0 && !c.gpu_gib.empty());
}

// Traced rows: with a known, non-zero total the share is 0.25; with an unknown or zero total it is
// 0.5. Only the first device's memory decides preference, so {4, 16} prefers the GPU on 4 GiB. A
// first device of exactly 2 GiB is not preferred. Any non-zero GPU status, or no device, gives a
// share of 0 and no preference.
INSTANTIATE_TEST_SUITE_P(Table, GpuShare,
                         ::testing::Values(GpuCase{0, {4}, 1, 0, 0.5, true},     // no memory total
                                           GpuCase{0, {4, 16}, 0, 12, 0.25, true},  // first GPU counts
                                           GpuCase{0, {2}, 0, 6, 0.25, false},   // 2 GiB is not more than 2
                                           GpuCase{0, {3}, 0, 0, 0.5, true},     // zero total
                                           GpuCase{1, {8}, 0, 8, 0.0, false},    // probe not available
                                           GpuCase{2, {8}, 0, 8, 0.0, false},    // probe failed
                                           GpuCase{0, {}, 0, 8, 0.0, false}));   // no device

}  // namespace
