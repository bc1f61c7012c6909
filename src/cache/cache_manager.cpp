/*
 * Keeps one process-wide registry that maps names to shared feature caches, behind a shared mutex.
 * Registration and bulk clearing take the mutex exclusively, while lookups and name listings share
 * it.
 */
#include "kavil/cache/cache_manager.hpp"

#include <mutex>
#include <stdexcept>

namespace kavil::cache {

CacheManager& CacheManager::instance() {
    static CacheManager manager;
    return manager;
}

void CacheManager::registerCache(const std::string& name, std::shared_ptr<FeatureCache> cache) {
    if (!cache) throw std::invalid_argument("cache must not be null");
    // Declared before the lock, so a displaced cache is destroyed after the lock is released, not
    // while it is held.
    std::shared_ptr<FeatureCache> replaced;  // released after the lock
    std::unique_lock lock(mutex_);
    auto [it, inserted] = caches_.try_emplace(name, cache);
    if (!inserted) {
        replaced = std::move(it->second);
        it->second = std::move(cache);
    }
}

std::shared_ptr<FeatureCache> CacheManager::getCache(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = caches_.find(name);
    // An unknown name yields null. A cache that is found stays alive for the caller even if it is
    // replaced later.
    return it == caches_.end() ? nullptr : it->second;
}

void CacheManager::cleanupAllCaches() {
    // Manager lock first, then each cache's map lock, one cache at a time.
    std::unique_lock lock(mutex_);
    for (auto& [name, cache] : caches_) cache->clearAll();
}

std::vector<std::string> CacheManager::getCacheNames() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> names;
    names.reserve(caches_.size());
    for (const auto& [name, cache] : caches_) names.push_back(name);
    return names;
}

}  // namespace kavil::cache
