#pragma once
// The memory limit that the process's control groups put on it.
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

}  // namespace kavil
