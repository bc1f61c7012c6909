#pragma once
// Stable radix sort by 64-bit keys, and the key of a double that orders like
// the number.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kavil {

// Unsigned key ordering like the double: -0.0 just below +0.0, NaN with the
// sign bit clear above +inf.
inline uint64_t orderedBits(double x) noexcept {
    const uint64_t b = std::bit_cast<uint64_t>(x);
    return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}

namespace detail {

// Stable sort of items[0 .. n) whose keys, less `base`, agree above the low
// `bits` bits: eight bits at a time from the top, each bucket in turn, and
// runs of at most 32 items by insertion.  The scratch arrays have the same
// length; the result ends in items.
template <typename T, typename Value, typename Key>
void sortLowBits(T* items, Value* values, T* item_tmp, Value* value_tmp, size_t n, Key& key, uint64_t base,
                 int bits) {
    if (n < 2 || bits <= 0) return;
    if (n <= 32) {
        for (size_t i = 1; i < n; ++i) {
            T item = std::move(items[i]);
            Value value = std::move(values[i]);
            const uint64_t k = key(item);
            size_t j = i;
            for (; j > 0 && key(items[j - 1]) > k; --j) {
                items[j] = std::move(items[j - 1]);
                values[j] = std::move(values[j - 1]);
            }
            items[j] = std::move(item);
            values[j] = std::move(value);
        }
        return;
    }
    const int shift = std::max(bits - 8, 0);
    auto digit = [&](const T& item) { return static_cast<size_t>(((key(item) - base) >> shift) & 255); };
    size_t start[257] = {};
    for (size_t i = 0; i < n; ++i) ++start[digit(items[i]) + 1];
    if (start[digit(items[0]) + 1] == n) {
        sortLowBits(items, values, item_tmp, value_tmp, n, key, base, shift);
        return;
    }
    for (size_t b = 1; b <= 256; ++b) start[b] += start[b - 1];
    size_t fill[256];
    std::copy(start, start + 256, fill);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = fill[digit(items[i])]++;
        item_tmp[at] = std::move(items[i]);
        value_tmp[at] = std::move(values[i]);
    }
    for (size_t b = 0; b < 256; ++b) {
        const size_t first = start[b], count = start[b + 1] - first;
        sortLowBits(item_tmp + first, value_tmp + first, items + first, values + first, count, key, base, shift);
    }
    std::move(item_tmp, item_tmp + n, items);
    std::move(value_tmp, value_tmp + n, values);
}

}  // namespace detail

// Sorts items ascending by key(item) (a uint64_t), stably; values[i] travels
// with items[i].  One pass deals the items into buckets by the top bits that
// vary among the keys, small enough to stay in cache, which are then sorted
// by the remaining bits; the scratch arrays are not zero-filled.
template <typename T, typename Value, typename Key>
void radixSort(std::vector<T>& items, std::vector<Value>& values, Key key) {
    const size_t n = items.size();
    if (n < 2) return;
    uint64_t lo = key(items[0]), hi = lo;
    for (size_t i = 1; i < n; ++i) {
        const uint64_t k = key(items[i]);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
    }
    if (lo == hi) return;
    const int width = static_cast<int>(std::bit_width(hi - lo));
    // About 256 items a bucket.
    const int top = std::min(width, std::clamp(static_cast<int>(std::bit_width(n)) - 8, 1, 16));
    const int shift = width - top;
    std::vector<size_t> start((size_t{1} << top) + 1, 0);
    for (size_t i = 0; i < n; ++i) ++start[((key(items[i]) - lo) >> shift) + 1];
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    auto item_tmp = std::make_unique_for_overwrite<T[]>(n);
    auto value_tmp = std::make_unique_for_overwrite<Value[]>(n);
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = fill[(key(items[i]) - lo) >> shift]++;
        item_tmp[at] = std::move(items[i]);
        value_tmp[at] = std::move(values[i]);
    }
    for (size_t b = 0; b + 1 < start.size(); ++b) {
        const size_t first = start[b], count = start[b + 1] - first;
        T* bucket = item_tmp.get() + first;
        Value* bucket_values = value_tmp.get() + first;
        detail::sortLowBits(bucket, bucket_values, items.data() + first, values.data() + first, count, key, lo, shift);
        // Back while the bucket is still in cache.
        std::move(bucket, bucket + count, items.begin() + static_cast<std::ptrdiff_t>(first));
        std::move(bucket_values, bucket_values + count, values.begin() + static_cast<std::ptrdiff_t>(first));
    }
}

}  // namespace kavil
