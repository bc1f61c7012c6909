// The cgroup memory limit over fake trees: /proc/self/cgroup and
// /proc/self/mountinfo as the kernel writes them, and limit files at the
// process's own group and its ancestors, v1 and v2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/memory_limit_override.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/cgroup_limit.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kNone = UINT64_MAX;
constexpr const char* kUnsetV1 = "9223372036854771712\n";

// v2 at /sys/fs/cgroup; v1 memory and cpu hierarchies under it.
constexpr const char* kV2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kV1Mounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime shared:9 master:2 - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
constexpr const char* kV1Groups = "9:name=systemd:/\n4:memory:/process_api/abc\n1:cpu:/process_api/abc\n0::/\n";

using Files = std::vector<std::pair<std::string, std::string>>;

struct CgroupCase {
    const char* name;
    std::string groups;     // /proc/self/cgroup
    std::string mountinfo;  // /proc/self/mountinfo
    Files files;            // relative path, contents
    uint64_t expected;
};

// A fresh directory, removed with everything in it.
class FakeRoot {
public:
    FakeRoot() {
        std::string pattern = (fs::temp_directory_path() / "kavil_cgroup_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    }
    ~FakeRoot() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    const std::string& path() const { return root_; }
    void write(const std::string& relative, const std::string& text) const {
        const fs::path file = fs::path(root_) / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

private:
    std::string root_;
};

class CgroupTree : public ::testing::TestWithParam<CgroupCase> {};

// Enough unrelated mounts to take the cgroup lines past the first buffers,
// one of them longer than a buffer.
std::string crowdedMountinfo() {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += std::to_string(100 + i) + " 23 0:" + std::to_string(i) + " / /var/lib/containers/overlay/" +
                std::to_string(i) + " rw,relatime - overlay overlay rw\n";
    text += "999 23 0:99 / /mnt/" + std::string(6000, 'x') + " rw - cgroup2 cgroup2 rw\n";
    return text + kV2Mount;
}

}  // namespace

TEST_P(CgroupTree, SmallestLimitAlongTheOwnPath) {
    const CgroupCase& c = GetParam();
    FakeRoot root;
    ASSERT_FALSE(root.path().empty());
    if (!c.groups.empty()) root.write("proc/self/cgroup", c.groups);
    if (!c.mountinfo.empty()) root.write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [relative, text] : c.files) root.write(relative, text);
    EXPECT_EQ(kavil::cgroupLimit(root.path()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CgroupTree,
    ::testing::Values(
        CgroupCase{"v2OwnGroup",
                   "0::/user.slice/app.scope\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/user.slice/app.scope/memory.max", "1048576\n"},
                    {"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
                   1048576},
        CgroupCase{"v2Ancestor",
                   "0::/user.slice/app.scope\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
                    {"sys/fs/cgroup/user.slice/memory.max", "2097152\n"}},
                   2097152},
        CgroupCase{"v2SmallestWins",
                   "0::/a/b/c\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/a/b/c/memory.max", "3000000\n"},
                    {"sys/fs/cgroup/a/b/memory.max", "5000000\n"},
                    {"sys/fs/cgroup/a/memory.max", "4000000"},
                    {"sys/fs/cgroup/memory.max", "max\n"}},
                   3000000},
        // The mount point is the last level read, the directory above it never.
        CgroupCase{"v2MountPointIncluded",
                   "0::/a\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/a/memory.max", "max\n"},
                    {"sys/fs/cgroup/memory.max", "6000000\n"},
                    {"sys/fs/memory.max", "1\n"}},
                   6000000},
        CgroupCase{"v2UnreadableLevelsAreNoLimit",
                   "0::/a/b/c\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/a/b/memory.max", "garbage\n"},
                    {"sys/fs/cgroup/a/b/c/memory.max/nested", "a directory, not a file"},
                    {"sys/fs/cgroup/a/memory.max", "7000000\n"}},
                   7000000},
        CgroupCase{"v2NothingSet",
                   "0::/a/b\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/a/b/memory.max", "max\n"}, {"sys/fs/cgroup/a/memory.max", "max\n"}},
                   kNone},
        CgroupCase{"v1OwnGroup",
                   kV1Groups,
                   kV1Mounts,
                   {{"sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes", "4194304\n"},
                    {"sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", kUnsetV1},
                    {"sys/fs/cgroup/memory/memory.limit_in_bytes", kUnsetV1}},
                   4194304},
        CgroupCase{"v1Ancestor",
                   kV1Groups,
                   kV1Mounts,
                   {{"sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes", kUnsetV1},
                    {"sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "8388608\n"},
                    {"sys/fs/cgroup/memory/memory.limit_in_bytes", kUnsetV1}},
                   8388608},
        // Another controller's files and the empty v2 hierarchy say nothing.
        CgroupCase{"v1OtherControllersIgnored",
                   kV1Groups,
                   kV1Mounts,
                   {{"sys/fs/cgroup/cpu/process_api/abc/memory.limit_in_bytes", "1\n"},
                    {"sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes", kUnsetV1}},
                   kNone},
        CgroupCase{"v1CoMountedControllers",
                   "5:cpu,memory:/jobs/7\n",
                   "40 32 0:33 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
                   {{"sys/fs/cgroup/cpu,memory/jobs/memory.limit_in_bytes", "9000000\n"}},
                   9000000},
        CgroupCase{"v1AndV2TheSmaller",
                   "4:memory:/m\n0::/u\n",
                   std::string(kV1Mounts) + kV2Mount,
                   {{"sys/fs/cgroup/memory/m/memory.limit_in_bytes", "5000000\n"},
                    {"sys/fs/cgroup/u/memory.max", "3000000\n"}},
                   3000000},
        // A container's hierarchy mounted from its own group: the group's
        // path is relative to the mount's root.
        CgroupCase{"mountRootBelowHierarchyRoot",
                   "0::/docker/abc/sub\n",
                   "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                   {{"sys/fs/cgroup/sub/memory.max", "max\n"},
                    {"sys/fs/cgroup/memory.max", "600000\n"},
                    {"sys/fs/cgroup/docker/abc/sub/memory.max", "1\n"}},
                   600000},
        CgroupCase{"groupOutsideTheMountIsJudgedByTheMountPoint",
                   "0::/docker/abcd/x\n",
                   "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                   {{"sys/fs/cgroup/memory.max", "5000000\n"}, {"sys/fs/cgroup/d/x/memory.max", "1\n"}},
                   5000000},
        CgroupCase{"pathThroughParentIsJudgedByTheMountPoint",
                   "0::/../sibling\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/memory.max", "5000000\n"}, {"sys/fs/sibling/memory.max", "1\n"}},
                   5000000},
        CgroupCase{"escapedMountPoint",
                   "0::/g\n",
                   "30 23 0:26 / /srv/cg\\040roups rw - cgroup2 cgroup2 rw\n",
                   {{"srv/cg roups/g/memory.max", "123456\n"}},
                   123456},
        CgroupCase{
            "crowdedMountinfo", "0::/g\n", crowdedMountinfo(), {{"sys/fs/cgroup/g/memory.max", "2222222\n"}}, 2222222},
        CgroupCase{"noMountinfo", "0::/g\n", "", {{"sys/fs/cgroup/g/memory.max", "1000\n"}}, kNone},
        CgroupCase{"noCgroupFile", "", kV2Mount, {{"sys/fs/cgroup/memory.max", "1000\n"}}, kNone}),
    [](const auto& info) { return std::string(info.param.name); });

