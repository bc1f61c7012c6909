#pragma once
// Per-symbol store of timestamped float32 feature vectors.  Each symbol owns a
// shard (a ring of at most max_entries slots under its own reader-writer
// lock); a second lock guards the map from symbol to shard.  Lookups match the
// first live slot whose timestamp lies strictly within ttl_ns of the query.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavil::cache {

// |a - b| < tolerance, computed without signed overflow for any pair of
// int64 values; a tolerance of zero or less matches nothing.
inline bool withinTolerance(int64_t a, int64_t b, int64_t tolerance) noexcept {
    if (tolerance <= 0) return false;
    const uint64_t diff = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                 : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    return diff < static_cast<uint64_t>(tolerance);
}

class FeatureCache {
public:
    struct CacheConfig {
        uint64_t max_entries = 100000;  // slots per symbol, not in total
        uint64_t feature_dim = 128;     // informational only
        int64_t ttl_ns = 60000000000LL;
        float eviction_threshold = 0.8f;
        bool enable_lru = true;
        bool enable_shared_memory = true;  // informational: nothing is ever shared or mapped
        std::string shm_name = "kavil_cache";
    };

    struct FeatureEntry {
        int64_t timestamp_ns = 0;
        int64_t symbol_id = 0;
        std::vector<float> features;
        uint32_t access_count = 0;
        bool is_valid = false;
    };

    struct CacheStats {
        uint64_t total_entries = 0;
        uint64_t memory_usage_bytes = 0;
        double hit_rate = 0.0;
        double miss_rate = 0.0;
        uint64_t evictions = 0;
        uint64_t accesses = 0;
    };

    // Result of a batch lookup: item i's features are
    // values[offsets[i] .. offsets[i + 1]); a miss has an empty range.
    struct BatchLookup {
        std::vector<uint8_t> found;
        std::vector<uint64_t> offsets;
        std::vector<float> values;

        std::span<const float> features(size_t i) const {
            return {values.data() + offsets[i], values.data() + offsets[i + 1]};
        }
    };

    // Throws std::invalid_argument when config.max_entries is 0.
    explicit FeatureCache(const CacheConfig& config);
    ~FeatureCache();
    FeatureCache(const FeatureCache&) = delete;
    FeatureCache& operator=(const FeatureCache&) = delete;

    const CacheConfig& config() const noexcept { return config_; }

    bool putFeature(int64_t symbolId, int64_t timestampNs, std::span<const float> features);
    bool getFeature(int64_t symbolId, int64_t timestampNs, std::vector<float>& features);
    bool getLatestFeature(int64_t symbolId, std::vector<float>& features, int64_t& timestampNs);

    // The lists pair by index; unequal lengths throw std::invalid_argument
    // before anything is stored or counted.
    void putFeaturesBatch(std::span<const int64_t> symbolIds, std::span<const int64_t> timestamps,
                          std::span<const std::span<const float>> features);
    BatchLookup getFeaturesBatch(std::span<const int64_t> symbolIds, std::span<const int64_t> timestamps);

    void evictExpired();
    void evictLru(uint64_t targetSize);
    void clearSymbol(int64_t symbolId);
    void clearAll();
    CacheStats getStats() const;
    void resetStats();

private:
    struct Shard;
    using ShardPtr = std::shared_ptr<Shard>;

    // A shard outlives the map lock through its shared pointer, so clearAll
    // may drop it from the map while another thread still works on it.
    ShardPtr findShard(int64_t symbolId) const;
    ShardPtr getOrCreateShard(int64_t symbolId);
    // Appends the lookup's match (if any) to out; counts a hit or a miss.
    bool lookup(int64_t symbolId, int64_t timestampNs, std::vector<float>& out);

    CacheConfig config_;
    mutable std::shared_mutex mapMutex_;
    std::unordered_map<int64_t, ShardPtr> shards_;
    std::atomic<uint64_t> hits_{0};
    std::atomic<uint64_t> misses_{0};
    std::atomic<uint64_t> evictions_{0};
};

}  // namespace kavil::cache
