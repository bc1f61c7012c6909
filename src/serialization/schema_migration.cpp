// The round-trip check through the manager and migration within a major version.
#include "kavil/serialization/schema_migration.hpp"

#include <algorithm>

#include "kavil/serialization/serialization_manager.hpp"
#include "kavil/serialization/status_codes.hpp"

namespace kavil::serialization {

// Runs the bytes through the manager singleton's serialize and then its deserialize with one
// shared context, and succeeds only if the recovered payload equals the input; a failure of either
// step is returned before any comparison.
Result<bool> testRoundTripCompatibility(const std::string& schema_name, const uint8_t* data, size_t size,
                                        const SchemaVersion& version, SerializationFormat format) {
    SerializationManager& manager = SerializationManager::instance();
    const SerializationContext context(format, version);
    auto frame = manager.serialize(schema_name, data, size, context);
    if (!frame.isOk()) return codeOnlyFailure<bool>(frame);
    auto back = manager.deserialize(schema_name, frame.value(), context);
    if (!back.isOk()) return codeOnlyFailure<bool>(back);
    const Bytes& payload = back.value();
    // The size test runs first, so std::equal reads exactly size bytes of data, and with size 0
    // data is never read.
    if (payload.size() != size || (size != 0 && !std::equal(payload.begin(), payload.end(), data)))
        return Result<bool>::failure(kStatusReadError, "Round-trip data mismatch");
    return Result<bool>::success(true);
}

Result<Bytes> migrateSchema(const Bytes& data, const SchemaVersion& from_version, const SchemaVersion& to_version,
                            const std::string& schema_name) {
    // Only the majors are compared: any same-major pair, including a downgrade such as 1.4.0 to
    // 1.2.0, returns the bytes unchanged, and schema_name appears only in the message.
    if (from_version.major != to_version.major)
        return Result<Bytes>::failure(kStatusSchemaError,
                                      "Schema migration across major versions is unsupported for " + schema_name);
    return Result<Bytes>::success(data);
}

}  // namespace kavil::serialization
