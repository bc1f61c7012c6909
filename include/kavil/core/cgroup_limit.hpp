#pragma once
// The memory limit that the process's control groups put on it, and what
// they leave of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavil {

// The smallest memory limit along the process's own group path, from its
// group up to the root of each mounted hierarchy: memory.max (cgroup v2) and
// memory.limit_in_bytes (v1), with the hierarchies found through
// /proc/self/mountinfo and the group paths through /proc/self/cgroup.  A level
// without a readable limit, "max", or an unset v1 limit counts as no limit;
// UINT64_MAX when no level sets one.  `root` is put in front of every path
// read, so a test can hand in a fake tree; "" reads the system's own.
// Reads with plain system calls into stack buffers and allocates nothing, so
// it works where the address-space limit already leaves no room.
uint64_t cgroupLimit(std::string_view root = {});

// What the groups along the same path leave: the smallest, over the levels
// that set a limit, of the limit less the level's usage (memory.current,
// memory.usage_in_bytes) without the file cache the kernel reclaims before
// it kills: the file pages on the active and inactive lists less the mapped
// ones that can sit there, the mapped pages less shared memory, each never
// below zero (active_file, inactive_file, file_mapped and shmem of
// memory.stat in v2; total_active_file, total_inactive_file,
// total_mapped_file and total_shmem in v1).  Exact where all shared memory
// is mapped; otherwise some mapped file pages count as reclaimable.  A level
// whose usage cannot be read counts with its whole limit; UINT64_MAX when no
// level sets one.  Read afresh on every call, in the same way as cgroupLimit.
uint64_t cgroupRoom(std::string_view root = {});

// The memory hierarchies mounted in the tree at `root`, found once in
// /proc/self/mountinfo as cgroupLimit finds them: a hierarchy stays where it
// is mounted while the process runs, but the process can move to another
// group and a group's limit can change, so limit() and room() read
// /proc/self/cgroup and the groups' files afresh on every call and skip only
// the mount table (about half the cost of cgroupLimit).  `root` must outlive
// the object; the paths are held in place, nothing on the heap.
class CgroupMounts {
public:
    explicit CgroupMounts(std::string_view root = {});

    uint64_t limit() const { return smallest(false); }  // cgroupLimit(root), as of now
    uint64_t room() const { return smallest(true); }    // cgroupRoom(root), as of now

private:
    // A hierarchy's directory mounted (dirSize bytes from `at` in text_),
    // then the mount point.
    struct Entry {
        bool v2;  // else a cgroup v1 hierarchy with the memory controller
        size_t at;
        size_t dirSize;
        size_t pointSize;
    };
    static constexpr size_t kMounts = 8;
    static constexpr size_t kTextBytes = 4096;

    uint64_t smallest(bool room) const;

    std::string_view root_;
    Entry mounts_[kMounts] = {};
    size_t count_ = 0;
    // False where the mounts did not fit here: mountinfo is then read on every call.
    bool complete_ = true;
    char text_[kTextBytes] = {};
    size_t used_ = 0;
};

}  // namespace kavil
