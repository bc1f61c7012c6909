#pragma once
// The memory limit that the process's control groups put on it, and what
// they leave of it.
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
// memory.usage_in_bytes) without the page cache it can reclaim (inactive_file
// of memory.stat in v2, total_inactive_file in v1).  A level whose usage
// cannot be read counts with its whole limit; UINT64_MAX when no level sets
// one.  Read afresh on every call, in the same way as cgroupLimit.
uint64_t cgroupRoom(std::string_view root = {});

}  // namespace kavil
