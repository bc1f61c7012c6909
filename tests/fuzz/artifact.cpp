// The PH5/PH6 artifact reader on any bytes, extended and legacy layouts.  An
// accepted artifact hands back the bytes its layout names as payload; an
// extended header's block re-encodes to the bytes it was read from; and the
// CompactSummary reader accepts an artifact exactly when its payload decodes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "block_check.hpp"
#include "fuzz_check.hpp"
#include "kavil/serialization/ph5ph6_schema_serializer.hpp"

using namespace kavil::serialization;

namespace {

void checkExtendedHeader(const uint8_t* data, size_t size, const SchemaMetadata& schema) {
    FUZZ_CHECK(size >= 5 && std::memcmp(data, "25HP", 4) == 0);
    const size_t length = data[4];
    FUZZ_CHECK(length >= 32 && length <= 128 && size - 5 >= length);
    PH5PH6ArtifactMetadata header;
    FUZZ_CHECK(header.deserializeMetadata(std::span<const uint8_t>(data + 5, length)));
    FUZZ_CHECK(!header.artifact_type.empty() && schema.schema_name == header.artifact_type);
    FUZZ_CHECK(schema.version == header.schema_version);
    kavil::fuzz::checkBlockReencodes(header, data + 5, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes bytes(data, data + size);
    const SerializationContext context;
    const PH5PH6SchemaSerializer serializer;
    auto read = serializer.deserializeWithMetadata(bytes, context);
    auto summary = serializer.deserializeCompactSummary(bytes, context);
    if (!read.isOk()) {
        FUZZ_CHECK(!summary.isOk() && !serializer.deserialize(bytes, context).isOk());
        return 0;
    }
    const auto& [payload, schema] = read.value();
    FUZZ_CHECK(serializer.deserialize(bytes, context).value() == payload);
    if (size >= 4 && std::memcmp(data, "15HP", 4) == 0) {
        FUZZ_CHECK(payload == Bytes(data + 4, data + size));
        FUZZ_CHECK(schema.schema_name == "PH5PH6" && schema.description == "Legacy PH5/PH6 artifact");
    } else {
        checkExtendedHeader(data, size, schema);
        FUZZ_CHECK(payload == Bytes(data + 5 + data[4], data + size));
    }
    kavil::summary::CompactSummary decoded;
    FUZZ_CHECK(summary.isOk() == decoded.deserialize(payload));
    return 0;
}
