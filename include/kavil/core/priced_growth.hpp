#pragma once
// What a structure built an element at a time holds, priced ahead of its
// growth: guardGrowth is asked for the next step (what one growth needs, or
// a sixteenth of what is priced, 64 KiB to 32 MiB) with a spare beside it,
// not for every element, so a structure of millions of small blocks asks a
// few hundred times at most.  Blocks it frees are counted back, so it spends
// them again before it asks for more: what is left, read afresh, already
// excludes what it holds.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil {

class PricedGrowth {
public:
    // `what` names the structure in a refusal ("the simplicial complex needs ...").
    explicit PricedGrowth(std::string_view what) noexcept : what_(what) {}

    std::string_view what() const noexcept { return what_; }
    uint64_t held() const noexcept { return held_; }

    // `bytes` more are about to be allocated: priced first when they pass
    // what is priced, and left uncounted when the guard refuses them.
    void take(uint64_t bytes) {
        const uint64_t held = saturatingAdd(held_, bytes);
        if (held > priced_) [[unlikely]]
            priceTo(held);
        held_ = held;
    }
    // `bytes` were freed.
    void give(uint64_t bytes) noexcept { held_ -= bytes < held_ ? bytes : held_; }

    // build(): should the heap refuse what it allocates, the std::bad_alloc
    // becomes an AllocationFailed naming the structure and what it had been
    // priced at, which the work needed more than.
    template <typename Build>
    decltype(auto) building(Build&& build) {
        return failingAs(std::forward<Build>(build), [&] { return AllocationFailed::afterPricing(what_, priced_); });
    }

    // take(bytes), then build(), which allocates them; counted back if it throws.
    template <typename Build>
    decltype(auto) spending(uint64_t bytes, Build&& build) {
        take(bytes);
        try {
            return building(std::forward<Build>(build));
        } catch (...) {
            give(bytes);
            throw;
        }
    }

    // spending(bytes, build) for a block that build() frees again before it returns.
    template <typename Build>
    void borrowing(uint64_t bytes, Build&& build) {
        spending(bytes, std::forward<Build>(build));
        give(bytes);
    }

    // v.reserve(count), the new block priced while the old one still lives.
    template <typename T>
    void reserve(std::vector<T>& v, size_t count) {
        if (count <= v.capacity()) return;
        const uint64_t old = heapBlockBytes(v.capacity() * sizeof(T));
        spending(heapBlockBytes(saturatingMul(count, sizeof(T))), [&] { v.reserve(count); });
        give(old);
    }
    // Room for one more element in a full `v`, made as push_back makes it
    // (twice the size, or one).
    template <typename T>
    void roomForOne(std::vector<T>& v) {
        if (v.size() == v.capacity()) [[unlikely]]
            reserve(v, v.empty() ? 1 : 2 * v.size());
    }

    // change() may give the unordered container `map` a new bucket array of
    // about `buckets` (0: none expected; rounded up to a prime, at most about
    // a tenth above, as libstdc++ rounds it): priced with `bytes` more beside
    // the array it replaces, which is counted back once the change is made.
    template <typename Map, typename Change>
    void rebucketing(const Map& map, uint64_t buckets, uint64_t bytes, Change&& change) {
        const size_t before = map.bucket_count();
        const uint64_t estimate = buckets == 0 ? 0 : bucketBytes(saturatingAdd(buckets, buckets / 8 + 16));
        spending(saturatingAdd(bytes, estimate), std::forward<Change>(change));
        give(estimate);
        // Made already: counted as it is, never refused after the fact.
        if (map.bucket_count() != before) {
            held_ = saturatingAdd(held_, bucketBytes(map.bucket_count()));
            give(bucketBytes(before));
        }
    }
    // insert() adds one element of `bytes` to `map` (where it is absent;
    // whether it did is the caller's to count back), and with it the bucket
    // array about twice as large that libstdc++ grows to at the first
    // element and once the elements would pass one a bucket.
    template <typename Map, typename Insert>
    void inserting(const Map& map, uint64_t bytes, Insert&& insert) {
        const size_t buckets = map.bucket_count();
        const bool grows = buckets == 1 ||
                           static_cast<double>(map.size()) + 1.0 > static_cast<double>(buckets) * map.max_load_factor();
        rebucketing(map, grows ? 2 * static_cast<uint64_t>(buckets) : 0, bytes, std::forward<Insert>(insert));
    }

    // A bucket array of `buckets` pointers; libstdc++ keeps a single bucket
    // inside the container.
    // The heap block of one node of a node-based `Map`: the link beside the element.
    template <typename Map>
    static constexpr uint64_t nodeBytes() noexcept {
        return heapBlockBytes(sizeof(void*) + sizeof(typename Map::value_type));
    }
    static uint64_t bucketBytes(uint64_t buckets) noexcept {
        return buckets <= 1 ? 0 : heapBlockBytes(saturatingMul(buckets, sizeof(void*)));
    }

private:
    // Prices the step that takes what is priced to `held` or beyond.
    void priceTo(uint64_t held);

    std::string_view what_;
    uint64_t held_ = 0;
    uint64_t priced_ = 0;
};

}  // namespace kavil
