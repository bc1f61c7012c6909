#pragma once
// Migration of legacy PH5/PH6 artifacts to the extended layout, and checks
// of whether bytes look like a legacy or an expected extended artifact.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kavil/serialization/ph5ph6_artifact_metadata.hpp"
#include "kavil/serialization/serialization_context.hpp"

namespace kavil::serialization {

// Result of a migration: on failure data is empty and error_message says why.
struct MigrationResult {
    bool success = false;
    std::string error_message;
    std::vector<uint8_t> data;
    PH5PH6ArtifactMetadata metadata;
};

// Turns legacy artifacts into extended ones and checks artifacts.  Stateless.
class PH5PH6SchemaMigrator {
public:
    PH5PH6SchemaMigrator() = delete;

    // The legacy payload under a header of type "migrated", variant "legacy"
    // (the context's options may change every field).
    static MigrationResult migrateToExtended(std::span<const uint8_t> data, const SerializationContext& context);

    // The legacy payload under the caller's record (version 1.1.0, minimum the
    // context's version; no option applied).  With the record's extension
    // flag set, the bytes of the context option
    // "highdim_extension_payload_hex" follow the payload.
    //
    // Unlike the serializer, this writer applies neither the header fitness
    // rule nor the dimension rule, so it can write a record (an empty type, a
    // flag below dimension 5) that readers refuse.
    static MigrationResult migrateWithExtension(std::span<const uint8_t> data,
                                                const PH5PH6ArtifactMetadata& extension_metadata,
                                                const SerializationContext& context);

    // At least 4 bytes starting with the legacy magic.
    static bool validateData(std::span<const uint8_t> data) noexcept;

    // An extended magic, a header length of 32 to 128 and the whole header
    // present; when expected has a type, the header must also equal expected's
    // metadata block padded with zeros (the payload is not examined).  The
    // block's length errors propagate.
    static bool validateExtendedData(std::span<const uint8_t> data, const PH5PH6ArtifactMetadata& expected);

private:
    static bool checkMigrationContext(const SerializationContext& context, std::string& message);
    // The context check, then the legacy magic ("Invalid legacy data format").
    static bool acceptsLegacyInput(std::span<const uint8_t> data, const SerializationContext& context,
                                   std::string& message);
    static PH5PH6ArtifactMetadata buildMigrationMetadata(const SerializationContext& context, std::string type,
                                                         std::string variant, bool highdim, uint8_t dimension);
    static std::vector<uint8_t> buildExtendedArtifact(std::span<const uint8_t> legacy,
                                                      const PH5PH6ArtifactMetadata& metadata,
                                                      std::span<const uint8_t> extension = {});
    static bool decodeHex(const std::string& text, std::vector<uint8_t>& out);
};

}  // namespace kavil::serialization
