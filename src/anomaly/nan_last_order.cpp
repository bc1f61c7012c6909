// Stable radix sort of float64 positions in the NaN-last order.
#include "kavil/anomaly/nan_last_order.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::anomaly {

namespace {

// Byte digits: the scatter of each pass stays within cache far better than
// wider digits at a million values.
constexpr unsigned kDigitBits = 8;
constexpr size_t kBuckets = size_t{1} << kDigitBits;
constexpr unsigned kPasses = 64 / kDigitBits;

// Packed: 12 bytes an entry with 32-bit positions, the common case.
#pragma pack(push, 4)
template <typename Position>
struct Entry {
    uint64_t key;
    Position position;
};
#pragma pack(pop)

unsigned digit(uint64_t key, unsigned pass) {
    return static_cast<unsigned>((key >> (pass * kDigitBits)) & (kBuckets - 1));
}

template <typename Position>
std::vector<size_t> radixOrder(std::span<const double> values) {
    using E = Entry<Position>;
    const size_t n = values.size();
    guardAllocation(checkedMul(n, 2 * sizeof(E) + sizeof(size_t), "sort buffer size"));
    std::vector<E> entries(n), scratch(n);
    std::vector<std::array<size_t, kBuckets>> counts(kPasses);
    for (auto& c : counts) c.fill(0);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t key = nanLastKey(values[i]);
        entries[i] = {key, static_cast<Position>(i)};
        for (unsigned pass = 0; pass < kPasses; ++pass) ++counts[pass][digit(key, pass)];
    }
    for (unsigned pass = 0; pass < kPasses; ++pass) {
        std::array<size_t, kBuckets>& count = counts[pass];
        // A digit that every key shares moves nothing.
        if (count[digit(entries[0].key, pass)] == n) continue;
        size_t offset = 0;
        for (size_t& c : count) {
            const size_t here = c;
            c = offset;
            offset += here;
        }
        for (const E& e : entries) scratch[count[digit(e.key, pass)]++] = e;
        entries.swap(scratch);
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<size_t>(entries[i].position);
    return order;
}

}  // namespace

uint64_t nanLastKey(double value) noexcept {
    constexpr uint64_t kSign = uint64_t{1} << 63;
    if (std::isnan(value)) return std::numeric_limits<uint64_t>::max();
    if (value == 0.0) value = 0.0;  // -0.0 sorts with 0.0
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    // Negative numbers reversed below the positive ones; +inf stays below the NaN key.
    return (bits & kSign) ? ~bits : bits | kSign;
}

std::vector<size_t> nanLastOrder(std::span<const double> values) {
    if (values.empty()) return {};
    if (values.size() <= std::numeric_limits<uint32_t>::max()) return radixOrder<uint32_t>(values);
    return radixOrder<uint64_t>(values);
}

}  // namespace kavil::anomaly
