/*
 * Tests FeatureCache's timestamp matching and bookkeeping: withinTolerance on extreme int64 pairs,
 * refusal of bad configs and mismatched batch lists, which entry wins when several lie within
 * tolerance, and random put, lookup, evict and clear streams checked against ReferenceShard, a
 * plain slot-by-slot model. Lookups must return the first matching slot in ring order, not the
 * nearest timestamp, and must keep doing so after evictExpired compacts the ring. The last test
 * covers RingBuffer's capacity, full and clear behaviour.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "kavil/cache/feature_cache.hpp"
#include "kavil/cache/ring_buffer.hpp"

using kavil::cache::FeatureCache;
using kavil::cache::withinTolerance;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

FeatureCache::CacheConfig config(uint64_t maxEntries, int64_t ttl) {
    FeatureCache::CacheConfig c;
    c.max_entries = maxEntries;
    c.ttl_ns = ttl;
    return c;
}

// The store/scan rules written out plainly: every slot pre-allocated, first
// match found by a linear scan with the tolerance taken in 128-bit arithmetic.
class ReferenceShard {
public:
    // Slots are sized up front; count_ is how many are live and writePos_ is where the next store
    // lands once all are full.
    explicit ReferenceShard(uint64_t maxEntries) : times_(maxEntries), values_(maxEntries) {}

    void put(int64_t t, float v) {
        // Until full, stores append; after that they overwrite in a circle, so with three slots
        // the fourth store replaces slot 0.
        if (count_ < times_.size()) {
            times_[count_] = t;
            values_[count_] = v;
            ++count_;
        } else {
            times_[writePos_] = t;
            values_[writePos_] = v;
            writePos_ = (writePos_ + 1) % times_.size();
        }
    }

    bool get(int64_t t, int64_t ttl, float* v) const {
        for (uint64_t i = 0; i < count_; ++i) {
            // 128 bits hold the true difference even for kMin against kMax; matching is strict, so
            // a gap of exactly ttl misses.
            __int128 d = static_cast<__int128>(times_[i]) - t;
            if (d < 0) d = -d;
            if (d < ttl) {
                *v = values_[i];
                return true;
            }
        }
        return false;
    }

    // Keeps the first target slots in slot order and leaves writePos_ where it was, the model the
    // cache's evictLru is checked against.
    void truncate(uint64_t target) {
        if (count_ > target) count_ = target;
    }

    void clear() { count_ = writePos_ = 0; }

private:
    std::vector<int64_t> times_;
    std::vector<float> values_;
    uint64_t count_ = 0;
    uint64_t writePos_ = 0;
};

struct Match {
    bool found;
    std::vector<float> features;
};

Match get(FeatureCache& cache, int64_t symbol, int64_t t) {
    Match m;
    m.found = cache.getFeature(symbol, t, m.features);
    return m;
}

}  // namespace

struct ToleranceCase {
    int64_t a, b, tolerance;
    bool expected;
};

class Tolerance : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(Tolerance, AbsoluteDifferenceNeverOverflows) {
    const auto& c = GetParam();
    EXPECT_EQ(withinTolerance(c.a, c.b, c.tolerance), c.expected);
    // Both argument orders must give the same answer.
    EXPECT_EQ(withinTolerance(c.b, c.a, c.tolerance), c.expected);
}

// Worked limits: kMin against 0 is 2^63 apart, one more than kMax, so false; kMin + 1 is exactly
// kMax apart, still false under strict <; kMin + 2 is kMax − 1 apart, so true. A tolerance of 0 or
// below matches nothing, not even equal times.
INSTANTIATE_TEST_SUITE_P(
    FeatureCache, Tolerance,
    ::testing::Values(ToleranceCase{1000, 1000 + 9, 10, true}, ToleranceCase{1000, 1000 + 10, 10, false},
                      ToleranceCase{0, 0, 1, true}, ToleranceCase{0, 0, 0, false}, ToleranceCase{5, 5, -1, false},
                      // Naive a - b wraps to a small number for these pairs.
                      ToleranceCase{kMin, kMax, 60000000000LL, false}, ToleranceCase{kMin, kMax, kMax, false},
                      ToleranceCase{kMin, 0, kMax, false}, ToleranceCase{kMin + 1, 0, kMax, false},
                      ToleranceCase{kMin + 2, 0, kMax, true}, ToleranceCase{kMax, kMax - 1, 2, true},
                      ToleranceCase{kMin, kMin + 1, 2, true}));

TEST(FeatureCache, MaxEntriesZeroIsRefused) { EXPECT_THROW(FeatureCache(config(0, 10)), std::invalid_argument); }

TEST(FeatureCache, BatchListsOfUnequalLengthAreRefusedBeforeAnyWork) {
    FeatureCache cache(config(4, 10));
    const std::vector<int64_t> ids{1, 2};
    const std::vector<int64_t> ts{5};
    const std::vector<float> v{1.0f};
    const std::vector<std::span<const float>> rows{v, v};
    // Mismatched lengths in any list are refused, and the stats afterwards show nothing stored and
    // no access counted.
    EXPECT_THROW(cache.putFeaturesBatch(ids, ts, rows), std::invalid_argument);
    // Here ids and timestamps agree but only one row is given.
    EXPECT_THROW(cache.putFeaturesBatch(ids, std::vector<int64_t>{5, 6}, std::span(rows).first(1)),
                 std::invalid_argument);
    EXPECT_THROW(cache.getFeaturesBatch(ids, ts), std::invalid_argument);
    const auto stats = cache.getStats();
    EXPECT_EQ(stats.total_entries, 0u);
    EXPECT_EQ(stats.accesses, 0u);
}

TEST(FeatureCache, FirstMatchInSlotOrderAfterTheRingWraps) {
    // Slots after storing 10..50 with three slots: [40, 50, 30], write position 2.
    FeatureCache cache(config(3, 15));
    for (int64_t t = 10; t <= 50; t += 10) cache.putFeature(1, t, std::vector<float>{static_cast<float>(t)});
    // With tolerance 15: 35 is 5 from both 40 and 30, and 45 is 5 from both 40 and 50, so slot 0
    // wins each time; 25 matches only 30, since 40 is exactly 15 away; 15 and 65 miss, because 10
    // and 20 were overwritten and 30 and 50 are 15 away.
    EXPECT_EQ(get(cache, 1, 35).features, std::vector<float>{40.0f});  // 40 precedes 30 in slot order
    EXPECT_EQ(get(cache, 1, 45).features, std::vector<float>{40.0f});
    EXPECT_EQ(get(cache, 1, 25).features, std::vector<float>{30.0f});
    EXPECT_FALSE(get(cache, 1, 15).found);
    EXPECT_FALSE(get(cache, 1, 65).found);
}

TEST(FeatureCache, LookupsOfUnknownSymbolsCreateNoShard) {
    FeatureCache cache(config(1000, 10));
    std::vector<float> out;
    int64_t t = 0;
    // Each miss counts an access: these 1000 plus one for getLatestFeature make the 1001 below,
    // and clearSymbol and evictLru on an empty cache evict nothing.
    for (int64_t s = 0; s < 1000; ++s) EXPECT_FALSE(cache.getFeature(s, 0, out));
    EXPECT_FALSE(cache.getLatestFeature(5, out, t));
    cache.clearSymbol(7);
    cache.evictLru(0);
    const auto stats = cache.getStats();
    EXPECT_EQ(stats.total_entries, 0u);
    EXPECT_EQ(stats.accesses, 1001u);
    EXPECT_EQ(stats.evictions, 0u);
}

// Random operation streams against the plain reference: timestamps mostly in
// time order (the binary-searched runs), sometimes out of order (the scan),
// with wraps, truncations and clears in between.
class AgainstReference : public ::testing::TestWithParam<unsigned> {};

TEST_P(AgainstReference, LookupsAgreeWithALinearScan) {
    std::mt19937_64 rng(GetParam());
    // Between 1 and 12 slots, a tolerance of 1 to 40 and a starting clock in [−50, 49]; even seeds
    // keep timestamps non-decreasing.
    const uint64_t maxEntries = 1 + rng() % 12;
    const int64_t ttl = 1 + static_cast<int64_t>(rng() % 40);
    FeatureCache cache(config(maxEntries, ttl));
    ReferenceShard ref(maxEntries);
    int64_t clock = static_cast<int64_t>(rng() % 100) - 50;
    const bool ordered = GetParam() % 2 == 0;
    for (int step = 0; step < 3000; ++step) {
        const unsigned op = rng() % 100;
        if (op < 45) {
            // On odd seeds a draw of 0 mod 8 (one store in eight) moves the clock back by up to
            // 59; otherwise it advances by 0 to 19.
            clock += ordered || rng() % 8 ? static_cast<int64_t>(rng() % 20) : -static_cast<int64_t>(rng() % 60);
            const float v = static_cast<float>(step);
            cache.putFeature(3, clock, std::vector<float>{v});
            ref.put(clock, v);
        } else if (op < 95) {
            // Lookups fall in [clock − 179, clock + 20], so some find recent stores and some miss
            // everything.
            const int64_t t = clock - static_cast<int64_t>(rng() % 200) + 20;
            float expected = 0;
            const bool refFound = ref.get(t, ttl, &expected);
            const Match m = get(cache, 3, t);
            ASSERT_EQ(m.found, refFound) << "step " << step << " t " << t;
            if (refFound) {
                ASSERT_EQ(m.features, std::vector<float>{expected}) << "step " << step;
            }
        } else if (op < 98) {
            // Targets run from 0 to maxEntries inclusive, so some truncations empty the shard and
            // some leave it as is.
            const uint64_t target = rng() % (maxEntries + 1);
            cache.evictLru(target);
            ref.truncate(target);
        } else {
            cache.clearSymbol(3);
            ref.clear();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FeatureCache, AgainstReference, ::testing::Range(0u, 16u));

TEST(FeatureCache, EvictExpiredKeepsOrderAndLookupsStayExact) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const int64_t ttl = 3600LL * 1000000000LL;  // an hour: the test cannot outlive it
    FeatureCache cache(config(4, ttl));
    // Ring of four after six stores: [now+4, now+5, stale, now+3], write position 2.
    const int64_t times[] = {now + 0, kMin, now + 2 - 2 * ttl, now + 3, now + 4, now + 5};
    for (int i = 0; i < 6; ++i) cache.putFeature(1, times[i], std::vector<float>{static_cast<float>(i)});
    cache.evictExpired();
    auto stats = cache.getStats();
    EXPECT_EQ(stats.total_entries, 3u);
    EXPECT_EQ(stats.evictions, 1u);
    // Compacted in slot order: [now+4, now+5, now+3]; slot order still decides.
    EXPECT_EQ(get(cache, 1, now + 3).features, std::vector<float>{4.0f});
    std::vector<float> latest;
    int64_t t = 0;
    ASSERT_TRUE(cache.getLatestFeature(1, latest, t));
    // The latest is chosen by timestamp, not by slot position: now + 5 sits in slot 1.
    EXPECT_EQ(t, now + 5);
    // The next store appends at slot 3, then overwriting resumes at slot 2
    // (where it stood), replacing now+3: [now+4, now+5, now+7, now+6].
    cache.putFeature(1, now + 6, std::vector<float>{6.0f});
    cache.putFeature(1, now + 7, std::vector<float>{7.0f});
    EXPECT_EQ(cache.getStats().total_entries, 4u);
    EXPECT_FALSE(get(cache, 1, now + 4 - ttl).found);  // only now+3 was that close
    // Only now + 7 lies within ttl − 1; now + 6 is exactly ttl away and misses.
    EXPECT_EQ(get(cache, 1, now + 7 + ttl - 1).features, std::vector<float>{7.0f});
    cache.evictLru(0);
    EXPECT_FALSE(get(cache, 1, now + 7).found);
}

TEST(FeatureCache, CompactionThatBreaksTimeOrderStillFindsTheFirstMatch) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const int64_t h = 3600LL * 1000000000LL;
    FeatureCache cache(config(4, h));
    // [stale, now+0.9h, now+0.3h, now+0.4h] compacts to [now+0.9h, now+0.3h, now+0.4h]
    // with the write position at 2, so the first two live slots are out of order.
    const int64_t times[] = {now + h / 10,     now + 2 * h / 10, now + 3 * h / 10,
                             now + 4 * h / 10, now - 5 * h,      now + 9 * h / 10};
    for (int i = 0; i < 6; ++i) cache.putFeature(1, times[i], std::vector<float>{static_cast<float>(i)});
    cache.evictExpired();
    ASSERT_EQ(cache.getStats().total_entries, 3u);
    // The lookup sits at −0.65h: 0.9h in the first live slot is 1.55h away and 0.4h is 1.05h away,
    // so only 0.3h (value 2) lies within the hour, even though an earlier slot holds a later time.
    EXPECT_EQ(get(cache, 1, now + 3 * h / 10 - 95 * h / 100).features, std::vector<float>{2.0f});
}

TEST(RingBuffer, RefusesWhenFullAndCopiesEntries) {
    kavil::cache::RingBuffer ring(2);
    FeatureCache::FeatureEntry e;
    e.features = {1.0f, 2.0f};
    EXPECT_TRUE(ring.push(e));
    e.features.push_back(3.0f);
    EXPECT_TRUE(ring.push(e));
    // The third push is refused rather than wrapped, and the count stays at two.
    EXPECT_FALSE(ring.push(e));
    EXPECT_EQ(ring.size(), 2u);
    EXPECT_TRUE(ring.full());
    ring.clear();
    EXPECT_TRUE(ring.empty());
    // A capacity of uint64 max / 8 is refused at construction with std::length_error.
    EXPECT_THROW(kavil::cache::RingBuffer(std::numeric_limits<uint64_t>::max() / 8), std::length_error);
}
