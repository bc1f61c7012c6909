#pragma once
// An allocator that takes large blocks straight from the kernel (internal,
// not installed).
//
// The C library serves a block below its mapping threshold from its heap and
// raises that threshold, up to 32 MB, each time it frees a mapped block.  A
// reduction refused and freed leaves it raised, and the next one's tables
// would grow through the heap, whose holes stay mapped and count against the
// memory the process can have.  Blocks of kMappedBytes and more are mapped
// and unmapped here whatever the threshold, as a fresh process maps them.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace kavil::persistence::detail {

inline constexpr size_t kMappedBytes = size_t{128} << 10;

// AddressSanitizer checks only the blocks it hands out itself.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapsBlocks = false;
#else
inline constexpr bool kMapsBlocks = true;
#endif

template <typename T>
struct MappedAllocator {
    using value_type = T;

    MappedAllocator() noexcept = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (!kMapsBlocks || bytes < kMappedBytes) return static_cast<T*>(::operator new(bytes));
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (!kMapsBlocks || bytes < kMappedBytes)
            ::operator delete(block);
        else
            ::munmap(block, bytes);
    }
    friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }
};

// A vector whose large buffers go back to the system when they are freed.
template <typename T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace kavil::persistence::detail
