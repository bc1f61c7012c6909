#include "kavil/cache/feature_cache.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace kavil::cache {

namespace {

using Int128 = __int128;
using FeatureEntry = FeatureCache::FeatureEntry;

// Overwrites a slot in place.  The only allocation happens before the slot is
// touched, so running out of memory leaves the slot as it was.
void storeInto(FeatureEntry& slot, int64_t symbolId, int64_t timestampNs, std::span<const float> features) {
    if (slot.features.capacity() >= features.size()) {
        slot.features.assign(features.begin(), features.end());
    } else {
        slot.features = std::vector<float>(features.begin(), features.end());
    }
    slot.timestamp_ns = timestampNs;
    slot.symbol_id = symbolId;
    slot.access_count = 0;
    slot.is_valid = true;
}

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct FeatureCache::Shard {
    mutable std::shared_mutex mutex;
    // Grows as entries arrive and never beyond max_entries, so symbols that
    // are only looked up, or hold few entries, cost next to nothing.  Every
    // slot holds an entry of this shard's own symbol.
    std::vector<FeatureEntry> slots;
    // times[i] == slots[i].timestamp_ns: lookups search this dense copy
    // instead of striding through the entries.
    std::vector<int64_t> times;
    uint64_t count = 0;     // slots [0, count) are live
    uint64_t writePos = 0;  // next slot to overwrite once the shard is full
    // The live slots split at writePos into two runs, [0, min(writePos, count))
    // and the rest.  While both runs hold non-decreasing timestamps (the usual
    // case of entries stored in time order, wrapped or not) a lookup
    // binary-searches each run instead of scanning.
    bool runsSorted = true;

    uint64_t split() const { return std::min(writePos, count); }

    bool runSorted(uint64_t lo, uint64_t hi) const {
        return std::is_sorted(times.begin() + static_cast<std::ptrdiff_t>(lo),
                              times.begin() + static_cast<std::ptrdiff_t>(hi));
    }

    void recomputeSorted() { runsSorted = runSorted(0, split()) && runSorted(split(), count); }

    // First live slot, in slot order, within tolerance of t.
    const FeatureEntry* firstMatch(int64_t t, int64_t tolerance) const {
        if (tolerance <= 0) return nullptr;
        if (!runsSorted) {
            for (uint64_t i = 0; i < count; ++i)
                if (withinTolerance(times[i], t, tolerance)) return &slots[i];
            return nullptr;
        }
        // Within a sorted run the matches are contiguous: the first slot above
        // t - tolerance matches if it is also below t + tolerance.
        const Int128 low = static_cast<Int128>(t) - tolerance;
        const Int128 high = static_cast<Int128>(t) + tolerance;
        const uint64_t bounds[3] = {0, split(), count};
        for (int run = 0; run < 2; ++run) {
            auto first = times.begin() + static_cast<std::ptrdiff_t>(bounds[run]);
            auto last = times.begin() + static_cast<std::ptrdiff_t>(bounds[run + 1]);
            auto it = std::partition_point(first, last, [low](int64_t x) { return static_cast<Int128>(x) <= low; });
            if (it != last && static_cast<Int128>(*it) < high) return &slots[static_cast<size_t>(it - times.begin())];
        }
        return nullptr;
    }

    // Stores at slot count (growing the slots when needed) while the shard is
    // not full, otherwise overwrites the slot at the write position.
    void store(int64_t symbolId, int64_t t, std::span<const float> features, uint64_t maxEntries) {
        if (count < maxEntries) {
            const uint64_t i = count;
            if (i < slots.size()) {
                storeInto(slots[i], symbolId, t, features);
                times[i] = t;
            } else {
                FeatureEntry entry;
                storeInto(entry, symbolId, t, features);
                if (slots.size() == slots.capacity() || times.size() == times.capacity()) {
                    const uint64_t grown = std::max<uint64_t>(8, 2 * static_cast<uint64_t>(slots.size()));
                    const auto target = static_cast<size_t>(std::min(grown, maxEntries));
                    slots.reserve(target);
                    times.reserve(target);
                }
                // Both have room now, so neither push can throw.
                slots.push_back(std::move(entry));
                times.push_back(t);
            }
            // Slot i starts the second run when it sits at the write position.
            if (i > 0 && i != writePos && times[i - 1] > t) runsSorted = false;
            ++count;
        } else {
            const uint64_t p = writePos;
            storeInto(slots[p], symbolId, t, features);
            times[p] = t;
            if (p > 0 && times[p - 1] > t) runsSorted = false;
            writePos = (p + 1) % maxEntries;
        }
    }

    // Keeps the live entries for which keep(timestamp) holds, in slot order;
    // returns how many were dropped.  Dropped vectors move behind the live
    // slots and keep their storage for reuse.
    template <typename Keep>
    uint64_t compact(Keep keep) {
        uint64_t kept = 0;
        for (uint64_t i = 0; i < count; ++i) {
            if (!keep(times[i])) continue;
            if (kept != i) {
                std::swap(slots[kept], slots[i]);
                std::swap(times[kept], times[i]);
            }
            ++kept;
        }
        const uint64_t dropped = count - kept;
        count = kept;
        recomputeSorted();
        return dropped;
    }
};

FeatureCache::FeatureCache(const CacheConfig& config) : config_(config) {
    if (config_.max_entries == 0) throw std::invalid_argument("max_entries must be positive");
}

FeatureCache::~FeatureCache() = default;

FeatureCache::ShardPtr FeatureCache::findShard(int64_t symbolId) const {
    std::shared_lock lock(mapMutex_);
    auto it = shards_.find(symbolId);
    return it == shards_.end() ? nullptr : it->second;
}

FeatureCache::ShardPtr FeatureCache::getOrCreateShard(int64_t symbolId) {
    if (ShardPtr shard = findShard(symbolId)) return shard;
    std::unique_lock lock(mapMutex_);
    // Another caller may have created it between the two locks.
    auto it = shards_.find(symbolId);
    if (it != shards_.end()) return it->second;
    ShardPtr shard = std::make_shared<Shard>();
    shards_.emplace(symbolId, shard);
    return shard;
}

bool FeatureCache::putFeature(int64_t symbolId, int64_t timestampNs, std::span<const float> features) {
    ShardPtr shard = getOrCreateShard(symbolId);
    std::unique_lock lock(shard->mutex);
    shard->store(symbolId, timestampNs, features, config_.max_entries);
    return true;
}

bool FeatureCache::lookup(int64_t symbolId, int64_t timestampNs, std::vector<float>& out) {
    if (ShardPtr shard = findShard(symbolId)) {
        std::shared_lock lock(shard->mutex);
        if (const FeatureEntry* e = shard->firstMatch(timestampNs, config_.ttl_ns)) {
            out.insert(out.end(), e->features.begin(), e->features.end());
            hits_.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool FeatureCache::getFeature(int64_t symbolId, int64_t timestampNs, std::vector<float>& features) {
    features.clear();
    return lookup(symbolId, timestampNs, features);
}

bool FeatureCache::getLatestFeature(int64_t symbolId, std::vector<float>& features, int64_t& timestampNs) {
    features.clear();
    timestampNs = 0;
    if (ShardPtr shard = findShard(symbolId)) {
        std::shared_lock lock(shard->mutex);
        // Only positive timestamps qualify; ties go to the lower slot.
        const FeatureEntry* best = nullptr;
        int64_t bestTime = 0;
        for (uint64_t i = 0; i < shard->count; ++i) {
            if (shard->times[i] > bestTime) {
                best = &shard->slots[i];
                bestTime = shard->times[i];
            }
        }
        if (best != nullptr) {
            features = best->features;
            timestampNs = bestTime;
            hits_.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void FeatureCache::putFeaturesBatch(std::span<const int64_t> symbolIds, std::span<const int64_t> timestamps,
                                    std::span<const std::span<const float>> features) {
    if (timestamps.size() != symbolIds.size() || features.size() != symbolIds.size())
        throw std::invalid_argument("symbol_ids, timestamps and features must have the same length");
    for (size_t i = 0; i < symbolIds.size(); ++i) putFeature(symbolIds[i], timestamps[i], features[i]);
}

FeatureCache::BatchLookup FeatureCache::getFeaturesBatch(std::span<const int64_t> symbolIds,
                                                         std::span<const int64_t> timestamps) {
    if (timestamps.size() != symbolIds.size())
        throw std::invalid_argument("symbol_ids and timestamps must have the same length");
    BatchLookup result;
    result.found.assign(symbolIds.size(), 0);
    result.offsets.reserve(symbolIds.size() + 1);
    result.offsets.push_back(0);
    for (size_t i = 0; i < symbolIds.size(); ++i) {
        result.found[i] = lookup(symbolIds[i], timestamps[i], result.values) ? 1 : 0;
        result.offsets.push_back(result.values.size());
    }
    return result;
}

void FeatureCache::evictExpired() {
    std::shared_lock mapLock(mapMutex_);
    const int64_t now = steadyNowNs();
    for (auto& [symbol, shard] : shards_) {
        std::unique_lock lock(shard->mutex);
        const uint64_t dropped = shard->compact([&](int64_t t) { return withinTolerance(now, t, config_.ttl_ns); });
        evictions_.fetch_add(dropped, std::memory_order_relaxed);
    }
}

void FeatureCache::evictLru(uint64_t targetSize) {
    std::shared_lock mapLock(mapMutex_);
    for (auto& [symbol, shard] : shards_) {
        std::unique_lock lock(shard->mutex);
        // Truncating keeps both runs prefixes of what they were, so they stay sorted.
        if (shard->count > targetSize) {
            evictions_.fetch_add(shard->count - targetSize, std::memory_order_relaxed);
            shard->count = targetSize;
        }
    }
}

void FeatureCache::clearSymbol(int64_t symbolId) {
    std::shared_lock mapLock(mapMutex_);
    auto it = shards_.find(symbolId);
    if (it == shards_.end()) return;
    Shard& shard = *it->second;
    std::unique_lock lock(shard.mutex);
    shard.count = 0;
    shard.writePos = 0;
    shard.runsSorted = true;
}

void FeatureCache::clearAll() {
    std::unordered_map<int64_t, ShardPtr> dropped;
    {
        std::unique_lock lock(mapMutex_);
        dropped.swap(shards_);
        hits_.store(0);
        misses_.store(0);
        evictions_.store(0);
    }
    // The shards die here, outside the lock (or later, with the last
    // operation still holding one).
}

FeatureCache::CacheStats FeatureCache::getStats() const {
    CacheStats stats;
    {
        std::shared_lock mapLock(mapMutex_);
        for (const auto& [symbol, shard] : shards_) {
            std::shared_lock lock(shard->mutex);
            stats.total_entries += shard->count;
        }
    }
    stats.memory_usage_bytes = stats.total_entries * 64;
    const uint64_t hits = hits_.load();
    const uint64_t misses = misses_.load();
    const double h = static_cast<double>(hits);
    const double m = static_cast<double>(misses);
    if (h + m > 0) {
        stats.hit_rate = h / (h + m);
        stats.miss_rate = m / (h + m);
    }
    stats.evictions = evictions_.load();
    stats.accesses = hits + misses;
    return stats;
}

void FeatureCache::resetStats() {
    hits_.store(0);
    misses_.store(0);
    evictions_.store(0);
}

}  // namespace kavil::cache
