#pragma once
// Process-wide pool of 2 MiB pages.  Given-back pages stay on a lock-free,
// intrusive free list (the first 8 bytes of a free page link to the next one)
// and are handed out again before any fresh page is obtained.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kavil::memory {

class GlobalPagePool {
public:
    static constexpr uint64_t kPageSize = 2097152;

    // Created on the first call, destroyed at process exit.
    static GlobalPagePool& instance();

    GlobalPagePool(const GlobalPagePool&) = delete;
    GlobalPagePool& operator=(const GlobalPagePool&) = delete;

    // A page of kPageSize bytes, or null when no memory could be obtained.
    void* allocatePage() noexcept;
    // Null does nothing.  Throws std::invalid_argument for an address that is
    // not a page currently handed out by this pool (never handed out, or given
    // back already), so a stray release cannot corrupt the free list.
    void deallocatePage(void* page);

    uint64_t pagesAllocated() const noexcept { return pagesAllocated_.load(std::memory_order_relaxed); }
    uint64_t hugetlbPagesAllocated() const noexcept { return 0; }
    uint64_t pageSize() const noexcept { return kPageSize; }

private:
    enum class Origin : uint8_t { Aligned, Plain };
    struct PageRecord {
        Origin origin;
        bool live;
    };

    GlobalPagePool() = default;
    ~GlobalPagePool();

    void* popFree() noexcept;
    void pushFree(std::uintptr_t page) noexcept;
    static bool cacheable(std::uintptr_t page, Origin origin) noexcept;
    static void releaseToSystem(void* page, Origin origin) noexcept;

    // Head of the free list: the page address (2 MiB aligned, so its low 21
    // bits are free) packed with a version tag that every successful swap
    // bumps, so a page popped and pushed back between another thread's read
    // and swap makes that swap fail (no ABA).
    std::atomic<uint64_t> head_{0};
    std::atomic<uint64_t> pagesAllocated_{0};

    // Every page the pool has obtained and still keeps, with how it was
    // obtained and whether a caller holds it.  Only allocation and release
    // touch it; the free list itself stays lock-free.
    std::mutex tableMutex_;
    std::unordered_map<std::uintptr_t, PageRecord> pages_;
};

}  // namespace kavil::memory
