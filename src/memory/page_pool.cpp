#include "kavil/memory/page_pool.hpp"

#include <cstdlib>
#include <stdexcept>

namespace kavil::memory {

namespace {

constexpr unsigned kPageShift = 21;  // log2(kPageSize)
// Page number in the low bits (addresses below 2^57 cover every x86-64
// address space), version tag in the rest.
constexpr unsigned kPageNumberBits = 57 - kPageShift;
constexpr uint64_t kPageNumberMask = (uint64_t{1} << kPageNumberBits) - 1;
static_assert(GlobalPagePool::kPageSize == (uint64_t{1} << kPageShift));

constexpr std::uintptr_t pageOf(uint64_t head) noexcept {
    return static_cast<std::uintptr_t>((head & kPageNumberMask) << kPageShift);
}
constexpr uint64_t nextVersion(uint64_t head) noexcept { return (head >> kPageNumberBits) + 1; }
constexpr uint64_t pack(std::uintptr_t page, uint64_t version) noexcept {
    return (static_cast<uint64_t>(page) >> kPageShift) | (version << kPageNumberBits);
}

// The link lives in the page's first 8 bytes.  A reader may race with the
// thread that has just popped the page and writes into it; the value read
// is then discarded because the tagged swap fails, so the access is atomic
// to keep it defined.
std::atomic_ref<std::uintptr_t> linkOf(std::uintptr_t page) noexcept {
    return std::atomic_ref<std::uintptr_t>(*reinterpret_cast<std::uintptr_t*>(page));
}

}  // namespace

GlobalPagePool& GlobalPagePool::instance() {
    static GlobalPagePool pool;
    return pool;
}

GlobalPagePool::~GlobalPagePool() {
    // Pages on the free list go back to the system; pages that callers still
    // hold are theirs.
    for (const auto& [page, record] : pages_)
        if (!record.live) releaseToSystem(reinterpret_cast<void*>(page), record.origin);
}

bool GlobalPagePool::cacheable(std::uintptr_t page, Origin origin) noexcept {
    // Only aligned pages fit the tagged head; plain-fallback pages go straight
    // back to the system when they are given back.
    return origin == Origin::Aligned && page % kPageSize == 0 && (page >> kPageShift) <= kPageNumberMask;
}

void GlobalPagePool::releaseToSystem(void* page, Origin) noexcept {
    // The C library releases aligned and plain blocks with the same call.
    std::free(page);
}

void* GlobalPagePool::popFree() noexcept {
    uint64_t head = head_.load(std::memory_order_acquire);
    for (;;) {
        const std::uintptr_t page = pageOf(head);
        if (page == 0) return nullptr;
        const std::uintptr_t next = linkOf(page).load(std::memory_order_relaxed);
        if (head_.compare_exchange_weak(head, pack(next, nextVersion(head)), std::memory_order_acquire,
                                        std::memory_order_acquire))
            return reinterpret_cast<void*>(page);
    }
}

void GlobalPagePool::pushFree(std::uintptr_t page) noexcept {
    uint64_t head = head_.load(std::memory_order_relaxed);
    do {
        linkOf(page).store(pageOf(head), std::memory_order_relaxed);
    } while (!head_.compare_exchange_weak(head, pack(page, nextVersion(head)), std::memory_order_release,
                                          std::memory_order_relaxed));
}

void* GlobalPagePool::allocatePage() noexcept {
    if (void* page = popFree()) {
        {
            std::lock_guard lock(tableMutex_);
            pages_.find(reinterpret_cast<std::uintptr_t>(page))->second.live = true;
        }
        pagesAllocated_.fetch_add(1, std::memory_order_relaxed);
        return page;
    }
    Origin origin = Origin::Aligned;
    void* page = std::aligned_alloc(kPageSize, kPageSize);
    if (page == nullptr) {
        origin = Origin::Plain;
        page = std::malloc(kPageSize);
        if (page == nullptr) return nullptr;
    }
    try {
        std::lock_guard lock(tableMutex_);
        pages_.insert_or_assign(reinterpret_cast<std::uintptr_t>(page), PageRecord{origin, true});
    } catch (...) {
        releaseToSystem(page, origin);
        return nullptr;
    }
    pagesAllocated_.fetch_add(1, std::memory_order_relaxed);
    return page;
}

void GlobalPagePool::deallocatePage(void* page) {
    if (page == nullptr) return;
    const auto address = reinterpret_cast<std::uintptr_t>(page);
    Origin origin;
    bool keep;
    {
        std::lock_guard lock(tableMutex_);
        auto it = pages_.find(address);
        if (it == pages_.end() || !it->second.live)
            throw std::invalid_argument("page is not a page handed out by the page pool (or was given back already)");
        origin = it->second.origin;
        keep = cacheable(address, origin);
        if (keep)
            it->second.live = false;
        else
            pages_.erase(it);
    }
    if (keep)
        pushFree(address);
    else
        releaseToSystem(page, origin);
    pagesAllocated_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace kavil::memory