class CgroupRoomTree : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupRoomTree, SmallestRoomAlongTheOwnPath) {
    const CgroupCase& c = GetParam();
    FakeRoot root;
    ASSERT_FALSE(root.path().empty());
    root.write("proc/self/cgroup", c.groups);
    root.write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [relative, text] : c.files) root.write(relative, text);
    EXPECT_EQ(kavil::cgroupRoom(root.path()), c.expected);
}

// What a level leaves: its limit less its usage without the file cache the
// kernel reclaims before it kills, the file pages on both lists less the
// mapped ones that can sit there (v2 active_file + inactive_file -
// (file_mapped - shmem), v1 the same counts with total_), each never below
// zero.  The mapped count takes in mapped shared memory, which sits on the
// anonymous lists; the kernel does not say how much of it is mapped.
INSTANTIATE_TEST_SUITE_P(
    Cases, CgroupRoomTree,
    ::testing::Values(
        // 100 MB - (60 MB - (5 + 20 MB)).
        CgroupCase{"v2UsageLessFileCache",
                   "0::/app\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/app/memory.max", "100000000\n"},
                    {"sys/fs/cgroup/app/memory.current", "60000000\n"},
                    {"sys/fs/cgroup/app/memory.stat",
                     "anon 35000000\ntotal_inactive_file 1\nactive_file 5000000\ninactive_file 20000000\n"}},
                   65000000},
        // Mapped file pages, anonymous memory and shmem stay counted.  The
        // 5 MB of shared memory are mapped, so 5 of the 10 MB mapped are file
        // pages: 100 MB - (90 MB - (50 + 20 - (10 - 5) MB)).
        CgroupCase{"v2MappedFilePagesStayCounted",
                   "0::/app\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/app/memory.max", "100000000\n"},
                    {"sys/fs/cgroup/app/memory.current", "90000000\n"},
                    {"sys/fs/cgroup/app/memory.stat",
                     "anon 15000000\nfile 70000000\nshmem 5000000\nfile_mapped 10000000\n"
                     "active_anon 20000000\nactive_file 50000000\ninactive_file 20000000\n"}},
                   75000000},
        // 400 MB of clean cache beside 250 MB of shared memory, all of it
        // mapped: the mapped pages are all shared memory, on the anonymous
        // lists, and the cache is reclaimable whole: 1 GB - (900 - 400 MB).
        CgroupCase{"v2MappedSharedMemoryBesideCleanCache",
                   "0::/app\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/app/memory.max", "1000000000\n"},
                    {"sys/fs/cgroup/app/memory.current", "900000000\n"},
                    {"sys/fs/cgroup/app/memory.stat",
                     "anon 250000000\nfile 650000000\nshmem 250000000\nfile_mapped 250000000\n"
                     "active_anon 500000000\nactive_file 100000000\ninactive_file 300000000\n"}},
                   500000000},
        // 30 MB of shared memory that nothing maps (a tmpfs file) beside 20
        // MB of mapped file pages: the kernel does not say which is which, so
        // the mapped pages are taken for shared memory and count as
        // reclaimable: 100 MB - (90 MB - (40 + 20 - max(20 - 30, 0) MB)).
        CgroupCase{"v2UnmappedSharedMemoryBesideMappedFilePages",
                   "0::/app\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/app/memory.max", "100000000\n"},
                    {"sys/fs/cgroup/app/memory.current", "90000000\n"},
                    {"sys/fs/cgroup/app/memory.stat",
                     "anon 0\nfile 90000000\nshmem 30000000\nfile_mapped 20000000\n"
                     "active_file 40000000\ninactive_file 20000000\n"}},
                   70000000},
        // More mapped than on the lists (pages counted at another moment):
        // nothing is reclaimable, never less than nothing.
        CgroupCase{
            "v2MappedBeyondTheFilePages",
            "0::/app\n",
            kV2Mount,
            {{"sys/fs/cgroup/app/memory.max", "100000000\n"},
             {"sys/fs/cgroup/app/memory.current", "40000000\n"},
             {"sys/fs/cgroup/app/memory.stat", "file_mapped 30000000\nactive_file 10000000\ninactive_file 5000000\n"}},
            60000000},
        // Every level's own cache: the parent's is mapped, so it leaves less.
        CgroupCase{"v2CacheAtEveryLevel",
                   "0::/a/b\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/a/b/memory.max", "100000000\n"},
                    {"sys/fs/cgroup/a/b/memory.current", "90000000\n"},
                    {"sys/fs/cgroup/a/b/memory.stat", "active_file 80000000\n"},
                    {"sys/fs/cgroup/a/memory.max", "200000000\n"},
                    {"sys/fs/cgroup/a/memory.current", "190000000\n"},
                    {"sys/fs/cgroup/a/memory.stat", "active_file 80000000\nfile_mapped 50000000\n"}},
                   40000000},
        // The parent leaves less than the group, though its limit is larger.
        CgroupCase{"v2SmallestRoomNotSmallestLimit",
                   "0::/a/b\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/a/b/memory.max", "100000000\n"},
                    {"sys/fs/cgroup/a/b/memory.current", "10000000\n"},
                    {"sys/fs/cgroup/a/memory.max", "200000000\n"},
                    {"sys/fs/cgroup/a/memory.current", "150000000\n"}},
                   50000000},
        CgroupCase{"v2UnreadableUsageCountsTheLimit",
                   "0::/app\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/app/memory.max", "7000000\n"}, {"sys/fs/cgroup/app/memory.current", "lots\n"}},
                   7000000},
        CgroupCase{"v2UsageAboveTheLimitLeavesNothing",
                   "0::/app\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/app/memory.max", "7000000\n"}, {"sys/fs/cgroup/app/memory.current", "9000000\n"}},
                   0},
        CgroupCase{"v2MoreCacheThanUsage",
                   "0::/app\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/app/memory.max", "7000000\n"},
                    {"sys/fs/cgroup/app/memory.current", "1000\n"},
                    {"sys/fs/cgroup/app/memory.stat", "inactive_file 5000\n"}},
                   7000000},
        CgroupCase{"v2NoLimitNoRoom",
                   "0::/app\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/app/memory.max", "max\n"}, {"sys/fs/cgroup/app/memory.current", "9000000\n"}},
                   kNone},
        // v1's hierarchical counts of file pages, not the group's own.  The
        // 5 MB of shared memory are mapped, so 10 of the 15 MB mapped are file
        // pages: 100 MB - (80 MB - (25 + 30 - (15 - 5) MB)).
        CgroupCase{"v1TotalFileCacheLessMapped",
                   kV1Groups,
                   kV1Mounts,
                   {{"sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes", "100000000\n"},
                    {"sys/fs/cgroup/memory/process_api/abc/memory.usage_in_bytes", "80000000\n"},
                    {"sys/fs/cgroup/memory/process_api/abc/memory.stat",
                     "cache 60000000\nrss 20000000\nshmem 5000000\nmapped_file 1\ninactive_file 2\n"
                     "active_file 3\ntotal_shmem 5000000\ntotal_mapped_file 15000000\n"
                     "total_inactive_file 25000000\ntotal_active_file 30000000\n"}},
                   65000000},
        // As v2MappedSharedMemoryBesideCleanCache, in v1's counts.
        CgroupCase{"v1MappedSharedMemoryBesideCleanCache",
                   kV1Groups,
                   kV1Mounts,
                   {{"sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes", "1000000000\n"},
                    {"sys/fs/cgroup/memory/process_api/abc/memory.usage_in_bytes", "900000000\n"},
                    {"sys/fs/cgroup/memory/process_api/abc/memory.stat",
                     "total_cache 650000000\ntotal_rss 250000000\ntotal_shmem 250000000\n"
                     "total_mapped_file 250000000\ntotal_inactive_file 300000000\ntotal_active_file 100000000\n"}},
                   500000000},
        CgroupCase{"v1MappedBeyondTheFilePages",
                   kV1Groups,
                   kV1Mounts,
                   {{"sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes", "100000000\n"},
                    {"sys/fs/cgroup/memory/process_api/abc/memory.usage_in_bytes", "70000000\n"},
                    {"sys/fs/cgroup/memory/process_api/abc/memory.stat",
                     "total_mapped_file 40000000\ntotal_inactive_file 10000000\ntotal_active_file 20000000\n"}},
                   30000000},
        // v1's hierarchical count of reclaimable cache, not the group's own.
        CgroupCase{"v1TotalInactiveFile",
                   kV1Groups,
                   kV1Mounts,
                   {{"sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes", "100000000\n"},
                    {"sys/fs/cgroup/memory/process_api/abc/memory.usage_in_bytes", "80000000\n"},
                    {"sys/fs/cgroup/memory/process_api/abc/memory.stat",
                     "inactive_file 5000000\ntotal_inactive_file 30000000\n"},
                    {"sys/fs/cgroup/memory/memory.limit_in_bytes", kUnsetV1},
                    {"sys/fs/cgroup/memory/memory.usage_in_bytes", "900000000000\n"}},
                   50000000}),
    [](const auto& info) { return std::string(info.param.name); });

