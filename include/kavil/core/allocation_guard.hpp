#pragma once
// The memory a process can really have, and the check every size taken from
// Python passes before anything is allocated.  A request beyond it raises a
// std::bad_alloc saying what needed how much (MemoryError in Python) at once,
// instead of a half-built result, an overcommitted allocation that the OOM
// killer ends, or minutes of swapping.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

namespace kavil {

// What CPython 3.13 spends on a result returned as lists, measured with
// sys.getsizeof and the resident-size growth of building millions of each:
// - a slot: the 8-byte pointer in the list that holds an item;
// - a number: its float (24 bytes), int (28 or 32) or complex (32) object,
//   which the small-object allocator hands out in 32-byte blocks, and its
//   slot: 40 (ints from -5 to 256 are shared and cost only the slot);
// - a list inside a list: the list object with its garbage-collector header
//   (56 bytes, a 64-byte block), its slot in the outer list, and up to 16
//   bytes by which the allocation of its item array is rounded: 88.
// So an empty row costs 72 to 88 bytes and a row of n floats 88 + 40 n; a
// (float, int) tuple (136) is priced as a list of two numbers (168).
inline constexpr uint64_t kPythonSlotBytes = 8;
inline constexpr uint64_t kPythonNumberBytes = 40;
inline constexpr uint64_t kPythonListBytes = 88;

// What the heap hands out for a request of `bytes`: glibc's malloc adds an
// 8-byte header, rounds to 16 and gives at least 32; nothing for nothing.
// So a std::vector holding one double costs its 24-byte header and 32.
inline constexpr uint64_t heapBlockBytes(uint64_t bytes) noexcept {
    if (bytes == 0) return 0;
    if (bytes > UINT64_MAX - 23) return UINT64_MAX;
    const uint64_t block = (bytes + 8 + 15) & ~uint64_t{15};
    return block < 32 ? 32 : block;
}

// Physical memory, or the lower of the address-space limit (RLIMIT_AS) and
// the cgroup memory limit where they are set.  Read once per process, and
// again in a forked child.
uint64_t memoryLimitBytes();

// What the process can still have, read afresh: the address-space limit
// less what the process has mapped, and what its memory cgroups leave
// (CgroupMounts::room: the groups it belongs to now and their limits now,
// so a group joined or limited since memoryLimitBytes() read counts), the
// lower of the two; with neither, or where they leave physical memory or
// more, the memory available now (MemAvailable of /proc/meminfo).  A few
// small /proc and cgroup files, about 20 us.
uint64_t memoryAvailableBytes();

// Requests above this are priced against memoryAvailableBytes(), read for
// each.  Smaller ones against what is left too where the process has a
// limit of its own (one that leaves it less than the machine's memory), but
// through a recent reading while it serves; without one, against
// memoryLimitBytes(), which costs nothing.
inline constexpr uint64_t kFreshReadBytes = uint64_t{64} << 20;

// A reading of what is left serves later requests for this long (the coarse
// clock's ticks are 1 to 4 ms; requests up to 64 kB, which cannot outgrow
// it alone, within the second it was taken, as time() is cheaper to read),
// and while what they take, all together, stays within this share of it.  Both bound what a stale reading lets
// through: memory taken outside the guard since, or a group joined since (a
// reading taken before it, of the machine's memory, is large).
inline constexpr uint64_t kRecentReadingNs = 10'000'000;
inline constexpr uint64_t kServedShare = 16;

// Work priced as it grows leaves a sixteenth of what it is priced against,
// at most this, to what it does not charge (the heap's bookkeeping, lists
// made on the way).
inline constexpr uint64_t kMostSpareBytes = uint64_t{32} << 20;

// The coarse monotonic clock, in nanoseconds (a few ns to read).
uint64_t readingClock() noexcept;

// Whether what is left, read at `readAt` (readingClock()) as `left`, still
// serves requests that take `since` bytes beyond it in all: it is recent and
// `since` is at most left / kServedShare.  A test's fixed limit always serves.
bool readingServes(uint64_t readAt, uint64_t left, uint64_t since) noexcept;

// What a request is compared with.
struct MemoryRoom {
    uint64_t bytes;
    // Whether `bytes` is what is left, from which everything the process holds
    // is out already; else the limit as a whole.
    bool left;
    uint64_t readAt;  // readingClock() when what is left was read
};

// The room for a request of `bytes`.  Above kFreshReadBytes, and where the
// process has a limit of its own, what is left: read afresh above the
// threshold and where the last reading no longer serves (readingServes,
// with all the requests it has served since and this one), else the last
// reading less what it served; the request then counts as served.  Small
// requests without such a limit: memoryLimitBytes(), with a reading every
// kRecentReadingNs at most to find a limit the process came under since
// (for requests up to 64 kB, every second at most).
MemoryRoom memoryRoomFor(uint64_t bytes);

// memoryRoomFor(bytes).bytes.
uint64_t roomFor(uint64_t bytes);

// A std::bad_alloc (MemoryError in Python) that says what needed the memory
// and how much, sizes in decimal units with one decimal ("50.4 GB"); a
// saturated size (an overflowed product) reads "over 18.4 EB".  The text is
// held in the exception itself, formed without the heap, which may have
// nothing left to give; a name too long for it is cut short.
class AllocationError : public std::bad_alloc {
public:
    const char* what() const noexcept override { return text_; }

protected:
    static constexpr size_t kTextCapacity = 256;
    AllocationError() noexcept = default;
    char text_[kTextCapacity] = {};
};

// The guard's refusal: "the radius graph needs 50.4 GB, more than the 23.5 GB
// available"; a `lowerBound` (a count stopped as soon as it passed what is
// available) reads "needs over 2.1 GB".
class AllocationRefused : public AllocationError {
public:
    AllocationRefused(std::string_view what, uint64_t needed, uint64_t available, bool lowerBound = false);
};

// An allocation the guard let through that the heap then refused (an
// address-space limit the process had mostly used already): "the ring buffer
// needs 2.1 GB, which could not be allocated".  For work priced as it grows,
// whose need is known only once it is done, afterPricing says what it had
// been priced at when the heap refused more: "the reduction of dimensions 1
// and up had been priced at 9.0 MB when the heap refused more".
class AllocationFailed : public AllocationError {
public:
    AllocationFailed(std::string_view what, uint64_t needed);
    static AllocationFailed afterPricing(std::string_view what, uint64_t priced);

private:
    AllocationFailed() noexcept = default;
};

// Throws AllocationRefused, naming `what` (the subject of "needs"), when
// `bytes` does not fit: more than roomFor(bytes).  Compute `bytes` with the
// overflow-checked functions of checked_math.hpp.
void guardAllocation(uint64_t bytes, std::string_view what);

// count * elementSize bytes, plus what Python spends on the result returned
// as `pythonLists` lists (rows, or tuples) holding `pythonNumbers` numbers in
// all; an overflowing product saturates.
uint64_t pricedBytes(uint64_t count, uint64_t elementSize, uint64_t pythonNumbers, uint64_t pythonLists) noexcept;

// Growing a container that holds `heldBytes` to `count` elements of
// `elementSize`: the old block lives until its contents are copied, so the
// peak is both blocks together, priced against the limit as a whole; against
// what is left (memoryRoomFor of the total), the new block alone is priced,
// the held one being out of it already.  Returns the new block's bytes.
uint64_t guardGrowth(uint64_t heldBytes, uint64_t count, uint64_t elementSize, std::string_view what);

// build(): a std::bad_alloc from it becomes the AllocationFailed fail()
// makes; an AllocationError, which names its need already, passes as it is.
template <typename Build, typename Fail>
decltype(auto) failingAs(Build&& build, Fail&& fail) {
    try {
        return std::forward<Build>(build)();
    } catch (const AllocationError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw fail();
    }
}

// build(), which allocates the `bytes` that the guard has let through for
// `what`: should the heap refuse them all the same, the std::bad_alloc
// becomes an AllocationFailed saying so (one that already names its need
// passes as it is).
template <typename Build>
decltype(auto) allocatingFor(std::string_view what, uint64_t bytes, Build&& build) {
    return failingAs(std::forward<Build>(build), [&] { return AllocationFailed(what, bytes); });
}

// The guard, then build() under allocatingFor.
template <typename Build>
decltype(auto) guardedAllocation(uint64_t bytes, std::string_view what, Build&& build) {
    guardAllocation(bytes, what);
    return allocatingFor(what, bytes, std::forward<Build>(build));
}

// guardGrowth, then build() under allocatingFor for the new block.
template <typename Build>
decltype(auto) guardedGrowth(uint64_t heldBytes, uint64_t count, uint64_t elementSize, std::string_view what,
                             Build&& build) {
    const uint64_t added = guardGrowth(heldBytes, count, elementSize, what);
    return allocatingFor(what, added, std::forward<Build>(build));
}

// Room for one more element in a full std::vector `list`, made as push_back
// would make it (twice the size, or one) through guardedGrowth; nothing
// where there is room already.
template <typename List>
void guardedRoomForOne(List& list, std::string_view what) {
    if (list.size() < list.capacity()) return;
    constexpr uint64_t kElement = sizeof(typename List::value_type);
    const size_t grown = list.empty() ? 1 : 2 * list.size();
    guardedGrowth(list.capacity() * kElement, grown, kElement, what, [&] { list.reserve(grown); });
}

}  // namespace kavil
