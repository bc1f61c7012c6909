// Writing and reading PH5/PH6 artifacts.
#include "kavil/serialization/ph5ph6_schema_serializer.hpp"

#include <stdexcept>

#include "kavil/serialization/ph5ph6_artifact_header.hpp"
#include "kavil/serialization/ph5ph6_context_options.hpp"
#include "kavil/serialization/status_codes.hpp"

namespace kavil::serialization {

namespace {

using summary::CompactSummary;
using SummaryPair = std::pair<CompactSummary, PH5PH6ArtifactMetadata>;
using PayloadPair = std::pair<Bytes, SchemaMetadata>;

// Every rejection in this file uses the schema status code with an empty message.
template <typename T>
Result<T> schemaFailure() {
    return Result<T>::failure(kStatusSchemaError, std::string());
}

// The same acceptance rule as the migrator's context check, but without a message.
bool contextAccepted(const SerializationContext& context) noexcept {
    return context.format == SerializationFormat::FLATBUFFERS && context.schema_version.major == 1;
}

// The maximum compatible version is always this serializer's own schema version.
SchemaMetadata schemaMetadata(const SchemaVersion& version, const SchemaVersion& minimum, std::string name,
                              std::string description) {
    SchemaMetadata meta;
    meta.version = version;
    meta.min_compatible_version = minimum;
    meta.max_compatible_version = PH5PH6SchemaSerializer::getSchemaVersion();
    meta.schema_name = std::move(name);
    meta.description = std::move(description);
    return meta;
}

}  // namespace

// Accepts versions at or above the minimum with a major below 2.
bool PH5PH6SchemaSerializer::isVersionCompatible(const SchemaVersion& version) noexcept {
    return version >= getMinCompatibleVersion() && version.major < 2;
}

// Refusals cover four cases: a header that does not fit, which also requires both majors to be at
// least 1 and a non-empty type; the high-dimensional flag with a dimension below 5; and a null
// pointer with a nonzero size. For example, highdim with max dimension 4 is refused.
Result<Bytes> PH5PH6SchemaSerializer::writeArtifact(const PH5PH6ArtifactMetadata& metadata, const uint8_t* data,
                                                    size_t size) {
    if (!artifact::fitsExtendedHeader(metadata)) return schemaFailure<Bytes>();
    if (metadata.has_highdim_extension && metadata.max_supported_dimension < 5) return schemaFailure<Bytes>();
    if (data == nullptr && size != 0) return schemaFailure<Bytes>();
    return Result<Bytes>::success(artifact::writeExtendedArtifact(metadata, {data, size}));
}

// An offset equal to the size gives an empty payload rather than a failure.
Result<Bytes> PH5PH6SchemaSerializer::extractPayload(const Bytes& data, size_t offset) {
    if (offset > data.size()) return schemaFailure<Bytes>();
    return Result<Bytes>::success(Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset), data.end()));
}

// The default name "PH5PH6" becomes the artifact type unless the artifact_type option replaces it.
Result<Bytes> PH5PH6SchemaSerializer::serialize(const uint8_t* data, size_t size,
                                                const SerializationContext& context) const {
    const SchemaMetadata meta =
        schemaMetadata(getSchemaVersion(), getMinCompatibleVersion(), "PH5PH6", "Default PH5/PH6 artifact");
    return serializeWithMetadata(data, size, meta, context);
}

// The artifact takes its version from metadata.version, its type from the schema name and the
// variant "default". Its minimum version comes from the context. The metadata's description and
// maximum version are not carried into the artifact.
Result<Bytes> PH5PH6SchemaSerializer::serializeWithMetadata(const uint8_t* data, size_t size,
                                                            const SchemaMetadata& metadata,
                                                            const SerializationContext& context) const {
    if (!contextAccepted(context)) return schemaFailure<Bytes>();
    PH5PH6ArtifactMetadata artifactMeta;
    artifactMeta.schema_version = metadata.version;
    artifactMeta.artifact_type = metadata.schema_name;
    artifactMeta.algorithm_variant = "default";
    artifact::applyContextOptions(artifactMeta, context, true);
    return writeArtifact(artifactMeta, data, size);
}