// The guard's limit takes the machine's own cgroups into account.
TEST(CgroupLimit, TheGuardIsAtMostTheSystemsLimit) {
    EXPECT_LE(kavil::memoryLimitBytes(), kavil::cgroupLimit());
    // What the group leaves moves with its usage between two readings.
    if (const uint64_t room = kavil::cgroupRoom(); room != kNone) {
        EXPECT_LE(kavil::memoryAvailableBytes(), room + (uint64_t{64} << 20));
    }
    EXPECT_EQ(kavil::cgroupLimit("/nonexistent-root"), kNone);
    EXPECT_EQ(kavil::cgroupRoom("/nonexistent-root"), kNone);
}

namespace {

// A process whose groups change after the limit was first read: the guard
// prices a large request against the groups as they are now.
struct LateCase {
    const char* name;
    std::string mountinfo;
    Files before;         // /proc/self/cgroup and limit files when the limit is first read
    Files after;          // what changes then
    uint64_t roomBefore;  // what the groups leave, kNone for no limit
    uint64_t roomAfter;
};

class LateGroupChange : public ::testing::TestWithParam<LateCase> {};

// Above the fresh-read floor, below what the machine has free.
constexpr uint64_t kRequest = 200'000'000;

// The guard's verdict on a request: "" when it passes, else the refusal's text.
std::string verdict(uint64_t bytes = kRequest) {
    try {
        kavil::guardAllocation(bytes, "the test request");
        return "";
    } catch (const std::bad_alloc& e) {
        return e.what();
    }
}

// What the guard says of kRequest where the groups leave `room` (whole megabytes).
std::string refusal(uint64_t room) {
    if (room >= kRequest) return "";
    return "the test request needs 200.0 MB, more than the " + std::to_string(room / 1'000'000) + ".0 MB available";
}

}  // namespace

