// Radix sort of float samples in the NaN-last order.
#include "kavil/anomaly/sorted_sample.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "kavil/core/allocation_guard.hpp"

namespace kavil::anomaly {

namespace {

constexpr uint32_t kSign = uint32_t{1} << 31;
constexpr unsigned kDigitBits = 8;
constexpr size_t kBuckets = size_t{1} << kDigitBits;
constexpr unsigned kPasses = 32 / kDigitBits;
// Below this a comparison sort of the keys wins over four counting passes.
constexpr size_t kRadixMinimum = 256;

unsigned digit(uint32_t key, unsigned pass) {
    return static_cast<unsigned>((key >> (pass * kDigitBits)) & (kBuckets - 1));
}

// Inverse of nanLastFloatKey; the NaN key comes back as a quiet NaN.
float keyValue(uint32_t key) {
    return std::bit_cast<float>((key & kSign) ? key & ~kSign : ~key);
}

void radixSort(std::vector<uint32_t>& keys) {
    const size_t n = keys.size();
    std::vector<std::array<size_t, kBuckets>> counts(kPasses);
    for (auto& c : counts) c.fill(0);
    for (const uint32_t key : keys)
        for (unsigned pass = 0; pass < kPasses; ++pass) ++counts[pass][digit(key, pass)];
    std::vector<uint32_t> scratch(n);
    for (unsigned pass = 0; pass < kPasses; ++pass) {
        std::array<size_t, kBuckets>& count = counts[pass];
        // A digit that every key shares moves nothing.
        if (count[digit(keys[0], pass)] == n) continue;
        size_t offset = 0;
        for (size_t& c : count) {
            const size_t here = c;
            c = offset;
            offset += here;
        }
        for (const uint32_t key : keys) scratch[count[digit(key, pass)]++] = key;
        keys.swap(scratch);
    }
}

}  // namespace

uint32_t nanLastFloatKey(float value) noexcept {
    if (std::isnan(value)) return std::numeric_limits<uint32_t>::max();
    if (value == 0.0f) value = 0.0f;  // -0.0 sorts with 0.0
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    // Negative numbers reversed below the positive ones; +inf stays below the NaN key.
    return (bits & kSign) ? ~bits : bits | kSign;
}

std::vector<float> sortedNanLast(std::span<const float> values) {
    const size_t n = values.size();
    // Keys, scratch and the result.
    guardAllocation(n, 3 * sizeof(uint32_t), 0);
    std::vector<uint32_t> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = nanLastFloatKey(values[i]);
    if (n < kRadixMinimum) std::sort(keys.begin(), keys.end());
    else radixSort(keys);
    std::vector<float> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = keyValue(keys[i]);
    return sorted;
}

}  // namespace kavil::anomaly
