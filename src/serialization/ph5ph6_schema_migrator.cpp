// Legacy-to-extended migration and validation of PH5/PH6 artifacts.
#include "kavil/serialization/ph5ph6_schema_migrator.hpp"

#include <algorithm>
#include <stdexcept>

#include "kavil/serialization/hex_digit.hpp"
#include "kavil/serialization/ph5ph6_artifact_header.hpp"
#include "kavil/serialization/ph5ph6_context_options.hpp"

namespace kavil::serialization {

namespace {

// Only the first four bytes are checked against kLegacyMagic; nothing after them is examined.
bool isLegacy(std::span<const uint8_t> data) noexcept {
    const auto magic = artifact::readMagic(data);
    return magic && *magic == artifact::kLegacyMagic;
}

}  // namespace

// Accepts only a FLATBUFFERS context with source major version 1, and fills the message on
// refusal.
bool PH5PH6SchemaMigrator::checkMigrationContext(const SerializationContext& context, std::string& message) {
    if (context.format != SerializationFormat::FLATBUFFERS) {
        message = "PH5/PH6 migration requires FLATBUFFERS serialization context";
        return false;
    }
    if (context.schema_version.major != 1) {
        message = "Unsupported PH5/PH6 source schema version: " + context.schema_version.toString();
        return false;
    }
    return true;
}

// The context is checked before the data, so a bad context reports its own message even when the
// data is also wrong.
bool PH5PH6SchemaMigrator::acceptsLegacyInput(std::span<const uint8_t> data, const SerializationContext& context,
                                              std::string& message) {
    if (!checkMigrationContext(context, message)) return false;
    if (isLegacy(data)) return true;
    message = "Invalid legacy data format";
    return false;
}

// Starts from version 1.1.0 with the given defaults, which the context options may then override.
// For example, an "artifact_type" option replaces "migrated", and the minimum version always comes
// from the context.
PH5PH6ArtifactMetadata PH5PH6SchemaMigrator::buildMigrationMetadata(const SerializationContext& context,
                                                                    std::string type, std::string variant, bool highdim,
                                                                    uint8_t dimension) {
    PH5PH6ArtifactMetadata meta;
    meta.schema_version = SchemaVersion(1, 1, 0);
    meta.artifact_type = std::move(type);
    meta.algorithm_variant = std::move(variant);
    meta.has_highdim_extension = highdim;
    meta.max_supported_dimension = dimension;
    artifact::applyContextOptions(meta, context, true);
    return meta;
}

std::vector<uint8_t> PH5PH6SchemaMigrator::buildExtendedArtifact(std::span<const uint8_t> legacy,
                                                                 const PH5PH6ArtifactMetadata& metadata,
                                                                 std::span<const uint8_t> extension) {
    // The block's own length errors come first, then the header's limit
    // under the migrator's own message.
    if (metadata.metadataBlockSize() > artifact::kExtendedHeaderSize)
        throw std::length_error("PH5/PH6 migration metadata does not fit the extended header");
    // The legacy payload is everything after the four-byte magic. Input holding only the magic
    // gives an empty payload.
    const auto payload =
        legacy.size() > artifact::kMagicSize ? legacy.subspan(artifact::kMagicSize) : std::span<const uint8_t>();
    return artifact::writeExtendedArtifact(metadata, payload, extension);
}

// Takes two hex characters per byte, high digit first, so "1020" becomes {0x10, 0x20}. An odd
// length or a bad digit returns false with out emptied. An empty string succeeds with no bytes.
bool PH5PH6SchemaMigrator::decodeHex(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            out.clear();
            return false;
        }
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

// Length or allocation errors thrown while building are caught and become the error message with
// data emptied. result.metadata may already be filled when that happens.
MigrationResult PH5PH6SchemaMigrator::migrateToExtended(std::span<const uint8_t> data,
                                                        const SerializationContext& context) {
    MigrationResult result;
    if (!acceptsLegacyInput(data, context, result.error_message)) return result;
    try {
        result.metadata = buildMigrationMetadata(context, "migrated", "legacy", false, 5);
        result.data = buildExtendedArtifact(data, result.metadata);
        result.success = true;
    } catch (const std::exception& e) {
        result.data.clear();
        result.error_message = std::string("Migration failed: ") + e.what();
    }
    return result;
}

// The caller's metadata is copied, its version forced to 1.1.0 and its minimum taken from the
// context. Unlike migrateToExtended, no other context options are applied. A high-dimensional
// artifact takes its extension bytes from the hex option, and a missing or malformed option is an
// error rather than an exception. Otherwise the extension is empty.
MigrationResult PH5PH6SchemaMigrator::migrateWithExtension(std::span<const uint8_t> data,
                                                           const PH5PH6ArtifactMetadata& extension_metadata,
                                                           const SerializationContext& context) {
    MigrationResult result;
    if (!acceptsLegacyInput(data, context, result.error_message)) return result;
    try {
        result.metadata = extension_metadata;
        result.metadata.schema_version = SchemaVersion(1, 1, 0);
        result.metadata.min_compatible_version = context.schema_version;
        std::vector<uint8_t> extension;
        if (result.metadata.has_highdim_extension) {
            const auto it = context.options.find("highdim_extension_payload_hex");
            if (it == context.options.end() || !decodeHex(it->second, extension)) {
                result.error_message =
                    "High-dimensional migration requires context option highdim_extension_payload_hex";
                return result;
            }
        }
        result.data = buildExtendedArtifact(data, result.metadata, extension);
        result.success = true;
    } catch (const std::exception& e) {
        result.data.clear();
        result.error_message = std::string("Extension migration failed: ") + e.what();
    }
    return result;
}

// Only the legacy magic is checked.
bool PH5PH6SchemaMigrator::validateData(std::span<const uint8_t> data) noexcept { return isLegacy(data); }

// With an empty expected type, any whole header is accepted. Otherwise the expected block must
// equal the start of the header, and every remaining header byte must be zero. For example, an
// 86-byte block needs header bytes 0 to 85 to match and bytes 86 onward to be zero.
bool PH5PH6SchemaMigrator::validateExtendedData(std::span<const uint8_t> data, const PH5PH6ArtifactMetadata& expected) {
    // Only a whole header passes, with or without a content check.
    const auto whole = artifact::wholeHeaderLength(data);
    if (!whole) return false;
    const size_t length = *whole;
    if (expected.artifact_type.empty()) return true;
    const size_t blockSize = expected.metadataBlockSize();
    // This check keeps std::equal from reading past the end of the header.
    if (blockSize > length) return false;
    const std::vector<uint8_t> block = expected.serializeMetadata();
    const auto header = data.subspan(artifact::kHeaderOffset, length);
    return std::equal(block.begin(), block.end(), header.begin()) &&
           std::all_of(header.begin() + static_cast<std::ptrdiff_t>(blockSize), header.end(),
                       [](uint8_t b) { return b == 0; });
}

}  // namespace kavil::serialization
