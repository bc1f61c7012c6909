// Stable radix sorts in the NaN-last order: float64 values with their
// positions, and float32 samples.
#include "kavil/anomaly/nan_last_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <span>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::anomaly {

namespace {

// Eleven-bit digits: six passes over 64-bit keys (three over 32-bit ones)
// instead of eight (four) byte passes, about a fifth less time at a million
// values; the 2048 counters of a pass still sit in the first-level cache.
constexpr unsigned kDigitBits = 11;
constexpr size_t kBuckets = size_t{1} << kDigitBits;
// Below this a comparison sort of float keys wins over the counting passes.
constexpr size_t kRadixMinimum = 256;

constexpr const char* kSorting = "sorting the values";

template <typename Key>
constexpr unsigned kPasses = (8 * sizeof(Key) + kDigitBits - 1) / kDigitBits;

template <typename Key>
unsigned digit(Key key, unsigned pass) {
    return static_cast<unsigned>((key >> (pass * kDigitBits)) & (kBuckets - 1));
}

// Turns the counts into the offsets where each count's items start;
// returns the largest count.
template <typename Count, size_t Extent>
Count startOffsets(std::span<Count, Extent> counts) {
    Count offset = 0, largest = 0;
    for (Count& c : counts) {
        const Count here = c;
        c = offset;
        offset += here;
        largest = std::max(largest, here);
    }
    return largest;
}

// The counts of every pass's digits, gathered in one pass over the keys.
template <typename Key>
struct Histograms {
    std::array<std::array<size_t, kBuckets>, kPasses<Key>> counts{};