// The format is chosen by magic. Legacy data returns everything after the magic, with the minimum
// compatible version as both version and minimum. Extended data is checked for a whole header,
// parsed, and must pass the same checks as on writing. The payload is everything after the header,
// so an extension written after it stays attached to the returned payload.
Result<PayloadPair> PH5PH6SchemaSerializer::deserializeWithMetadata(const Bytes& data,
                                                                    const SerializationContext& context) const {
    if (!contextAccepted(context)) return schemaFailure<PayloadPair>();
    const auto magic = artifact::readMagic(data);
    if (!magic) return schemaFailure<PayloadPair>();
    if (*magic == artifact::kLegacyMagic) {
        auto payload = extractPayload(data, artifact::kMagicSize);
        if (!payload.isOk()) return codeOnlyFailure<PayloadPair>(payload);
        return Result<PayloadPair>::success(
            {payload.takeValue(), schemaMetadata(getMinCompatibleVersion(), getMinCompatibleVersion(), "PH5PH6",
                                                 "Legacy PH5/PH6 artifact")});
    }
    // This guarantees parseArtifactHeader, which has no upper bound of its own, receives a header
    // length already checked against the limit.
    if (!artifact::wholeHeaderLength(data)) return schemaFailure<PayloadPair>();
    size_t cursor = artifact::kHeaderOffset;
    const PH5PH6ArtifactMetadata header = artifact::parseArtifactHeader(data, cursor);
    if (!artifact::fitsExtendedHeader(header)) return schemaFailure<PayloadPair>();
    auto payload = extractPayload(data, cursor);
    if (!payload.isOk()) return codeOnlyFailure<PayloadPair>(payload);
    return Result<PayloadPair>::success(
        {payload.takeValue(), schemaMetadata(header.schema_version, header.min_compatible_version, header.artifact_type,
                                             header.toString())});
}

// Drops the metadata and keeps only the payload.
Result<Bytes> PH5PH6SchemaSerializer::deserialize(const Bytes& data, const SerializationContext& context) const {
    auto result = deserializeWithMetadata(data, context);
    if (!result.isOk()) return codeOnlyFailure<Bytes>(result);
    return Result<Bytes>::success(std::move(result.takeValue().first));
}

// The caller's metadata is copied, then its type and version are forced and its minimum is taken
// from the context. The dimension is raised to minDimension only if it is lower. PH5 passes 0, so
// its dimension is unchanged, and writeArtifact still refuses highdim with a dimension below 5.
Result<Bytes> PH5PH6SchemaSerializer::writeLabelled(const char* type, uint8_t minDimension, const uint8_t* data,
                                                    size_t size, const PH5PH6ArtifactMetadata& metadata,
                                                    const SerializationContext& context) {
    if (!contextAccepted(context)) return schemaFailure<Bytes>();
    PH5PH6ArtifactMetadata labelled = metadata;
    labelled.artifact_type = type;
    labelled.schema_version = getSchemaVersion();
    labelled.min_compatible_version = context.schema_version;
    if (labelled.max_supported_dimension < minDimension) labelled.max_supported_dimension = minDimension;
    return writeArtifact(labelled, data, size);
}

Result<Bytes> PH5PH6SchemaSerializer::serializePh5Artifact(const uint8_t* data, size_t size,
                                                           const PH5PH6ArtifactMetadata& metadata,
                                                           const SerializationContext& context) const {
    return writeLabelled("PH5", 0, data, size, metadata, context);
}

Result<Bytes> PH5PH6SchemaSerializer::serializePh6Artifact(const uint8_t* data, size_t size,
                                                           const PH5PH6ArtifactMetadata& metadata,
                                                           const SerializationContext& context) const {
    return writeLabelled("PH6", 6, data, size, metadata, context);
}

// The summary's encoding is written as a PH6 artifact, so its type is "PH6" and its dimension is
// at least 6. Only a length_error from encoding becomes a schema failure; any other exception
// propagates.
Result<Bytes> PH5PH6SchemaSerializer::serializeCompactSummary(const CompactSummary& summary,
                                                              const PH5PH6ArtifactMetadata& metadata,
                                                              const SerializationContext& context) const {
    Bytes encoded;
    try {
        encoded = summary.serialize();
    } catch (const std::length_error&) {
        return schemaFailure<Bytes>();  // a count above its capacity
    }
    return serializePh6Artifact(encoded.data(), encoded.size(), metadata, context);
}

// Any artifact whose payload decodes as a summary is accepted, whatever its type. The returned
// metadata carries only the version and type name, plus the variant "deserialized"; all other
// fields are left default.
Result<SummaryPair> PH5PH6SchemaSerializer::deserializeCompactSummary(const Bytes& data,
                                                                      const SerializationContext& context) const {
    auto read = deserializeWithMetadata(data, context);
    if (!read.isOk()) return codeOnlyFailure<SummaryPair>(read);
    const auto [payload, schema] = read.takeValue();
    CompactSummary summary;
    if (!summary.deserialize(payload)) return schemaFailure<SummaryPair>();
    PH5PH6ArtifactMetadata meta;
    meta.schema_version = schema.version;
    meta.artifact_type = schema.schema_name;
    meta.algorithm_variant = "deserialized";
    return Result<SummaryPair>::success({summary, std::move(meta)});
}

}  // namespace kavil::serialization
