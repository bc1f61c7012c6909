#pragma once
// Stable least-significant-digit radix sort by 64-bit keys, and the key of a
// double that orders like the number.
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

// Sorts items ascending by key(item) (a uint64_t), stably; values[i] travels
// with items[i].  Eleven-bit digits, and a digit that all keys share costs no
// pass.  The scratch buffers are not zero-filled.
template <typename T, typename Value, typename Key>
void radixSort(std::vector<T>& items, std::vector<Value>& values, Key key) {
    constexpr int kBits = 11;
    constexpr size_t kBuckets = size_t{1} << kBits;
    constexpr int kDigits = (64 + kBits - 1) / kBits;
    const size_t n = items.size();
    if (n < 2) return;
    std::vector<size_t> counts(kDigits * kBuckets, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = key(items[i]);
        for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((k >> (d * kBits)) & (kBuckets - 1))];
    }
    std::unique_ptr<T[]> item_tmp;
    std::unique_ptr<Value[]> value_tmp;
    T* from_items = items.data();
    Value* from_values = values.data();
    T* to_items = nullptr;
    Value* to_values = nullptr;
    for (int d = 0; d < kDigits; ++d) {
        size_t* count = counts.data() + d * kBuckets;
        const int shift = d * kBits;
        if (count[(key(from_items[0]) >> shift) & (kBuckets - 1)] == n) continue;
        if (!item_tmp) {
            item_tmp = std::make_unique_for_overwrite<T[]>(n);
            value_tmp = std::make_unique_for_overwrite<Value[]>(n);
            to_items = item_tmp.get();
            to_values = value_tmp.get();
        }
        size_t sum = 0;
        for (size_t b = 0; b < kBuckets; ++b) sum += std::exchange(count[b], sum);
        for (size_t i = 0; i < n; ++i) {
            const size_t at = count[(key(from_items[i]) >> shift) & (kBuckets - 1)]++;
            to_items[at] = std::move(from_items[i]);
            to_values[at] = std::move(from_values[i]);
        }
        std::swap(from_items, to_items);
        std::swap(from_values, to_values);
    }
    if (from_items != items.data()) {
        for (size_t i = 0; i < n; ++i) {
            items[i] = std::move(from_items[i]);
            values[i] = std::move(from_values[i]);
        }
    }
}

}  // namespace kavil
