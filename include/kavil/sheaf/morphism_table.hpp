#pragma once
// Morphisms keyed by the stalk pair (from, to) they connect.
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "kavil/sheaf/sparse_morphism.hpp"

namespace kavil::sheaf::morphism {

struct StalkPair {
    int32_t from = 0;
    int32_t to = 0;
    friend bool operator==(const StalkPair&, const StalkPair&) = default;
    friend auto operator<=>(const StalkPair&, const StalkPair&) = default;
};

// from x 0x9E3779B97F4A7C15 XOR (to + 0x9E3779B97F4A7C15), both ids read as
// unsigned 32-bit values, modulo 2^64.
inline uint64_t morphismPairHash(const StalkPair& key) noexcept {
    constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
    const uint64_t from = static_cast<uint32_t>(key.from);
    const uint64_t to = static_cast<uint32_t>(key.to);
    return (from * kGolden) ^ (to + kGolden);
}

struct StalkPairHash {
    size_t operator()(const StalkPair& key) const noexcept { return morphismPairHash(key); }
};

using MorphismTable = std::unordered_map<StalkPair, SparseMorphism, StalkPairHash>;

}  // namespace kavil::sheaf::morphism
