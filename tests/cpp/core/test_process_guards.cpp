#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/memory_limit_override.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/omp_team.hpp"
#include "kavil/core/owner_process.hpp"

namespace {

uint64_t physicalMemory() {
    return static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `body` in a forked child; its exit code comes back (255 on a signal).
template <typename Body>
int inChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

}  // namespace

TEST(AllocationGuard, LimitIsAtMostPhysicalMemory) {
    EXPECT_GT(kavil::memoryLimitBytes(), 0u);
    EXPECT_LE(kavil::memoryLimitBytes(), physicalMemory());
}

TEST(AllocationGuard, SmallRequestsPassLargeOnesThrow) {
    EXPECT_NO_THROW(kavil::guardAllocation(1u << 20, "the table"));
    EXPECT_NO_THROW(kavil::guardAllocation(0, "the table"));
    EXPECT_THROW(kavil::guardAllocation(2 * physicalMemory(), "the table"), std::bad_alloc);
    EXPECT_THROW(kavil::guardAllocation(UINT64_MAX, "the table"), std::bad_alloc);
}

TEST(AllocationGuard, OverflowingCountsThrow) {
    EXPECT_THROW(kavil::guardAllocation(kavil::pricedBytes(uint64_t{1} << 62, 16, 0, 0), "the table"), std::bad_alloc);
    EXPECT_THROW(kavil::guardAllocation(kavil::pricedBytes(1, 8, uint64_t{1} << 60, 0), "the table"), std::bad_alloc);
    EXPECT_THROW(kavil::guardAllocation(kavil::pricedBytes(UINT64_MAX, 1, 1, 0), "the table"), std::bad_alloc);
    EXPECT_NO_THROW(kavil::guardAllocation(kavil::pricedBytes(1000, 8, 1000, 0), "the table"));
}

TEST(AllocationGuard, ListCostRefusesWhatThePlainCountAllows) {
    // Half the limit as doubles passes; as Python floats in lists it is
    // three times the limit.  The limit is held for large requests too,
    // which are otherwise priced against what the machine has free.
    const kavil::ScopedMemoryLimit pinned(kavil::memoryLimitBytes());
    const uint64_t count = kavil::memoryLimitBytes() / 16;
    EXPECT_NO_THROW(kavil::guardAllocation(kavil::pricedBytes(count, 8, 0, 0), "the table"));
    EXPECT_THROW(kavil::guardAllocation(kavil::pricedBytes(count, 8, count, 0), "the table"), std::bad_alloc);
}

// Measured in CPython 3.13 (resident size of millions of each): an empty list
// in a list takes 72 bytes, a float in a list 40.  Whatever the C++ side
// holds, a request is refused once what Python would hold passes the limit.
TEST(AllocationGuard, ListsArePricedAtWhatPythonSpends) {
    const kavil::ScopedMemoryLimit pinned(kavil::memoryLimitBytes());
    const uint64_t limit = kavil::memoryLimitBytes();
    EXPECT_THROW(kavil::guardAllocation(kavil::pricedBytes(0, 0, 0, limit / 72 + 1), "the table"), std::bad_alloc);
    EXPECT_THROW(kavil::guardAllocation(kavil::pricedBytes(0, 0, limit / 40 + 1, 0), "the table"), std::bad_alloc);
    EXPECT_THROW(kavil::guardAllocation(kavil::pricedBytes(limit / 24, 24, 0, limit / 200), "the table"),
                 std::bad_alloc);
    EXPECT_NO_THROW(kavil::guardAllocation(kavil::pricedBytes(limit / 200, 24, 0, limit / 200), "the table"));
    EXPECT_NO_THROW(kavil::guardAllocation(kavil::pricedBytes(0, 0, limit / 100, limit / 1000), "the table"));
    EXPECT_THROW(kavil::guardAllocation(kavil::pricedBytes(0, 0, 0, UINT64_MAX / 80), "the table"),
                 std::bad_alloc);  // the product overflows
}

// glibc's blocks: an 8-byte header, rounded up to 16, never below 32.
TEST(AllocationGuard, HeapBlocksAreWhatMallocHandsOut) {
    EXPECT_EQ(kavil::heapBlockBytes(0), 0u);
    EXPECT_EQ(kavil::heapBlockBytes(1), 32u);
    EXPECT_EQ(kavil::heapBlockBytes(8), 32u);  // one double: 32, so a row of one in a std::vector costs 24 + 32
    EXPECT_EQ(kavil::heapBlockBytes(24), 32u);
    EXPECT_EQ(kavil::heapBlockBytes(25), 48u);
    EXPECT_EQ(kavil::heapBlockBytes(1000), 1008u);
    EXPECT_EQ(kavil::heapBlockBytes(UINT64_MAX - 5), UINT64_MAX);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // What the heap itself reports (a sanitizer's heap has blocks of its own).
    // A block reused from a free list may be up to 16 bytes larger: glibc
    // does not split off a rest smaller than its 32-byte least block.
    for (size_t bytes = 1; bytes <= 4096; bytes += 7) {
        void* p = std::malloc(bytes);
        ASSERT_NE(p, nullptr);
        const uint64_t block = malloc_usable_size(p) + 8;
        EXPECT_GE(block, kavil::heapBlockBytes(bytes)) << bytes;
        EXPECT_LE(block, kavil::heapBlockBytes(bytes) + 16) << bytes;
        std::free(p);
    }
#endif
}

struct RefusalCase {
    uint64_t needed, available;
    const char* text;
};

class RefusalText : public ::testing::TestWithParam<RefusalCase> {};

// Decimal units, one decimal rounded to nearest, the unit chosen after rounding.
TEST_P(RefusalText, SaysWhatWasNeeded) {
    const RefusalCase& c = GetParam();
    const kavil::AllocationRefused refused("the radius graph", c.needed, c.available);
    EXPECT_EQ(std::string(refused.what()), std::string("the radius graph needs ") + c.text);
    const std::bad_alloc& as_bad_alloc = refused;  // what pybind11 turns into MemoryError
    EXPECT_STREQ(as_bad_alloc.what(), refused.what());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalText,
    ::testing::Values(RefusalCase{50'400'000'000, 23'500'000'000, "50.4 GB, more than the 23.5 GB available"},
                      RefusalCase{999, 1000, "999 bytes, more than the 1.0 kB available"},
                      RefusalCase{1049, 999'949'999, "1.0 kB, more than the 999.9 MB available"},
                      RefusalCase{999'950'000, 6'442'450'944, "1.0 GB, more than the 6.4 GB available"},
                      RefusalCase{2'250'000'000'000, 1'999'999, "2.3 TB, more than the 2.0 MB available"},
                      RefusalCase{UINT64_MAX, 0, "over 18.4 EB, more than the 0 bytes available"}));

TEST(AllocationGuard, NamedRefusalComparesWithTheLimit) {
    const kavil::ScopedMemoryLimit limit(1'500'000);
    EXPECT_NO_THROW(kavil::guardAllocation(1'500'000, "the table"));
    try {
        kavil::guardAllocation(1'500'001, "the table");
        FAIL() << "not refused";
    } catch (const kavil::AllocationRefused& e) {
        EXPECT_STREQ(e.what(), "the table needs 1.5 MB, more than the 1.5 MB available");
    }
}

TEST(AllocationGuard, AnOverflowingPriceIsRefusedByName) {
    try {
        kavil::guardAllocation(kavil::pricedBytes(uint64_t{1} << 62, 16, 0, 0), "the table");
        FAIL() << "not refused";
    } catch (const kavil::AllocationRefused& e) {
        EXPECT_EQ(std::string(e.what()).rfind("the table needs over 18.4 EB, more than the ", 0), 0u) << e.what();
    }
}

// The heap's refusal of what the guard let through, in the guard's units.
TEST(AllocationGuard, AHeapRefusalBecomesANamedFailure) {
    try {
        kavil::allocatingFor("the ring buffer", 2'147'483'648, []() -> int { throw std::bad_alloc(); });
        FAIL() << "not thrown";
    } catch (const kavil::AllocationFailed& e) {
        EXPECT_STREQ(e.what(), "the ring buffer needs 2.1 GB, which could not be allocated");
    }
    // A refusal that already names its need passes as it is; a value comes back.
    const kavil::ScopedMemoryLimit limit(1000);
    try {
        kavil::allocatingFor("the outer", 10, [] { kavil::guardAllocation(1001, "the inner"); });
        FAIL() << "not thrown";
    } catch (const kavil::AllocationRefused& e) {
        EXPECT_STREQ(e.what(), "the inner needs 1.0 kB, more than the 1.0 kB available");
    }
    EXPECT_EQ(kavil::guardedAllocation(1000, "the table", [] { return 7; }), 7);
    EXPECT_THROW(kavil::guardedAllocation(1001, "the table", [] { return 7; }), kavil::AllocationRefused);
}

TEST(AllocationGuard, ForkedChildIsJudgedByItsOwnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow mappings exceed any address-space limit below physical memory";
#else
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    if (kavil::memoryAvailableBytes() < 8 * kGiB) GTEST_SKIP() << "needs at least 8 GiB of free memory";
    kavil::guardAllocation(kGiB, "the table");  // the parent has read its own limit
    const int code = inChild([] {
        rlimit lowered{4 * kGiB, 4 * kGiB};
        if (::setrlimit(RLIMIT_AS, &lowered) != 0) return 2;
        if (kavil::memoryLimitBytes() != 4 * kGiB) return 3;
        try {
            kavil::guardAllocation(6 * kGiB, "the table");
            return 4;
        } catch (const std::bad_alloc&) {
        }
        try {
            kavil::guardAllocation(kGiB, "the table");
        } catch (...) {
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_NO_THROW(kavil::guardAllocation(6 * kGiB, "the table"));  // the parent's limit is unchanged
#endif
}

// "needs over": a count that stopped as soon as it passed what is available.
TEST(AllocationGuard, LowerBoundReadsNeedsOver) {
    EXPECT_STREQ(kavil::AllocationRefused("the radius graph", 2'100'000'000, 1'700'000'000, true).what(),
                 "the radius graph needs over 2.1 GB, more than the 1.7 GB available");
    EXPECT_STREQ(kavil::AllocationRefused("the radius graph", UINT64_MAX, 0, true).what(),
                 "the radius graph needs over 18.4 EB, more than the 0 bytes available");
}

namespace {

// VmSize of /proc/self/status: what RLIMIT_AS counts.
uint64_t mappedNow() {
    std::ifstream status("/proc/self/status");
    std::string key;
    uint64_t kB = 0;
    while (status >> key) {
        if (key == "VmSize:") {
            status >> kB;
            return kB * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

}  // namespace

// A large request is priced against what is left, read afresh: the
// address-space limit less what the process has mapped, so what is mapped,
// or a lower limit set, after the guard first read its limit counts at once.
// Under such a limit of its own a request below kFreshReadBytes is compared
// with what is left too, though the limit as a whole is larger.
TEST(AllocationGuard, LargeRequestsArePricedAgainstWhatIsLeft) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow mappings exceed any address-space limit below physical memory";
#else
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    if (kavil::memoryLimitBytes() < 8 * 1024 * kMiB) GTEST_SKIP() << "needs at least 8 GiB of memory";
    kavil::guardAllocation(1024 * kMiB, "the table");  // the limit has been read
    const int code = inChild([] {
        const uint64_t cap = mappedNow() + 1024 * kMiB;
        rlimit lowered{cap, cap};
        if (::setrlimit(RLIMIT_AS, &lowered) != 0) return 2;
        const uint64_t left = kavil::memoryAvailableBytes();
        // A few pages either way: the status read itself maps and unmaps.
        if (left > 1025 * kMiB || left < 1000 * kMiB) return 3;
        try {
            kavil::guardAllocation(900 * kMiB, "the table");
        } catch (...) {
            return 4;
        }
        try {
            kavil::guardAllocation(1100 * kMiB, "the table");  // below the limit, above what is left
            return 5;
        } catch (const kavil::AllocationRefused&) {
        }
        // Half of it mapped since: a request that fitted no longer does.
        void* held = ::mmap(nullptr, 512 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (held == MAP_FAILED) return 6;
        int result = 0;
        try {
            kavil::guardAllocation(900 * kMiB, "the table");
            result = 7;
        } catch (const std::bad_alloc&) {
        }
        // Growing a held block prices the new block alone.
        try {
            kavil::guardGrowth(512 * kMiB, 400 * kMiB, 1, "the table");
        } catch (...) {
            result = 8;
        }
        try {
            kavil::guardAllocation(60 * kMiB, "the table");  // small, and within what is left
        } catch (...) {
            result = 9;
        }
        // Nearly all of what is left mapped: a small request no longer fits.
        void* more = ::mmap(nullptr, 480 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (more == MAP_FAILED) return 10;
        if (kavil::memoryLimitBytes() < 1024 * kMiB) result = 11;
        try {
            kavil::guardAllocation(60 * kMiB, "the table");
            result = 12;
        } catch (const kavil::AllocationRefused&) {
        }
        ::munmap(more, 480 * kMiB);
        ::munmap(held, 512 * kMiB);
        return result;
    });
    EXPECT_EQ(code, 0);
#endif
}

TEST(OwnerProcess, CurrentInTheCreatorNotInAForkedChildUntilTakenOver) {
    kavil::OwnerProcess owner;
    EXPECT_TRUE(owner.isCurrent());
    const int code = inChild([&owner] {
        if (owner.isCurrent()) return 1;
        owner.takeOver();
        return owner.isCurrent() ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(owner.isCurrent());
}

TEST(ThreadCap, AtLeast256AndFourPerHardwareThread) {
    const uint64_t cap = kavil::maxRequestedThreads();
    EXPECT_GE(cap, 256u);
    EXPECT_GE(cap, 4u * std::thread::hardware_concurrency());
    EXPECT_NO_THROW(kavil::checkRequestedThreads(cap, "num_threads"));
    EXPECT_NO_THROW(kavil::checkRequestedThreads(0, "num_threads"));
    try {
        kavil::checkRequestedThreads(cap + 1, "num_workers");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "num_workers exceeds the supported thread count");
    }
}
