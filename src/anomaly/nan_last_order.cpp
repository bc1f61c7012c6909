// Stable radix sorts in the NaN-last order: float64 positions and float32 samples.
#include "kavil/anomaly/nan_last_order.hpp"

#include <algorithm>
#include <array>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::anomaly {

namespace {

// Byte digits: the scatter of each pass stays within cache far better than
// wider digits at a million values.
constexpr unsigned kDigitBits = 8;
constexpr size_t kBuckets = size_t{1} << kDigitBits;
// Below this a comparison sort of float keys wins over four counting passes.
constexpr size_t kRadixMinimum = 256;

template <typename Key>
unsigned digit(Key key, unsigned pass) {
    return static_cast<unsigned>((key >> (pass * kDigitBits)) & (kBuckets - 1));
}

// Stable LSD sort of `items` by the unsigned keyOf(item), a byte a pass.
template <typename Item, typename KeyOf>
void radixSort(std::vector<Item>& items, KeyOf keyOf) {
    using Key = decltype(keyOf(items.front()));
    constexpr unsigned kPasses = 8 * sizeof(Key) / kDigitBits;
    const size_t n = items.size();
    if (n == 0) return;
    std::vector<std::array<size_t, kBuckets>> counts(kPasses);
    for (auto& c : counts) c.fill(0);
    for (const Item& item : items) {
        const Key key = keyOf(item);
        for (unsigned pass = 0; pass < kPasses; ++pass) ++counts[pass][digit(key, pass)];
    }
    std::vector<Item> scratch(n);
    for (unsigned pass = 0; pass < kPasses; ++pass) {
        std::array<size_t, kBuckets>& count = counts[pass];
        // A digit that every key shares moves nothing.
        if (count[digit(keyOf(items.front()), pass)] == n) continue;
        size_t offset = 0;
        for (size_t& c : count) {
            const size_t here = c;
            c = offset;
            offset += here;
        }
        for (const Item& item : items) scratch[count[digit(keyOf(item), pass)]++] = item;
        items.swap(scratch);
    }
}

// Packed: 12 bytes an entry with 32-bit positions, the common case.
#pragma pack(push, 4)
template <typename Position>
struct Entry {
    uint64_t key;
    Position position;
};
#pragma pack(pop)

template <typename Position>
std::vector<size_t> radixOrder(std::span<const double> values) {
    using E = Entry<Position>;
    const size_t n = values.size();
    guardAllocation(checkedMul(n, 2 * sizeof(E) + sizeof(size_t), "sort buffer size"));
    std::vector<E> entries(n);
    for (size_t i = 0; i < n; ++i) entries[i] = {nanLastKey(values[i]), static_cast<Position>(i)};
    radixSort(entries, [](const E& e) { return e.key; });
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<size_t>(entries[i].position);
    return order;
}

// Inverse of nanLastKey for floats; the NaN key comes back as a quiet NaN.
float keyValue(uint32_t key) {
    constexpr uint32_t kSign = uint32_t{1} << 31;
    return std::bit_cast<float>((key & kSign) ? key & ~kSign : ~key);
}

}  // namespace

std::vector<size_t> nanLastOrder(std::span<const double> values) {
    if (values.empty()) return {};
    if (values.size() <= std::numeric_limits<uint32_t>::max()) return radixOrder<uint32_t>(values);
    return radixOrder<uint64_t>(values);
}

std::vector<float> sortedNanLast(std::span<const float> values) {
    const size_t n = values.size();
    // Keys, scratch and the result.
    guardAllocation(n, 3 * sizeof(uint32_t), 0);
    std::vector<uint32_t> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = nanLastKey(values[i]);
    if (n < kRadixMinimum) std::sort(keys.begin(), keys.end());
    else radixSort(keys, [](uint32_t key) { return key; });
    std::vector<float> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = keyValue(keys[i]);
    return sorted;
}

}  // namespace kavil::anomaly
