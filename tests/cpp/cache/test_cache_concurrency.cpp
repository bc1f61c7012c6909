/*
 * Stress-tests FeatureCache under concurrent use and checks the CacheManager registry. Three
 * writers store {symbol, timestamp} vectors singly and in batches, three readers check every hit
 * with consistent(), one thread cycles clears, evictions and stats, and one thread works the
 * CacheManager singleton; every bad read adds to an atomic that must end at zero. The second test
 * checks the singleton's identity, the refusal of null caches, cleanup that empties entries and
 * resets access counts, and that a cache stays alive until every name holding it is replaced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavil/cache/cache_manager.hpp"
#include "kavil/cache/feature_cache.hpp"

using kavil::cache::CacheManager;
using kavil::cache::FeatureCache;

namespace {

// Symbols run from 0 to 47; kTtl is both the cache's tolerance and the slack consistent() allows.
constexpr int64_t kSymbols = 48;
constexpr int64_t kTtl = 8;

// Every stored vector is {symbol, timestamp}, so a reader can tell a torn or
// misplaced entry from a good one.
bool consistent(int64_t symbol, int64_t t, const std::vector<float>& v) {
    // v[1] holds the stored timestamp as a float, exact below 20,000; a lookup at t may return any
    // entry within kTtl, so t = 100 accepts a stored 95 but not 92.
    if (v.size() != 2 || v[0] != static_cast<float>(symbol)) return false;
    const int64_t stored = static_cast<int64_t>(v[1]);
    return stored - t < kTtl && t - stored < kTtl;
}

}  // namespace

TEST(FeatureCacheConcurrency, PutGetAndClearAllAcrossSymbols) {
    FeatureCache::CacheConfig config;
    config.max_entries = 16;
    config.ttl_ns = kTtl;
    auto cache = std::make_shared<FeatureCache>(config);
    CacheManager::instance().registerCache("stress", cache);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0};
    std::vector<std::thread> threads;

    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (int64_t t = 0; t < 20000; ++t) {
                // Because 7 and 48 share no factor, each writer visits every symbol, so the
                // writers contend on the same shards.
                const int64_t s = (t * 7 + w) % kSymbols;
                cache->putFeature(s, t, std::vector<float>{static_cast<float>(s), static_cast<float>(t)});
                // Every 64th step also stores s and its neighbour through the batch path, both at
                // timestamp t.
                if (t % 64 == 0) {
                    std::vector<int64_t> ids{s, (s + 1) % kSymbols};
                    std::vector<int64_t> ts{t, t};
                    std::vector<float> a{static_cast<float>(s), static_cast<float>(t)};
                    std::vector<float> b{static_cast<float>((s + 1) % kSymbols), static_cast<float>(t)};
                    std::vector<std::span<const float>> rows{a, b};
                    cache->putFeaturesBatch(ids, ts, rows);
                }
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            std::vector<float> v;
            int64_t latest = 0;
            for (int64_t i = 0; !stop.load(); ++i) {
                const int64_t s = (i + r) % kSymbols;
                const int64_t t = i % 20000;
                if (cache->getFeature(s, t, v) && !consistent(s, t, v)) bad.fetch_add(1);
                // The latest entry is checked against the timestamp it reports, not against t.
                if (cache->getLatestFeature(s, v, latest) && !consistent(s, latest, v)) bad.fetch_add(1);
                std::vector<int64_t> ids{s, s + 1000};  // the second symbol is never stored
                std::vector<int64_t> ts{t, t};
                auto batch = cache->getFeaturesBatch(ids, ts);
                if (batch.found[1] != 0) bad.fetch_add(1);
                if (batch.found[0] != 0) {
                    auto f = batch.features(0);
                    if (!consistent(s, t, std::vector<float>(f.begin(), f.end()))) bad.fetch_add(1);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int64_t i = 0; !stop.load(); ++i) {
            switch (i % 6) {
                // One operation per turn in rotation: clear all, evictLru with targets 0 to 4,
                // clear one symbol, drop expired, read stats, reset stats.
                case 0: cache->clearAll(); break;
                case 1: cache->evictLru(static_cast<uint64_t>(i % 5)); break;
                case 2: cache->clearSymbol(i % kSymbols); break;
                case 3: cache->evictExpired(); break;
                case 4: {
                    auto stats = cache->getStats();
                    // Only symbols 0 to 47 are ever stored, each with at most 16 slots, so a
                    // report above 48 × 16 = 768 counts as a bad read.
                    if (stats.total_entries > kSymbols * 16) bad.fetch_add(1);
                    break;
                }
                default: cache->resetStats(); break;
            }
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        auto& manager = CacheManager::instance();
        for (int64_t i = 0; !stop.load(); ++i) {
            manager.cleanupAllCaches();
            // This thread works the singleton while the others use the cache it holds under
            // "stress"; getCache must keep returning that same pointer.
            if (manager.getCache("stress") != cache) bad.fetch_add(1);
            // Replacing another name releases the old cache while "stress" is in use.
            manager.registerCache("stress-other", std::make_shared<FeatureCache>(FeatureCache::CacheConfig{}));
            // Both "stress" and "stress-other" are registered, so fewer than two names counts as a
            // bad read.
            if (manager.getCacheNames().size() < 2) bad.fetch_add(1);
            std::this_thread::yield();
        }
    });

    // Writers are joined first and only then is stop set, because the readers, the maintenance
    // thread and the manager thread loop until it; joining them earlier would never return.
    for (int w = 0; w < 3; ++w) threads[w].join();
    stop.store(true);
    for (size_t i = 3; i < threads.size(); ++i) threads[i].join();

    EXPECT_EQ(bad.load(), 0u);
    // Once the writers are done, the cache still works as a plain store.
    cache->clearAll();
    cache->putFeature(5, 100, std::vector<float>{5.0f, 100.0f});
    std::vector<float> v;
    ASSERT_TRUE(cache->getFeature(5, 100, v));
    EXPECT_TRUE(consistent(5, 100, v));
}

TEST(CacheManager, SharesRegisteredCachesAndCleansThemInPlace) {
    auto& manager = CacheManager::instance();
    EXPECT_EQ(&manager, &CacheManager::instance());
    auto a = std::make_shared<FeatureCache>(FeatureCache::CacheConfig{});
    std::weak_ptr<FeatureCache> watch = a;
    manager.registerCache("mgr-a", a);
    manager.registerCache("mgr-a2", a);
    EXPECT_EQ(manager.getCache("mgr-a"), a);
    EXPECT_EQ(manager.getCache("mgr-missing"), nullptr);
    // A null cache is refused with invalid_argument and leaves no name behind, as the lookup below
    // and the final name list show.
    EXPECT_THROW(manager.registerCache("mgr-null", nullptr), std::invalid_argument);
    EXPECT_EQ(manager.getCache("mgr-null"), nullptr);

    a->putFeature(1, 10, std::vector<float>{1.0f});
    std::vector<float> v;
    a->getFeature(1, 10, v);
    // The lookup above counted one access; after cleanupAllCaches both entries and accesses read
    // zero on a, the very object the manager holds.
    manager.cleanupAllCaches();
    const auto stats = a->getStats();
    EXPECT_EQ(stats.total_entries, 0u);
    EXPECT_EQ(stats.accesses, 0u);

    // The manager keeps the cache alive after the caller lets go, until both
    // names are replaced.
    a.reset();
    ASSERT_FALSE(watch.expired());
    manager.registerCache("mgr-a", std::make_shared<FeatureCache>(FeatureCache::CacheConfig{}));
    EXPECT_FALSE(watch.expired());
    manager.registerCache("mgr-a2", std::make_shared<FeatureCache>(FeatureCache::CacheConfig{}));
    EXPECT_TRUE(watch.expired());

    auto names = manager.getCacheNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "mgr-a"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "mgr-null"), names.end());
}
