#pragma once
// Description of one PH5/PH6 artifact, with its compact binary form (the
// metadata block that the artifact header holds) and its one-line text form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kavil/serialization/schema_version.hpp"

namespace kavil::serialization {

struct PH5PH6ArtifactMetadata {
    SchemaVersion schema_version{1, 1, 0};
    std::string artifact_type;  // raw bytes, e.g. "PH5", "PH6", "CompactSummary"
    std::string algorithm_variant;
    bool has_highdim_extension = false;
    uint8_t max_supported_dimension = 5;
    std::vector<std::string> extension_fields;
    SchemaVersion min_compatible_version;
    // Travel with the record but are not part of the metadata block.
    std::vector<std::string> deprecated_fields;
    std::vector<std::string> new_fields;

    // Little-endian: both versions (six 32-bit parts), the type and variant
    // each as a 16-bit length and its bytes, the flag byte, the dimension byte,
    // the 16-bit extension count and each extension field as length and bytes.
    // A string longer than 65535 bytes or more than 65535 extension fields
    // throw std::length_error, the first offending item in writing order
    // deciding the message.
    std::vector<uint8_t> serializeMetadata() const;

    // Length of the block serializeMetadata would write, with its length
    // errors, without building it.
    size_t metadataBlockSize() const;

    // Parses a block from the start of data (trailing bytes ignored).  False
    // at the first missing byte; each field is stored as soon as it is read,
    // so a failed call leaves the fields before the failure changed.
    bool deserializeMetadata(std::span<const uint8_t> data);

    // PH5PH6Artifact{version=1.1.0,type=...,variant=...,highdim=false,max_dim=5}
    std::string toString() const;
};

}  // namespace kavil::serialization
