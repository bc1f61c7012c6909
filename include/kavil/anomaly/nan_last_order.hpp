#pragma once
// Sorting in the shared NaN-last order (numbers ascending, -0.0 equal to
// 0.0, then +inf, then every NaN equal) by stable radix sorts of
// order-preserving integer keys, several times faster than a comparison
// sort: the permutation that sorts float64 values, and float32 samples
// sorted outright, the form every lifetime distance walks.
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace kavil::anomaly {

// An unsigned key of the value's width whose integer order is the NaN-last
// order of the values.
template <std::floating_point T>
auto nanLastKey(T value) noexcept {
    using Key = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    static_assert(sizeof(Key) == sizeof(T));
    constexpr unsigned kSignShift = 8 * sizeof(Key) - 1;
    constexpr Key kSign = Key{1} << kSignShift;
    constexpr Key kInfinity = std::bit_cast<Key>(std::numeric_limits<T>::infinity());
    // Selects instead of branches: a sort's counting passes run this on
    // every value, and random signs would mispredict.
    const Key bits = std::bit_cast<Key>(value);
    const Key magnitude = bits & ~kSign;
    // Negative numbers reversed below the positive ones; +inf stays below the NaN key.
    const Key ordered = bits ^ (Key(Key{0} - (bits >> kSignShift)) | kSign);
    const Key key = magnitude == 0 ? kSign : ordered;  // -0.0 sorts with 0.0
    return magnitude > kInfinity ? std::numeric_limits<Key>::max() : key;
}

// Inverse of nanLastKey; the NaN key comes back as a quiet NaN.
template <typename Key>
auto keyValue(Key key) noexcept {
    using T = std::conditional_t<sizeof(Key) == 4, float, double>;
    constexpr Key kSign = Key{1} << (8 * sizeof(Key) - 1);
    return std::bit_cast<T>((key & kSign) ? Key(key & ~kSign) : Key(~key));
}

// A value's key and where it stood.  Packed: 12 bytes with 32-bit positions,
// the common case.
#pragma pack(push, 4)
template <typename Position>
struct RankEntry {
    uint64_t key;
    Position position;
};
#pragma pack(pop)

// Every value's position in the order of (value, position), with the value
// as its key decodes it: -0.0 as 0.0 and every NaN as one quiet NaN.  Held
// as the sorted keys with their positions, so no second array is built.
class NanLastRanking {
public:
    explicit NanLastRanking(std::span<const double> values);

    size_t size() const noexcept { return size_; }
    // The k-th value of the order, and the position it stood at.
    double value(size_t k) const noexcept { return narrow_ ? keyValue(narrow_[k].key) : keyValue(wide_[k].key); }
    size_t position(size_t k) const noexcept {
        return narrow_ ? narrow_[k].position : static_cast<size_t>(wide_[k].position);
    }

private:
    size_t size_ = 0;
    // 32-bit positions below 2^32 values, 64-bit ones beyond.
    std::unique_ptr<RankEntry<uint32_t>[]> narrow_;
    std::unique_ptr<RankEntry<uint64_t>[]> wide_;
};

// Positions 0 .. n-1 in the order of (value, position).
std::vector<size_t> nanLastOrder(std::span<const double> values);

// The values ascending in that order; -0.0 comes back as 0.0 and every NaN
// as one quiet NaN, which changes no distance computed from them.
std::vector<float> sortedNanLast(std::span<const float> values);

// The same, in place: spares the copy where the caller owns the values.
void sortNanLast(std::span<float> values);

}  // namespace kavil::anomaly
