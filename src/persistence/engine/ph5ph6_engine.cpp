// The engine's input and output digests: four FNV-1a-64 passes over 64-bit words.
#include "kavil/persistence/engine/ph5ph6_engine.hpp"

#include <bit>

namespace kavil::persistence {

// Bytes go in low-order first, and every lane of state_ takes each byte as one FNV-1a step.
void DigestBuilder::add(uint64_t value) noexcept {
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    for (int byte = 0; byte < 8; ++byte) {
        const uint64_t b = (value >> (8 * byte)) & 0xffU;
        for (uint64_t& h : state_) h = (h ^ b) * kPrime;
    }
}

// The raw bit pattern is hashed, so 0.0 and -0.0 give different digests.
void DigestBuilder::add(double value) noexcept { add(std::bit_cast<uint64_t>(value)); }

Digest outputChecksum(const std::vector<PersistenceFeature>& features) {
    DigestBuilder digest;
    for (const PersistenceFeature& f : features) {
        // The length prefix keeps feature boundaries distinct: indices [1,2] then [3] hash
        // differently from [1] then [2,3].
        digest.add(static_cast<uint64_t>(f.indices.size()));
        for (uint64_t index : f.indices) digest.add(index);
        digest.add(f.persistence);
    }
    return digest.digest();
}

}  // namespace kavil::persistence
