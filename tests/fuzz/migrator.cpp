// The PH5/PH6 migrator and validators on any bytes.  Exactly the inputs with
// the legacy magic validate and migrate; a migrated artifact reads back with
// the legacy payload; an extension given as hex text (here the payload
// itself) follows the payload when it decodes and fails the migration when it
// does not; and extended data validate exactly when the whole header is
// present and equals the expected record's block padded with zeros.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "kavil/serialization/ph5ph6_schema_migrator.hpp"
#include "kavil/serialization/ph5ph6_schema_registry.hpp"
#include "kavil/serialization/ph5ph6_schema_serializer.hpp"

using namespace kavil::serialization;

namespace {

// Decodes pairs of hex digits in either case, and empty text gives an empty vector. Odd length or
// any other character gives nothing.
std::optional<Bytes> fromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (const char c : {text[i], text[i + 1]}) {
            // Each digit appears twice in the table, so its offset modulo 16 is its value: 'B'
            // sits at offset 27, and 27 % 16 gives 11.
            const char* digits = "0123456789abcdef0123456789ABCDEF";
            // NUL is refused before strchr, because strchr would find the table's terminator and
            // return offset 32, which would read as 0.
            const char* at = c == '\0' ? nullptr : std::strchr(digits, c);
            if (at == nullptr) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(at - digits) % 16;
        }
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

// Called only for inputs that start with the legacy magic, so at least four bytes are present and
// the payload is everything after them.
void checkMigrations(std::span<const uint8_t> input) {
    const SerializationContext context;
    const Bytes payload(input.begin() + 4, input.end());
    const MigrationResult migrated = PH5PH6SchemaMigrator::migrateToExtended(input, context);
    // The 133 extra bytes are the extended magic, the length byte and a 128-byte header, the same
    // layout built by hand below.
    FUZZ_CHECK(migrated.success && migrated.data.size() == 133 + payload.size());
    FUZZ_CHECK(PH5PH6SchemaMigrator::validateExtendedData(migrated.data, migrated.metadata));
    auto back = PH5PH6SchemaSerializer().deserializeWithMetadata(migrated.data, context);
    FUZZ_CHECK(back.isOk() && back.value().first == payload && back.value().second.schema_name == "migrated");

    PH5PH6ArtifactMetadata record;
    record.artifact_type = "PH6";
    record.has_highdim_extension = true;
    record.max_supported_dimension = 6;
    SerializationContext withHex;
    // The payload itself is the hex text, so most inputs fail to decode and reach the failure
    // path. A payload "0aFF" decodes to two bytes appended at the end.
    const std::string hex(payload.begin(), payload.end());
    withHex.options["highdim_extension_payload_hex"] = hex;
    const MigrationResult extended = PH5PH6SchemaMigrator::migrateWithExtension(input, record, withHex);
    const auto appended = fromHex(hex);
    FUZZ_CHECK(extended.success == appended.has_value());
    if (!appended) {
        FUZZ_CHECK(extended.data.empty());
        FUZZ_CHECK(extended.error_message ==
                   "High-dimensional migration requires context option highdim_extension_payload_hex");
        return;
    }
    // Extended magic, a length byte of 128, the record's serialized metadata padded with zeros to
    // 128, the legacy payload, then the decoded extension.
    Bytes expected{'2', '5', 'H', 'P', 128};
    Bytes header = extended.metadata.serializeMetadata();
    header.resize(128, 0);
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), payload.begin(), payload.end());
    expected.insert(expected.end(), appended->begin(), appended->end());
    FUZZ_CHECK(extended.data == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PH5PH6SchemaRegistry registry;
    const std::span<const uint8_t> input(data, size);
    // The size test comes first, so memcmp never reads past a shorter input.
    const bool legacy = size >= 4 && std::memcmp(data, "15HP", 4) == 0;
    FUZZ_CHECK(PH5PH6SchemaMigrator::validateData(input) == legacy);
    if (legacy) {
        checkMigrations(input);
    } else {
        const MigrationResult refused = PH5PH6SchemaMigrator::migrateToExtended(input, SerializationContext());
        FUZZ_CHECK(!refused.success && refused.data.empty() && refused.error_message == "Invalid legacy data format");
    }

    // A header is whole when a length from 32 to 128 follows the extended magic and that many
    // bytes remain: size 40 with length 35 fits, since 35 <= 40 - 5.
    const size_t length = size >= 5 ? data[4] : 0;
    const bool whole =
        size >= 5 && std::memcmp(data, "25HP", 4) == 0 && length >= 32 && length <= 128 && size - 5 >= length;
    FUZZ_CHECK(PH5PH6SchemaMigrator::validateExtendedData(input, PH5PH6ArtifactMetadata()) == whole);
    for (const char* type : {"PH5", "PH6", "CompactSummary"}) {
        const PH5PH6ArtifactMetadata expected = registry.getArtifactMetadata(type);
        Bytes block = expected.serializeMetadata();
        // The comma pads the block to the stored length before the compare. Short-circuiting skips
        // both when the header is not whole or the block is longer than the length.
        const bool matches = whole && block.size() <= length &&
                             (block.resize(length, 0), std::equal(block.begin(), block.end(), data + 5));
        FUZZ_CHECK(PH5PH6SchemaMigrator::validateExtendedData(input, expected) == matches);
    }
    return 0;
}