TEST_P(LateGroupChange, CountsAtTheNextLargeRequest) {
    const LateCase& c = GetParam();
    FakeRoot root;
    ASSERT_FALSE(root.path().empty());
    root.write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [relative, text] : c.before) root.write(relative, text);
    const kavil::ScopedCgroupRoot tree(root.path().c_str());
    const kavil::CgroupMounts mounts(root.path());

    kavil::memoryLimitBytes();  // the first read
    EXPECT_EQ(mounts.room(), c.roomBefore);
    EXPECT_EQ(verdict(), refusal(c.roomBefore));

    for (const auto& [relative, text] : c.after) root.write(relative, text);
    EXPECT_EQ(mounts.room(), c.roomAfter);
    EXPECT_EQ(verdict(), refusal(c.roomAfter));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateGroupChange,
    ::testing::Values(LateCase{"v2JoinsLimitedGroup",
                               kV2Mount,
                               {{"proc/self/cgroup", "0::/free\n"},
                                {"sys/fs/cgroup/free/memory.max", "max\n"},
                                {"sys/fs/cgroup/limited/memory.max", "100000000\n"},
                                {"sys/fs/cgroup/limited/memory.current", "40000000\n"}},
                               {{"proc/self/cgroup", "0::/limited\n"}},
                               kNone,
                               60'000'000},
                      LateCase{"v2AncestorGetsLimit",
                               kV2Mount,
                               {{"proc/self/cgroup", "0::/app/job\n"},
                                {"sys/fs/cgroup/app/job/memory.max", "max\n"},
                                {"sys/fs/cgroup/app/memory.max", "max\n"}},
                               {{"sys/fs/cgroup/app/memory.max", "100000000\n"}},
                               kNone,
                               100'000'000},
                      LateCase{"v2LimitLowered",
                               kV2Mount,
                               {{"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/memory.max", "1000000000\n"}},
                               {{"sys/fs/cgroup/app/memory.max", "150000000\n"}},
                               1'000'000'000,
                               150'000'000},
                      LateCase{"v2LimitLifted",
                               kV2Mount,
                               {{"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/memory.max", "100000000\n"}},
                               {{"sys/fs/cgroup/app/memory.max", "max\n"}},
                               100'000'000,
                               kNone},
                      LateCase{"v1JoinsLimitedGroup",
                               kV1Mounts,
                               {{"proc/self/cgroup", "4:memory:/free\n0::/\n"},
                                {"sys/fs/cgroup/memory/free/memory.limit_in_bytes", kUnsetV1},
                                {"sys/fs/cgroup/memory/limited/memory.limit_in_bytes", "120000000\n"}},
                               {{"proc/self/cgroup", "4:memory:/limited\n0::/\n"}},
                               kNone,
                               120'000'000},
                      // Cache read again moves to the active list: still reclaimable.
                      LateCase{"v1CacheReadAgain",
                               kV1Mounts,
                               {{"proc/self/cgroup", "4:memory:/job\n0::/\n"},
                                {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1000000000\n"},
                                {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "900000000\n"},
                                {"sys/fs/cgroup/memory/job/memory.stat", "total_inactive_file 500000000\n"}},
                               {{"sys/fs/cgroup/memory/job/memory.stat",
                                 "total_active_file 450000000\ntotal_inactive_file 50000000\n"}},
                               600'000'000,
                               600'000'000},
                      // The same cache mapped by a process: the kernel cannot drop it.
                      LateCase{"v2CacheMapped",
                               kV2Mount,
                               {{"proc/self/cgroup", "0::/job\n"},
                                {"sys/fs/cgroup/job/memory.max", "1000000000\n"},
                                {"sys/fs/cgroup/job/memory.current", "900000000\n"},
                                {"sys/fs/cgroup/job/memory.stat", "active_file 500000000\n"}},
                               {{"sys/fs/cgroup/job/memory.stat", "active_file 500000000\nfile_mapped 450000000\n"}},
                               600'000'000,
                               150'000'000},
                      // First read outside every group: no /proc/self/cgroup at all.
                      LateCase{"joinsFirstGroup",
                               kV2Mount,
                               {{"sys/fs/cgroup/job/memory.max", "100000000\n"}},
                               {{"proc/self/cgroup", "0::/job\n"}},
                               kNone,
                               100'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests below kFreshReadBytes where the process has a limit of its own:
// compared with what is left, not with the limit.
class SmallRequest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        root_.write("proc/self/mountinfo", kV2Mount);
        root_.write("proc/self/cgroup", "0::/app\n");
        root_.write("sys/fs/cgroup/app/memory.max", "1000000000\n");
        root_.write("sys/fs/cgroup/app/memory.current", "900000000\n");
        root_.write("sys/fs/cgroup/free/memory.max", "max\n");
        tree_.emplace(root_.path().c_str());
    }
    void TearDown() override { tree_.reset(); }

    FakeRoot root_;
    std::optional<kavil::ScopedCgroupRoot> tree_;
};

TEST_F(SmallRequest, RefusedWhereWhatIsLeftIsSmallerThoughTheLimitIsLarger) {
    root_.write("sys/fs/cgroup/app/memory.current", "990000000\n");
    ASSERT_GE(kavil::memoryLimitBytes(), 1'000'000'000u);
    EXPECT_EQ(verdict(20'000'000), "the test request needs 20.0 MB, more than the 10.0 MB available");
    EXPECT_EQ(verdict(9'000'000), "");
}

// A reading serves small requests while they are a small share of it; one
// that is a large share reads afresh, whatever its age.
TEST_F(SmallRequest, ALargeShareOfTheReadingReadsAfresh) {
    EXPECT_EQ(verdict(1'000'000), "");  // 100 MB left
    root_.write("sys/fs/cgroup/app/memory.current", "995000000\n");
    EXPECT_EQ(verdict(20'000'000), "the test request needs 20.0 MB, more than the 5.0 MB available");
}

// A reading taken outside every limit (the machine's memory, large) serves
// only while it is recent: once it is old, a group joined since counts.
TEST_F(SmallRequest, AGroupJoinedAfterTheFirstReadingCountsOnceTheReadingIsOld) {
    root_.write("proc/self/cgroup", "0::/free\n");
    EXPECT_EQ(verdict(50'000'000), "");
    root_.write("proc/self/cgroup", "0::/app\n");
    root_.write("sys/fs/cgroup/app/memory.current", "968000000\n");
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * kavil::kRecentReadingNs));
    EXPECT_EQ(verdict(50'000'000), "the test request needs 50.0 MB, more than the 32.0 MB available");
}

