#pragma once
// Shared by the PH5/PH6 fuzz targets: a metadata block that was read is
// written again as the bytes it was read from, but for the flag byte (any
// non-zero value reads as set and is written as 1).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "kavil/serialization/ph5ph6_artifact_metadata.hpp"

namespace kavil::fuzz {

inline void checkBlockReencodes(const serialization::PH5PH6ArtifactMetadata& read, const uint8_t* data, size_t size) {
    const std::vector<uint8_t> block = read.serializeMetadata();
    FUZZ_CHECK(block.size() <= size);
    std::vector<uint8_t> original(data, data + block.size());
    // Six version parts, then the type and the variant with their lengths.
    const size_t flag = 24 + 2 + read.artifact_type.size() + 2 + read.algorithm_variant.size();
    original[flag] = original[flag] != 0;
    FUZZ_CHECK(block == original);
}

}  // namespace kavil::fuzz
