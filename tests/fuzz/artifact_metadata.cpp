// The PH5/PH6 metadata block reader on any bytes (Python's
// deserialize_metadata takes them straight from the caller): a block it
// accepts is written again as the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <span>

#include "block_check.hpp"
#include "kavil/serialization/ph5ph6_artifact_metadata.hpp"

using kavil::serialization::PH5PH6ArtifactMetadata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PH5PH6ArtifactMetadata metadata;
    if (!metadata.deserializeMetadata(std::span<const uint8_t>(data, size))) return 0;
    kavil::fuzz::checkBlockReencodes(metadata, data, size);
    return 0;
}