// Tiny requests are served by a reading within its second, but only while
// they stay within its share: a stale reading cannot let them through for
// ever.  10 MB left gives a share of 625 kB, about ten requests of 60 kB.
TEST_F(SmallRequest, TinyRequestsReadAfreshOnceTheyHaveSpentTheReadingsShare) {
    root_.write("sys/fs/cgroup/app/memory.current", "990000000\n");
    EXPECT_EQ(verdict(60'000), "");
    root_.write("sys/fs/cgroup/app/memory.current", "999990000\n");  // 10 kB left, unread
    int served = 0;
    while (served < 20 && verdict(60'000).empty()) ++served;
    EXPECT_LT(served, 11);
    EXPECT_EQ(verdict(60'000), "the test request needs 60.0 kB, more than the 10.0 kB available");
}

// Mounts are found once; more memory hierarchies than the table holds are
// read from mountinfo on every call, and still found.
TEST(CgroupMounts, MoreHierarchiesThanTheTableHolds) {
    FakeRoot root;
    ASSERT_FALSE(root.path().empty());
    std::string mountinfo;
    for (int i = 0; i < 12; ++i)
        mountinfo += std::to_string(50 + i) + " 23 0:26 / /cg" + std::to_string(i) + " rw - cgroup2 cgroup2 rw\n";
    root.write("proc/self/mountinfo", mountinfo);
    root.write("proc/self/cgroup", "0::/g\n");
    root.write("cg11/g/memory.max", "3000000\n");
    const kavil::CgroupMounts mounts(root.path());
    EXPECT_EQ(mounts.limit(), 3000000u);
    root.write("cg10/g/memory.max", "2000000\n");
    EXPECT_EQ(mounts.limit(), 2000000u);
}
