#pragma once
// Checking that data survive the process-wide manager, and carrying
// serialized data between schema versions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kavil/serialization/serializer.hpp"

namespace kavil::serialization {

// Serializes data through SerializationManager::instance() under the schema,
// version and format, reads it back and compares.  Never returns false: a
// failed step passes its status code on without its message, and bytes that
// differ fail with 0x101 "Round-trip data mismatch".  The manager is locked
// separately for each step.
Result<bool> testRoundTripCompatibility(const std::string& schema_name, const uint8_t* data, size_t size,
                                        const SchemaVersion& version, SerializationFormat format);

// A copy of data when both versions share the major (whatever the minors and
// patches, downwards too); across majors 0x401 "Schema migration across major
// versions is unsupported for " + schema_name.  The data are not inspected.
Result<Bytes> migrateSchema(const Bytes& data, const SchemaVersion& from_version, const SchemaVersion& to_version,
                            const std::string& schema_name);

}  // namespace kavil::serialization
