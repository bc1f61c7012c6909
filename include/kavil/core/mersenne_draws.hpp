#pragma once
// Integers and doubles from a 32-bit Mersenne twister by fixed rules.  The
// standard distribution classes may change their algorithm between library
// versions; seeded results (landmarks, initial weights) must not.
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace kavil {

// A 64-bit value of two consecutive draws, the first as the high half.
inline uint64_t mtDraw64(std::mt19937& gen) {
    const uint64_t hi = gen();
    return (hi << 32) | static_cast<uint64_t>(gen());
}

// Uniform index in [0, k), k >= 1, by multiply-and-reject: a draw x is kept
// unless the low half of k * x falls in the biased band.
inline uint64_t mtUniformIndex(std::mt19937& gen, uint64_t k) {
    if (k <= (uint64_t{1} << 32)) {
        const uint64_t threshold = ((uint64_t{1} << 32) - k) % k;
        uint64_t p = k * static_cast<uint64_t>(gen());
        while ((p & 0xffffffffu) < threshold) p = k * static_cast<uint64_t>(gen());
        return p >> 32;
    }
    // Wider ranges: the same on 64-bit values with a 128-bit product.
    const uint64_t threshold = (0 - k) % k;
    unsigned __int128 p = static_cast<unsigned __int128>(k) * mtDraw64(gen);
    while (static_cast<uint64_t>(p) < threshold) p = static_cast<unsigned __int128>(k) * mtDraw64(gen);
    return static_cast<uint64_t>(p >> 64);
}

// Uniform j in [0, i] by bucket rejection: x is kept when its bucket
// floor(x / (i+1)) is a complete one; j = x mod (i+1).
inline uint64_t mtUniformChoice(std::mt19937& gen, uint64_t i) {
    if (i <= 0xffffffffu) {
        const uint64_t range = i + 1;
        constexpr uint64_t top = 0xffffffffu;
        for (;;) {
            const uint64_t x = gen();
            if (x / range < top / range || top % range == i) return x % range;
        }
    }
    // Past 32 bits one draw cannot reach i: the same rule on 64-bit values.
    constexpr uint64_t top = ~uint64_t{0};
    if (i == top) return mtDraw64(gen);
    const uint64_t range = i + 1;
    for (;;) {
        const uint64_t x = mtDraw64(gen);
        if (x / range < top / range || top % range == i) return x % range;
    }
}

// Front-to-back Fisher-Yates.
template <typename T>
void mtShuffle(std::mt19937& gen, std::vector<T>& items) {
    for (size_t i = 1; i < items.size(); ++i) {
        const auto j = static_cast<size_t>(mtUniformChoice(gen, i));
        if (j != i) std::swap(items[i], items[j]);
    }
}

// Uniform double in [0, 1) with 53 random bits from two consecutive draws.
inline double mtUniformDouble(std::mt19937& gen) {
    const uint32_t first = gen();
    const uint32_t second = gen();
    return (static_cast<double>(second) * 2097152.0 + static_cast<double>(first >> 11)) * 0x1p-53;
}

}  // namespace kavil
