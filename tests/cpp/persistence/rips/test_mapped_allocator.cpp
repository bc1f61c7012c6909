// The reduction's large blocks go back to the system when they are freed,
// even once the C library has raised the size below which it keeps freed
// blocks in its heap.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "persistence/rips/mapped_allocator.hpp"

using kavil::persistence::detail::kMapsBlocks;
using kavil::persistence::detail::MappedVector;

namespace {

// The address space the process has mapped, from /proc/self/statm.
uint64_t mappedBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (file != nullptr) {
        if (std::fscanf(file, "%lu", &pages) != 1) pages = 0;
        std::fclose(file);
    }
    return uint64_t{pages} * 4096;
}

constexpr size_t kBlock = size_t{8} << 20;

TEST(MappedAllocator, FreedBlocksAreUnmappedWhateverTheHeapKeeps) {
    if (!kMapsBlocks) GTEST_SKIP() << "AddressSanitizer's build takes every block from its own heap";
    // Freeing a mapped block of 24 MB raises the C library's threshold above
    // 8 MB: a plain vector of 8 MB would now come from the heap and stay.
    void* large = std::malloc(size_t{24} << 20);
    ASSERT_NE(large, nullptr);
    static_cast<volatile char*>(large)[0] = 1;
    std::free(large);

    const uint64_t before = mappedBytes();
    {
        MappedVector<uint64_t> block(kBlock / sizeof(uint64_t), 1);
        EXPECT_GE(mappedBytes(), before + kBlock);
    }
    EXPECT_LT(mappedBytes(), before + kBlock / 2);
}

TEST(MappedAllocator, SmallAndLargeBlocksHoldWhatIsWritten) {
    for (size_t count : {size_t{3}, size_t{1} << 20}) {
        MappedVector<uint64_t> values;
        for (uint64_t i = 0; i < count; ++i) values.push_back(i * i);
        uint64_t sum = 0;
        for (uint64_t v : values) sum += v;
        const uint64_t n = count - 1;
        EXPECT_EQ(sum, n * (n + 1) * (2 * n + 1) / 6) << count;
    }
}

}  // namespace
