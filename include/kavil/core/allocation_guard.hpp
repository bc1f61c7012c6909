#pragma once
// The memory a process can really have, and the check every size taken from
// Python passes before anything is allocated.  A request beyond it raises
// std::bad_alloc (MemoryError in Python) at once, instead of a half-built
// result, an overcommitted allocation that the OOM killer ends, or minutes of
// swapping.
#include <cstdint>

namespace kavil {

// Python's cost of one number put into a list: the float or int object and
// its slot in the list.
inline constexpr uint64_t kPythonNumberBytes = 32;

// Physical memory, or the lower of the address-space limit (RLIMIT_AS) and
// the cgroup memory limit where they are set.  Read once per process, and
// again in a forked child.
uint64_t memoryLimitBytes();

// Throws std::bad_alloc when `bytes` exceeds memoryLimitBytes().  Compute
// `bytes` with the overflow-checked functions of checked_math.hpp.
void guardAllocation(uint64_t bytes);

// count * elementSize bytes, plus kPythonNumberBytes for each of the
// `pythonNumbers` numbers the result becomes when returned as lists.  An
// overflowing product is refused too.
void guardAllocation(uint64_t count, uint64_t elementSize, uint64_t pythonNumbers);

// Growing a container that holds `heldBytes` to `count` elements of
// `elementSize`: the old block lives until its contents are copied, so the
// peak is both blocks together.
void guardGrowth(uint64_t heldBytes, uint64_t count, uint64_t elementSize);

}  // namespace kavil
