#pragma once
// Fixed-capacity buffer of feature entries that accepts entries until it is
// full and then refuses them; only clear() makes room again.
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "kavil/cache/feature_cache.hpp"

namespace kavil::cache {

class RingBuffer {
public:
    using FeatureEntry = FeatureCache::FeatureEntry;

    // Throws std::length_error when capacity entries cannot be addressed in
    // memory, std::bad_alloc naming the buffer when they do not fit in it.
    explicit RingBuffer(uint64_t capacity);

    bool push(const FeatureEntry& entry);  // false when full; nothing is overwritten
    uint64_t size() const;
    uint64_t capacity() const noexcept { return slots_.size(); }
    bool empty() const;
    bool full() const;
    void clear();

private:
    std::vector<FeatureEntry> slots_;
    uint64_t writePos_ = 0;
    uint64_t count_ = 0;
    mutable std::shared_mutex mutex_;
};

}  // namespace kavil::cache
