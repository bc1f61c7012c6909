#pragma once
// Serializer of PH5/PH6 artifacts.  Everything it writes is an extended
// artifact with a 128-byte header; it reads extended and legacy artifacts.
// It accepts only contexts whose format is FLATBUFFERS and whose schema major
// version is 1.  Each of its own failures is status 0x401 with an empty
// message; it holds no data, so any thread may call it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "kavil/serialization/ph5ph6_artifact_metadata.hpp"
#include "kavil/serialization/serializer.hpp"
#include "kavil/summary/compact_summary.hpp"

namespace kavil::serialization {

class PH5PH6SchemaSerializer : public Serializer {
public:
    // Artifact labelled with the default schema "PH5PH6" 1.1.0 (variant
    // "default"), through serializeWithMetadata.
    Result<Bytes> serialize(const uint8_t* data, size_t size, const SerializationContext& context) const override;

    // Type from the schema name, version from the schema version, variant
    // "default"; then the context's options override them.
    Result<Bytes> serializeWithMetadata(const uint8_t* data, size_t size, const SchemaMetadata& metadata,
                                        const SerializationContext& context) const override;

    // The payload alone; a failure passes the inner status code on.
    Result<Bytes> deserialize(const Bytes& data, const SerializationContext& context) const override;

    // The payload with schema metadata from the header (name = artifact type,
    // description = the header record's text form), or fixed metadata
    // ("PH5PH6" 1.0.0, "Legacy PH5/PH6 artifact") for a legacy artifact.
    Result<std::pair<Bytes, SchemaMetadata>> deserializeWithMetadata(
        const Bytes& data, const SerializationContext& context) const override;

    std::string getFormatName() const override { return "PH5PH6SchemaSerializer"; }
    SerializationFormat getFormat() const override { return SerializationFormat::FLATBUFFERS; }

    // The caller's metadata labelled "PH5" (or "PH6", which also raises the
    // dimension to at least 6), at version 1.1.0 with the context's version
    // as its minimum; no option is read.
    Result<Bytes> serializePh5Artifact(const uint8_t* data, size_t size, const PH5PH6ArtifactMetadata& metadata,
                                       const SerializationContext& context) const;
    Result<Bytes> serializePh6Artifact(const uint8_t* data, size_t size, const PH5PH6ArtifactMetadata& metadata,
                                       const SerializationContext& context) const;

    // The encoded summary as the payload of a PH6 artifact.  A count above
    // its capacity is status 0x401 too.
    Result<Bytes> serializeCompactSummary(const summary::CompactSummary& summary,
                                          const PH5PH6ArtifactMetadata& metadata,
                                          const SerializationContext& context) const;

    // The decoded summary with metadata built from the schema metadata read
    // (version and type; variant "deserialized"; every other field default).
    // The artifact type is not checked: any readable artifact whose payload
    // decodes is accepted, a legacy one included.
    Result<std::pair<summary::CompactSummary, PH5PH6ArtifactMetadata>> deserializeCompactSummary(
        const Bytes& data, const SerializationContext& context) const;

    // Exactly when the major part is 1.
    static bool isVersionCompatible(const SchemaVersion& version) noexcept;
    static SchemaVersion getMinCompatibleVersion() { return SchemaVersion(1, 0, 0); }
    static SchemaVersion getSchemaVersion() { return SchemaVersion(1, 1, 0); }

private:
    // Magic, the header-length byte 0x80, the padded header and the payload;
    // refused when the record does not fit a header, when the extension flag
    // is set below dimension 5, or for null data with a size.
    static Result<Bytes> writeArtifact(const PH5PH6ArtifactMetadata& metadata, const uint8_t* data, size_t size);
    static Result<Bytes> extractPayload(const Bytes& data, size_t offset);
    // The caller's metadata under the given type, at version 1.1.0 with the
    // context's version as its minimum and at least minDimension.
    static Result<Bytes> writeLabelled(const char* type, uint8_t minDimension, const uint8_t* data, size_t size,
                                       const PH5PH6ArtifactMetadata& metadata, const SerializationContext& context);
};

}  // namespace kavil::serialization