    void add(Key key) {
        for (unsigned pass = 0; pass < kPasses<Key>; ++pass) ++counts[pass][digit(key, pass)];
    }
};

// Stable LSD sort of the n `items` by the unsigned keyOf(item), whose
// digit counts `histograms` holds, through `scratch` of n items; returns
// whichever of the two holds the sorted items.
template <typename Item, typename KeyOf, typename Key = std::invoke_result_t<KeyOf, const Item&>>
Item* radixSort(Item* items, Item* scratch, size_t n, KeyOf keyOf, Histograms<Key>& histograms) {
    Item* from = items;
    Item* to = scratch;
    for (unsigned pass = 0; pass < kPasses<Key>; ++pass) {
        std::array<size_t, kBuckets>& count = histograms.counts[pass];
        // A digit that every key shares moves nothing.
        if (count[digit(keyOf(from[0]), pass)] == n) continue;
        startOffsets(std::span(count));
        for (size_t i = 0; i < n; ++i) to[count[digit(keyOf(from[i]), pass)]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

// The sorted entries of values below the bucket sorts' size.
template <typename Position>
std::unique_ptr<RankEntry<Position>[]> radixRanking(std::span<const double> values) {
    using E = RankEntry<Position>;
    const size_t n = values.size();
    // Entries and their scratch.
    return guardedAllocation(checkedMul(n, 2 * sizeof(E), "sort buffer size"), kSorting, [&] {
        // No zeroing: every slot is written before it is read.
        std::unique_ptr<E[]> entries(new E[n]);
        std::unique_ptr<E[]> scratch(new E[n]);
        auto histograms = std::make_unique<Histograms<uint64_t>>();
        for (size_t i = 0; i < n; ++i) {
            entries[i] = {nanLastKey(values[i]), static_cast<Position>(i)};
            histograms->add(entries[i].key);
        }
        const E* sorted = radixSort(entries.get(), scratch.get(), n, [](const E& e) { return e.key; }, *histograms);
        return sorted == entries.get() ? std::move(entries) : std::move(scratch);
    });
}

// From this size on, float32 samples are split by the top 16 bits of their
// keys in one pass over memory, and each bucket (a few kilobytes for most
// samples) is finished in the first-level cache: at a million values this
// takes about a third less time than three 11-bit passes over the array.
constexpr size_t kBucketMinimum = size_t{1} << 16;
constexpr unsigned kBucketBits = 16;
constexpr size_t kTopBuckets = size_t{1} << kBucketBits;
// Below this a bucket is finished by insertion, cheaper than clearing and
// summing 512 counters.
constexpr size_t kInsertionMaximum = 32;

// Sorts a bucket's `m` keys, which share their top 16 bits, by the low 16
// in two stable byte passes through `tmp` (a pass whose byte all keys share
// is skipped), and writes their values to `out`.
template <typename Count>
void finishBucket(const uint32_t* keys, size_t m, uint32_t* tmp, float* out) {
    if (m < kInsertionMaximum) {
        for (size_t i = 0; i < m; ++i) {
            const uint32_t key = keys[i];
            size_t j = i;
            for (; j > 0 && tmp[j - 1] > key; --j) tmp[j] = tmp[j - 1];
            tmp[j] = key;
        }
        for (size_t i = 0; i < m; ++i) out[i] = keyValue(tmp[i]);
        return;
    }
    std::array<Count, 256> low{}, high{};
    for (size_t i = 0; i < m; ++i) {
        ++low[keys[i] & 0xFF];
        ++high[(keys[i] >> 8) & 0xFF];
    }
    const bool sortLow = low[keys[0] & 0xFF] != m;
    const bool sortHigh = high[(keys[0] >> 8) & 0xFF] != m;
    startOffsets(std::span(low));
    startOffsets(std::span(high));
    if (sortLow && sortHigh) {
        for (size_t i = 0; i < m; ++i) tmp[low[keys[i] & 0xFF]++] = keys[i];
        for (size_t i = 0; i < m; ++i) out[high[(tmp[i] >> 8) & 0xFF]++] = keyValue(tmp[i]);
    } else if (sortLow) {
        for (size_t i = 0; i < m; ++i) out[low[keys[i] & 0xFF]++] = keyValue(keys[i]);
    } else if (sortHigh) {
        for (size_t i = 0; i < m; ++i) out[high[(keys[i] >> 8) & 0xFF]++] = keyValue(keys[i]);
    } else {
        for (size_t i = 0; i < m; ++i) out[i] = keyValue(keys[i]);
    }
}

// Counts of type Count hold any bucket's size.
template <typename Count>
void bucketSort(std::span<float> values) {
    const size_t n = values.size();
    // Zeroed: the count, then the end, of each bucket.
    std::unique_ptr<Count[]> ends(new Count[kTopBuckets]());
    for (const float v : values) ++ends[nanLastKey(v) >> kBucketBits];
    const Count largest = startOffsets(std::span(ends.get(), kTopBuckets));
    // No zeroing: every slot is written before it is read.
    std::unique_ptr<uint32_t[]> keys(new uint32_t[n]);
    for (const float v : values) {
        const uint32_t key = nanLastKey(v);
        keys[ends[key >> kBucketBits]++] = key;
    }
    std::unique_ptr<uint32_t[]> tmp(new uint32_t[largest]);
    size_t begin = 0;
    for (size_t b = 0; b < kTopBuckets; ++b) {
        const size_t end = ends[b];
        if (end != begin) finishBucket<Count>(keys.get() + begin, end - begin, tmp.get(), values.data() + begin);
        begin = end;
    }
}

constexpr unsigned kLowBytes = (64 - kBucketBits) / 8;
constexpr size_t kByteCounts = size_t{kLowBytes} << 8;

// Entries that share the top 16 bits of their keys, in the order of their
// low 48 bits by stable byte passes between `entries` and `tmp` (a byte
// every entry shares is skipped); returns whichever holds the result.
// `countsBuffer` holds kByteCounts counters.
template <typename Count, typename E>
E* sortByBytes(E* entries, size_t m, E* tmp, Count* countsBuffer) {
    const auto byte = [](uint64_t key, unsigned d) { return static_cast<size_t>((key >> (8 * d)) & 0xFF); };
    const auto counts = [countsBuffer](unsigned d) { return std::span<Count, 256>(countsBuffer + 256 * d, 256); };
    std::fill(countsBuffer, countsBuffer + kByteCounts, Count{0});
    for (size_t i = 0; i < m; ++i)
        for (unsigned d = 0; d < kLowBytes; ++d) ++counts(d)[byte(entries[i].key, d)];
    E* from = entries;
    E* to = tmp;
    for (unsigned d = 0; d < kLowBytes; ++d) {
        if (counts(d)[byte(from[0].key, d)] == m) continue;
        Count* next = counts(d).data();
        startOffsets(counts(d));
        for (size_t i = 0; i < m; ++i) to[next[byte(from[i].key, d)]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

// Stable insertion sort of m entries in place: an entry passes only greater keys.
template <typename E>
void insertionSort(E* entries, size_t m) {
    for (size_t i = 1; i < m; ++i) {
        const E e = entries[i];
        size_t j = i;
        for (; j > 0 && entries[j - 1].key > e.key; --j) entries[j] = entries[j - 1];
        entries[j] = e;
    }
}

// A bucket too large for insertion is split again, by the next bits of its
// keys into about twice as many sub-buckets as it holds entries, most of
// which then hold one entry or none: two passes instead of up to six byte
// passes.  Only a sub-bucket too large for insertion takes the byte passes.
constexpr unsigned kMaxSplitBits = 16;

// Sorts a bucket's entries (one value of the top 16 key bits) in place;
// `tmp` has room for them.  `splitCounts` holds 2^kMaxSplitBits counters,
// `byteCounts` kByteCounts.
template <typename Count, typename E>
void sortBucket(E* entries, size_t m, E* tmp, Count* splitCounts, Count* byteCounts) {
    if (m < kInsertionMaximum) return insertionSort(entries, m);
    const unsigned bits = std::min<unsigned>(kMaxSplitBits, static_cast<unsigned>(std::bit_width(m)) + 1);
    const unsigned shift = 64 - kBucketBits - bits;
    const size_t subBuckets = size_t{1} << bits;
    const auto sub = [shift, subBuckets](uint64_t key) { return static_cast<size_t>(key >> shift) & (subBuckets - 1); };
    std::fill(splitCounts, splitCounts + subBuckets, Count{0});
    for (size_t i = 0; i < m; ++i) ++splitCounts[sub(entries[i].key)];
    startOffsets(std::span(splitCounts, subBuckets));
    for (size_t i = 0; i < m; ++i) tmp[splitCounts[sub(entries[i].key)]++] = entries[i];
    // splitCounts[b] is now the end of sub-bucket b; the bucket's own room is free for scratch.
    size_t begin = 0;
    for (size_t b = 0; b < subBuckets; ++b) {
        const size_t end = splitCounts[b];
        if (end - begin < kInsertionMaximum) {
            insertionSort(tmp + begin, end - begin);
        } else {
            const E* sorted = sortByBytes(tmp + begin, end - begin, entries + begin, byteCounts);
            if (sorted != tmp + begin) std::copy(sorted, sorted + (end - begin), tmp + begin);
        }
        begin = end;
    }
    std::copy(tmp, tmp + m, entries);
}

// The float64 counterpart of bucketSort, with positions: buckets by the top
// 16 bits of the keys, each finished in cache; the entries sorted.
template <typename Position, typename Count>
std::unique_ptr<RankEntry<Position>[]> bucketRanking(std::span<const double> values) {
    using E = RankEntry<Position>;
    const size_t n = values.size();
    // Entries and the largest bucket's scratch (n at most).
    return guardedAllocation(checkedMul(n, 2 * sizeof(E), "sort buffer size"), kSorting, [&] {
        std::unique_ptr<Count[]> ends(new Count[kTopBuckets]());
        constexpr unsigned kShift = 64 - kBucketBits;
        for (const double v : values) ++ends[nanLastKey(v) >> kShift];
        const Count largest = startOffsets(std::span(ends.get(), kTopBuckets));
        std::unique_ptr<E[]> entries(new E[n]);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t key = nanLastKey(values[i]);
            entries[ends[key >> kShift]++] = {key, static_cast<Position>(i)};
        }
        std::unique_ptr<E[]> tmp(new E[largest]);
        std::unique_ptr<Count[]> splitCounts(new Count[size_t{1} << kMaxSplitBits]);
        std::unique_ptr<Count[]> byteCounts(new Count[kByteCounts]);
        size_t begin = 0;
        for (size_t b = 0; b < kTopBuckets; ++b) {
            const size_t end = ends[b];
            if (end != begin)
                sortBucket<Count>(entries.get() + begin, end - begin, tmp.get(), splitCounts.get(), byteCounts.get());
            begin = end;
        }
        return entries;
    });
}

}  // namespace

NanLastRanking::NanLastRanking(std::span<const double> values) : size_(values.size()) {
    if (values.empty()) return;
    const bool bucketed = values.size() >= kBucketMinimum;
    if (values.size() <= std::numeric_limits<uint32_t>::max())
        narrow_ = bucketed ? bucketRanking<uint32_t, uint32_t>(values) : radixRanking<uint32_t>(values);
    else
        wide_ = bucketed ? bucketRanking<uint64_t, size_t>(values) : radixRanking<uint64_t>(values);
}

std::vector<size_t> nanLastOrder(std::span<const double> values) {
    const NanLastRanking ranking(values);
    std::vector<size_t> order(ranking.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = ranking.position(k);
    return order;
}

std::vector<float> sortedNanLast(std::span<const float> values) {
    // The copy and what the sort takes.
    return guardedAllocation(pricedBytes(values.size(), 3 * sizeof(uint32_t), 0, 0), kSorting, [&] {
        std::vector<float> sorted(values.begin(), values.end());
        sortNanLast(sorted);
        return sorted;
    });
}

void sortNanLast(std::span<float> values) {
    const size_t n = values.size();
    // Keys and scratch (or the largest bucket's, never more).
    guardedAllocation(pricedBytes(n, 2 * sizeof(uint32_t), 0, 0), kSorting, [&] {
        if (n >= kBucketMinimum) {
            if (n <= std::numeric_limits<uint32_t>::max()) return bucketSort<uint32_t>(values);
            return bucketSort<size_t>(values);
        }
        std::unique_ptr<uint32_t[]> keys(new uint32_t[n]);
        const uint32_t* ordered = keys.get();
        std::unique_ptr<uint32_t[]> scratch;
        if (n < kRadixMinimum) {
            for (size_t i = 0; i < n; ++i) keys[i] = nanLastKey(values[i]);
            std::sort(keys.get(), keys.get() + n);
        } else {
            scratch.reset(new uint32_t[n]);
            auto histograms = std::make_unique<Histograms<uint32_t>>();
            for (size_t i = 0; i < n; ++i) {
                keys[i] = nanLastKey(values[i]);
                histograms->add(keys[i]);
            }
            ordered = radixSort(keys.get(), scratch.get(), n, [](uint32_t key) { return key; }, *histograms);
        }
        for (size_t i = 0; i < n; ++i) values[i] = keyValue(ordered[i]);
    });
}

}  // namespace kavil::anomaly
