#pragma once
// The serialization-context options through which a caller overrides the
// artifact metadata that the PH5/PH6 serializer and migrator build.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "kavil/serialization/ph5ph6_artifact_metadata.hpp"
#include "kavil/serialization/serialization_context.hpp"

namespace kavil::serialization::artifact {

using Options = std::unordered_map<std::string, std::string>;

// Absent: current.  Present: true only for "1", "true", "TRUE" and "yes".
bool readBoolOption(const Options& options, const std::string& key, bool current);

// Absent: current.  Present: the text read as a 32-bit unsigned number the
// way strtoul reads base 10 (leading blanks and a sign accepted, trailing
// characters ignored, a minus negating modulo 2^32), capped at 255.  Text
// without leading digits, or a magnitude above 4294967295, writes one
// "error: " line to standard error and keeps current.
uint8_t readU8Option(const Options& options, const std::string& key, uint8_t current);

// min_compatible_version becomes the context's schema version; then, in this
// order, "artifact_type" (only when allowArtifactType; non-empty replaces),
// "algorithm_variant" (non-empty replaces), "has_highdim_extension",
// "max_supported_dimension" and "extension_field" (non-empty is appended).
void applyContextOptions(PH5PH6ArtifactMetadata& metadata, const SerializationContext& context, bool allowArtifactType);

}  // namespace kavil::serialization::artifact
