#pragma once
// Process-wide registry of feature caches by name.  The manager shares
// ownership of every registered cache with whoever else holds it.
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavil/cache/feature_cache.hpp"

namespace kavil::cache {

class CacheManager {
public:
    static CacheManager& instance();

    CacheManager(const CacheManager&) = delete;
    CacheManager& operator=(const CacheManager&) = delete;

    // Replaces any cache registered under the same name; a null cache throws
    // std::invalid_argument.
    void registerCache(const std::string& name, std::shared_ptr<FeatureCache> cache);
    std::shared_ptr<FeatureCache> getCache(const std::string& name) const;  // null when absent
    // Empties every registered cache (as clearAll) and keeps them registered.
    void cleanupAllCaches();
    std::vector<std::string> getCacheNames() const;

private:
    CacheManager() = default;
    ~CacheManager() = default;

    std::unordered_map<std::string, std::shared_ptr<FeatureCache>> caches_;
    mutable std::shared_mutex mutex_;
};

}  // namespace kavil::cache
